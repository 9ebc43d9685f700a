/*
 * Answers a readiness probe by pinging the database pool under a short deadline. The handler owns
 * a share of the pool, and each request's coroutine borrows it by reference.
 */
#include "frame/ready_handler.hpp"

#include "frame/envelope.hpp"
#include "pg/deadline.hpp"
#include "pg/pool.hpp"

namespace kv::frame {

namespace {

struct ReadyResponse {
  std::string status;
  std::string error;
  static constexpr std::string_view jsonName = "ReadyResponse";
  static constexpr auto jsonFields() {
    // Left out when empty, so that a ready answer carries the status alone.
    return std::make_tuple(json::field("status", &ReadyResponse::status),
                           json::fieldOmitEmpty("error", &ReadyResponse::error));
  }
};

// The pool lives in the router's table for the life of the process.
boost::asio::awaitable<void> ready(const std::shared_ptr<pg::Pool>& pool, http::Request&, http::Response& res) {
  if (!pool) {
    writeJSON(res, 200, ReadyResponse{"ready", {}});
    co_return;
  }
  auto ping = co_await pg::withDeadline(pool->ping(), kReadyPingDeadline);
  if (!ping) {
    writeJSON(res, 503, ReadyResponse{"unavailable", ping.error().message});
    co_return;
  }
  writeJSON(res, 200, ReadyResponse{"ready", {}});
}

}  // namespace

http::Handler handleReady(std::shared_ptr<pg::Pool> pool) {
  // The coroutine refers to the captured pointer, so this handler object must outlive every
  // request it has started.
  return [pool = std::move(pool)](http::Request& req, http::Response& res) { return ready(pool, req, res); };
}

}  // namespace kv::frame
