#pragma once
// The service's bounds on what one client can make it hold or wait for: a request body's size and
// time, a header's and an idle connection's time, the connections open, the wait for a pooled
// database connection and the chunks of one document. Read once at start from the environment
// (durations in whole seconds, sizes in bytes, plain positive decimal integers) and handed to the
// server, the pool and the handlers; nothing reads them from the environment later.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "http/server_limits.hpp"

namespace kv::frame {

struct Limits {
  // MAX_BODY_BYTES (bodyBytes), BODY_TIMEOUT (bodyTime), HEADER_TIMEOUT (headerTime),
  // IDLE_TIMEOUT (idleTime), MAX_CONNECTIONS (connections), MAX_PENDING_HEADER_BYTES
  // (pendingHeaderBytes)
  http::ServerLimits server;
  std::chrono::seconds poolWait{10};       // DATABASE_POOL_WAIT
  std::int64_t maxChunks = 10000;          // MAX_CHUNKS
  unsigned keyPoolShare = 50;              // KEY_POOL_SHARE: percent of each pool one key may hold, 1 to 100
  // The limits of keys without their own, 0 for none: KEY_RATE_LIMIT (requests per second, the
  // burst the same) and KEY_MAX_CONCURRENCY (requests under way at once).
  std::int64_t keyRatePerSecond = 0;
  std::int64_t keyMaxConcurrency = 0;
};

// The limits from the environment, defaults where a variable is unset or blank; MAX_CONNECTIONS
// defaults to defaultMaxConnections of the descriptor limit (1000 when there is none), the event
// loops (one per core) and the pools' pool_max_conns of DATABASE_URL and DATABASE_READ_URL. A
// value that is not a positive integer fails with "NAME must be a positive integer, got \"value\"";
// KEY_POOL_SHARE above 100 with "KEY_POOL_SHARE must be at most 100, got \"value\"".
Result<Limits> readLimits();

// The descriptor limit less what the process needs besides its clients: the database
// connections, per loop its own descriptors and the embedding connections it keeps, and a
// margin; at least 16.
std::size_t defaultMaxConnections(std::size_t descriptorLimit, std::size_t loops, std::size_t databaseConnections);

}  // namespace kv::frame
