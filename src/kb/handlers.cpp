/*
 * Each of these handlers ignores the pool it is given and answers every request with the same 500
 * db_not_configured error.
 */
#include "kb/handlers.hpp"

#include "frame/envelope.hpp"

namespace kv::kb {

namespace {
boost::asio::awaitable<void> withoutDatabase(http::Request&, http::Response& res) {
  frame::writeError(res, 500, "db_not_configured", "DATABASE_URL not configured");
  // Nothing is awaited here; the co_return is what makes the function a coroutine.
  co_return;
}
}  // namespace

http::Handler handleKbUpsert(std::shared_ptr<pg::Pool>) { return withoutDatabase; }
http::Handler handleKbSearch(std::shared_ptr<pg::Pool>) { return withoutDatabase; }
http::Handler handleCollections(std::shared_ptr<pg::Pool>) { return withoutDatabase; }
http::Handler handleAdminCollections(std::shared_ptr<pg::Pool>) { return withoutDatabase; }

}  // namespace kv::kb
