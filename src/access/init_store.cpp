/*
 * Picks the key store at start-up and returns it with its database and a function that closes the
 * database. Settings are read first, then the database is opened, then the store is built on the
 * primary and its table ensured. A step that returns an error ends the sequence with that error.
 */
#include "access/init_store.hpp"

#include "access/memory_key_store.hpp"
#include "access/postgres_key_store.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "db/database.hpp"
#include "db/database_settings.hpp"
#include "pg/deadline.hpp"
#include "pg/fair_share.hpp"
#include "pg/pool.hpp"

namespace kv::access {

boost::asio::awaitable<Result<StoreSetup>> initStore(std::chrono::seconds poolWait, unsigned keyPoolShare) {
  auto settings = db::readDatabaseSettings();
  if (!settings) co_return fail(settings.error());
  if (settings->url.empty()) {
    logLine("warning: DATABASE_URL not set; using in-memory api key store");
    // The close function does nothing here, so a caller can call it without asking which store it
    // got.
    co_return StoreSetup{std::make_shared<MemoryKeyStore>(), nullptr, [] {}};
  }
  // One deadline over connecting, pinging and the schema statement together.
  const auto deadline = std::chrono::steady_clock::now() + db::kStartupDeadline;
  auto db = co_await db::openDatabase(std::move(*settings), deadline, poolWait, keyPoolShare);
  if (!db) co_return fail(db.error());
  // Keys are authenticated and touched on the primary: a key issued a moment ago must work.
  const auto& primary = (*db)->primary();
  auto store = std::make_shared<PostgresKeyStore>(primary, pg::FairShare::forPool(primary->maxConnections(), keyPoolShare, poolWait));
  // Gets only the time left: if opening took 3 of the 5 seconds, 2 remain.
  auto schema = co_await pg::withDeadline(store->ensureSchema(), deadline - std::chrono::steady_clock::now());
  if (!schema) {
    // The pools are already open by now, so they are closed before the error goes back.
    co_await (*db)->close();
    co_return fail(schema.error());
  }
  auto executor = co_await boost::asio::this_coro::executor;
  co_return StoreSetup{store, *db, [db = *db, executor] {
                         boost::asio::co_spawn(executor, db->close(), boost::asio::use_future).get();
                       }};
}

}  // namespace kv::access
