// Opening the database at start-up.
#include "db/database.hpp"
#include "pg/deadline.hpp"
#include "pg/pool.hpp"

namespace kv::db {

namespace asio = boost::asio;

// Creates the pools first and hands out a Database only once the primary has answered. The standby
// is not pinged here, so a Database can be returned without its having answered.
asio::awaitable<Result<std::shared_ptr<Database>>> openDatabase(DatabaseSettings settings,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 std::chrono::seconds poolWait,
                                                                 unsigned keySharePercent) {
  auto primary = pg::Pool::create(settings.url, settings.preparedStatements, poolWait);
  if (!primary) co_return fail(primary.error());
  std::shared_ptr<pg::Pool> standby;
  if (!settings.readUrl.empty()) {
    auto created = pg::Pool::create(settings.readUrl, settings.preparedStatements, poolWait);
    if (!created) co_return fail(created.error());
    standby = std::move(*created);
  }
  // The deadline is a point in time, so whatever creating the pools took comes off the ping: with
  // 10 s given and 2 s gone, 8 s remain.
  auto ping = co_await pg::withDeadline((*primary)->ping(), deadline - std::chrono::steady_clock::now());
  if (!ping) {
    co_await (*primary)->close();
    if (standby) co_await standby->close();
    co_return fail(ping.error());
  }
  // The standby pointer is null when no read URL is set.
  co_return std::make_shared<Database>(std::move(*primary), std::move(standby), settings.readWait, keySharePercent,
                                       poolWait);
}

}  // namespace kv::db
