/*
 * Turns a database error into one log line and one 500 answer that carry the same error text; the
 * upsert form only fixes the code and passes through the general one.
 */
#include "kb/write_failure.hpp"

#include <string>

#include "base/log.hpp"
#include "frame/envelope.hpp"

namespace kv::kb {

void writeStorageFailure(http::Response& res, std::string_view route, std::string_view code, std::string_view failure,
                         const Error& error) {
  logLine(std::string(route) + " failed: " + error.message);
  frame::writeError(res, 500, code, std::string(failure) + ": " + error.message);
}

void writeUpsertFailure(http::Response& res, std::string_view route, std::string_view failure, const Error& error) {
  writeStorageFailure(res, route, "upsert_failed", failure, error);
}

}  // namespace kv::kb
