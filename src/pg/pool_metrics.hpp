#pragma once
// The pools' counters, summed over every pool of the process: connections open, idle and
// allowed, statements waiting, how long statements waited for a connection, and statement
// failures by kind.
#include <string_view>

#include "base/error.hpp"
#include "metrics/registry.hpp"

namespace kv::pg {

struct PoolMetrics {
  metrics::Gauge& maxConnections;
  metrics::Gauge& open;
  metrics::Gauge& idle;
  metrics::Gauge& waiting;
  metrics::Histogram& wait;

  static PoolMetrics& get();
  // Counts a failed statement: "cancelled" (the request's cancellation or a deadline), "server"
  // (the server refused it: a SQLSTATE), "connection" (connecting or the session failed), "busy"
  // (no connection came free within the pool's wait), "closed" (the pool was closed) or "refused"
  // (not sent: a parameter that cannot travel).
  static void countFailure(const Error& error);
};

}  // namespace kv::pg
