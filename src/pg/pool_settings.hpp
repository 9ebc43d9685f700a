#pragma once
// What the pool takes from its connection string. libpq does not know pool_max_conns, so it is
// cut out of the string (URL query or key=value form) before libpq sees the rest, which stays as
// written, white space included.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::pg {

struct PoolSettings {
  std::string conninfo;      // the connection string for libpq
  std::size_t maxConns = 0;  // pool_max_conns, else the larger of 4 and the number of cores
  // connect_timeout of the string, which libpq leaves to the caller of its asynchronous calls;
  // zero waits for ever.
  std::chrono::seconds connectTimeout{0};
  // Off: statements marked prepared run as unnamed ones too, for a pooler that hands a session's
  // transactions to different server connections (PgBouncer in transaction mode before 1.21).
  bool preparedStatements = true;
  // The longest a statement waits for a connection while all are busy (the service's
  // DATABASE_POOL_WAIT, not part of the string); zero waits for ever.
  std::chrono::seconds acquireWait{0};
};

// Fails with libpq's own message when the rest of the string cannot be understood, and when
// pool_max_conns is not a positive integer.
Result<PoolSettings> parsePoolSettings(std::string_view connectionString);

}  // namespace kv::pg
