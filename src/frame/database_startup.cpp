// Opening the database at start-up, and the per-search identity line.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "frame/database.hpp"
#include "pg/deadline.hpp"
#include "pg/pool.hpp"

namespace kv::frame {

namespace asio = boost::asio;

asio::awaitable<Result<std::shared_ptr<Database>>> openDatabase(DatabaseSettings settings,
                                                                 std::chrono::steady_clock::time_point deadline) {
  auto primary = pg::Pool::create(settings.url, settings.preparedStatements);
  if (!primary) co_return fail(primary.error());
  std::shared_ptr<pg::Pool> standby;
  if (!settings.readUrl.empty()) {
    auto created = pg::Pool::create(settings.readUrl, settings.preparedStatements);
    if (!created) co_return fail(created.error());
    standby = std::move(*created);
  }
  auto ping = co_await pg::withDeadline((*primary)->ping(), deadline - std::chrono::steady_clock::now());
  if (!ping) {
    co_await (*primary)->close();
    if (standby) co_await standby->close();
    co_return fail(ping.error());
  }
  co_return std::make_shared<Database>(std::move(*primary), std::move(standby), settings.readWait);
}

namespace {
constexpr auto kIdentity = pg::Statement::prepared("SELECT current_user, current_database()").reading();

asio::awaitable<void> identity(std::shared_ptr<Database> db) {
  auto rows = co_await pg::withDeadline(db->query(kIdentity), kIdentityDeadline);
  if (!rows) co_return logLine("kb.search db user check failed: " + rows.error().message);
  if (rows->empty()) co_return logLine("kb.search db user check failed: no rows in result set");
  const pg::Row row = (*rows)[0];
  auto user = row.text(0);
  auto name = row.text(1);
  if (!user) co_return logLine("kb.search db user check failed: " + user.error().message);
  if (!name) co_return logLine("kb.search db user check failed: " + name.error().message);
  logLine("kb.search db user=" + *user + " db=" + *name);
}
}  // namespace

asio::awaitable<void> logConnectionInfo(std::shared_ptr<Database> db) {
  // Spawned apart, with a slot of its own, so that the request's cancellation does not reach it.
  co_await asio::co_spawn(co_await asio::this_coro::executor, identity(std::move(db)),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace kv::frame
