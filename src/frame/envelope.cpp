/*
 * Gives refusals one JSON shape and bodiless answers a path that skips the encoder.
 */
#include "frame/envelope.hpp"

#include "base/log.hpp"

namespace kv::frame {

void logWriteJSONFailure(const std::string& cause) { logLine("writeJSON failed: " + cause); }

void writeError(http::Response& res, unsigned status, std::string_view code, std::string_view message) {
  // The struct takes the message first and the code second, the reverse of the parameters.
  writeJSON(res, status, ErrorResponse{std::string(message), std::string(code)});
}

void writeInvalidRequest(http::Response& res, std::string_view message) {
  writeError(res, 400, "invalid_request", message);
}

void writeEmpty(http::Response& res, unsigned status) {
  res.status = status;
  res.body.clear();
}

}  // namespace kv::frame
