#include "frame/with_database.hpp"

#include "frame/envelope.hpp"
#include "pg/pool.hpp"

namespace kv::frame {

namespace {

boost::asio::awaitable<void> notConfigured(http::Request&, http::Response& res) {
  writeError(res, 500, "db_not_configured", "DATABASE_URL not configured");
  co_return;
}

}  // namespace

http::Handler withDatabase(std::shared_ptr<pg::Pool> pool, DatabaseHandler next) {
  if (!pool) return notConfigured;
  // The pool lives as long as the route table holding this wrapper.
  return [pool = std::move(pool), next = std::move(next)](http::Request& req, http::Response& res) {
    return next(*pool, req, res);
  };
}

}  // namespace kv::frame
