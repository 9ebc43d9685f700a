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
  // (the server refused it: a SQLSTATE), "closed" (the pool was closed) or "connection"
  // (connecting or the session failed).
  static void countFailure(const Error& error);
};

}  // namespace kv::pg
