/*
 * Sorts a failed statement into a 400 for a value the database refused or a 500 for the rest. Both
 * write functions end in storageRefusal, which asks refusedValue first, so one failure logs one
 * line.
 */
#include "kb/write_failure.hpp"

#include <string>

#include "base/log.hpp"
#include "frame/envelope.hpp"

namespace kv::kb {

std::optional<frame::Refusal> refusedValue(std::string_view route, std::string_view failure, const Error& error) {
  // 22000 without a subclass is what pgvector raises for a vector of another dimension than the
  // column's, which only the embedding provider's or the table's configuration can cause.
  const std::string_view sqlClass = std::string_view(error.sqlState).substr(0, 2);
  // State 22001 has class 22 and is refused, while 22000 is not. A state shorter than two
  // characters matches neither class, since substr from 0 takes what there is.
  const bool refused = (sqlClass == "22" && error.sqlState != "22000") || sqlClass == "54";
  if (!error.is(ErrorKind::database) || !refused) return std::nullopt;
  logLine(std::string(route) + " refused by the database: " + error.message);
  return frame::refuseInvalid(std::string(failure) + ": the database cannot take a value of this request").error();
}

frame::Refusal storageRefusal(std::string_view route, std::string_view code, std::string_view failure, const Error& error) {
  // Has to come first: a refused value is already logged and must not fall through to the 500.
  if (auto refused = refusedValue(route, failure, error)) return std::move(*refused);
  logLine(std::string(route) + " failed: " + error.message);
  return frame::refuse(500, code, std::string(failure) + ": " + error.message).error();
}

void writeStorageFailure(http::Response& res, std::string_view route, std::string_view code, std::string_view failure,
                         const Error& error) {
  frame::writeRefusal(res, storageRefusal(route, code, failure, error));
}

void writeUpsertFailure(http::Response& res, std::string_view route, std::string_view failure, const Error& error) {
  writeStorageFailure(res, route, "upsert_failed", failure, error);
}

}  // namespace kv::kb
