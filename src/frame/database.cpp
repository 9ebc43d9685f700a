#include "frame/database.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/deadline.hpp"
#include "base/log.hpp"
#include "pg/pool.hpp"

namespace kv::frame {

namespace asio = boost::asio;

asio::awaitable<Result<std::shared_ptr<pg::Pool>>> openPool(std::string url,
                                                             std::chrono::steady_clock::time_point deadline) {
  auto pool = pg::Pool::create(url);
  if (!pool) co_return fail(pool.error());
  auto ping = co_await pg::withDeadline((*pool)->ping(), deadline - std::chrono::steady_clock::now());
  if (!ping) {
    co_await (*pool)->close();
    co_return fail(ping.error());
  }
  co_return *pool;
}

namespace {
constexpr auto kIdentity = pg::Statement::prepared("SELECT current_user, current_database()");

asio::awaitable<void> identity(std::shared_ptr<pg::Pool> pool) {
  auto rows = co_await pg::withDeadline(pool->query(kIdentity), kIdentityDeadline);
  if (!rows) co_return logLine("kb.search db user check failed: " + rows.error().message);
  if (rows->empty()) co_return logLine("kb.search db user check failed: no rows in result set");
  const pg::Row row = (*rows)[0];
  auto user = row.text(0);
  auto db = row.text(1);
  if (!user) co_return logLine("kb.search db user check failed: " + user.error().message);
  if (!db) co_return logLine("kb.search db user check failed: " + db.error().message);
  logLine("kb.search db user=" + *user + " db=" + *db);
}
}  // namespace

asio::awaitable<void> logConnectionInfo(std::shared_ptr<pg::Pool> pool) {
  // Spawned apart, with a slot of its own, so that the request's cancellation does not reach it.
  co_await asio::co_spawn(co_await asio::this_coro::executor, identity(std::move(pool)),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace kv::frame
