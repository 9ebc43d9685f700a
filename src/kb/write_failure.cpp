#include "kb/write_failure.hpp"

#include <string>

#include "base/log.hpp"
#include "frame/envelope.hpp"

namespace kv::kb {

frame::Refusal storageRefusal(std::string_view route, std::string_view code, std::string_view failure, const Error& error) {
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
