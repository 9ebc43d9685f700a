#pragma once
// The database settings, read once at start-up into one value.
//
//   DATABASE_URL                  the primary; blank counts as unset (then there is no database)
//   DATABASE_READ_URL             a hot standby for reads, same forms and its own pool_max_conns;
//                                 blank counts as unset (then every statement runs on the primary)
//   READ_WAIT_MS                  how long a read with a consistency token waits for the standby
//                                 to replay up to it before the primary answers it (default 200)
//   DATABASE_PREPARED_STATEMENTS  "on" (default) or "off": off for a pooler that cannot keep named
//                                 prepared statements (PgBouncer in transaction mode before 1.21)
#include <chrono>
#include <string>

#include "base/error.hpp"

namespace kv::db {

inline constexpr auto kDefaultReadWait = std::chrono::milliseconds(200);

struct DatabaseSettings {
  std::string url;      // as set, surrounding white space included; empty when blank
  std::string readUrl;  // the same
  std::chrono::milliseconds readWait = kDefaultReadWait;
  bool preparedStatements = true;
};

// With DATABASE_URL blank nothing else is read. Fails with a message for the start-up log when
// DATABASE_PREPARED_STATEMENTS is neither on nor off (trimmed, any case; empty is on), or
// READ_WAIT_MS (read only with a read database) is not a whole number of milliseconds.
Result<DatabaseSettings> readDatabaseSettings();

}  // namespace kv::db
