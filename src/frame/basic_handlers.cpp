/*
 * Answers two fixed routes: a health check with status "ok" and the current UTC time, and a 501
 * error. Neither reads its request.
 */
#include "frame/basic_handlers.hpp"

#include "frame/envelope.hpp"
#include "json/value.hpp"

namespace kv::frame {

namespace {
struct HealthResponse {
  std::string status;
  json::Time timestamp;
  static constexpr std::string_view jsonName = "HealthResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("status", &HealthResponse::status),
                           json::field("timestamp", &HealthResponse::timestamp));
  }
};

void health(http::Request&, http::Response& res) { writeJSON(res, 200, HealthResponse{"ok", json::nowUTC()}); }

boost::asio::awaitable<void> notImplemented(http::Request&, http::Response& res) {
  writeError(res, 501, "not_implemented", "endpoint not implemented yet");
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}
}  // namespace

http::ImmediateHandler handleHealth() { return health; }
http::Handler handleNotImplemented() { return notImplemented; }

}  // namespace kv::frame
