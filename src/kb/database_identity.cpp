/*
 * Asks the database which user and database the connection has and logs the answer as one line.
 * The entry point spawns the query as a coroutine of its own and waits for it, so the caller
 * resumes only after the line is logged. Query errors, an empty result and unreadable columns all
 * become log lines instead of results, so the caller has nothing to check.
 */
#include "kb/database_identity.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "db/database.hpp"
#include "pg/deadline.hpp"
#include "pg/errors.hpp"

namespace kv::kb {

namespace asio = boost::asio;

namespace {
constexpr auto kIdentity = pg::Statement::prepared("SELECT current_user, current_database()").reading();

asio::awaitable<void> identity(std::shared_ptr<db::Database> db) {
  auto rows = co_await pg::withDeadline(db->query(kIdentity), kIdentityDeadline);
  if (!rows) co_return logLine("kb.search db user check failed: " + rows.error().message);
  // Tested before row 0 is taken, which an empty result does not have.
  if (rows->empty()) co_return logLine("kb.search db user check failed: " + pg::noRowsError().message);
  const pg::Row row = (*rows)[0];
  auto user = row.text(0);
  auto name = row.text(1);
  if (!user) co_return logLine("kb.search db user check failed: " + user.error().message);
  if (!name) co_return logLine("kb.search db user check failed: " + name.error().message);
  logLine("kb.search db user=" + *user + " db=" + *name);
}
}  // namespace

asio::awaitable<void> logConnectionInfo(std::shared_ptr<db::Database> db) {
  // Spawned apart, with a slot of its own, so that the request's cancellation does not reach it.
  co_await asio::co_spawn(co_await asio::this_coro::executor, identity(std::move(db)),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace kv::kb
