#include "access/init_store.hpp"

#include "access/memory_key_store.hpp"
#include "access/postgres_key_store.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "frame/database.hpp"
#include "frame/settings.hpp"
#include "pg/deadline.hpp"
#include "pg/pool.hpp"

namespace kv::access {

boost::asio::awaitable<Result<StoreSetup>> initStore() {
  const std::string url = frame::envRaw("DATABASE_URL");
  if (isBlank(url)) {
    logLine("warning: DATABASE_URL not set; using in-memory api key store");
    co_return StoreSetup{std::make_shared<MemoryKeyStore>(), nullptr, [] {}};
  }
  // One deadline over connecting, pinging and the schema statement together.
  const auto deadline = std::chrono::steady_clock::now() + frame::kStartupDeadline;
  auto pool = co_await frame::openPool(url, deadline);
  if (!pool) co_return fail(pool.error());
  auto store = std::make_shared<PostgresKeyStore>(*pool);
  auto schema = co_await pg::withDeadline(store->EnsureSchema(), deadline - std::chrono::steady_clock::now());
  if (!schema) {
    co_await (*pool)->close();
    co_return fail(schema.error());
  }
  auto executor = co_await boost::asio::this_coro::executor;
  co_return StoreSetup{store, *pool, [pool = *pool, executor] {
                         boost::asio::co_spawn(executor, pool->close(), boost::asio::detached);
                       }};
}

}  // namespace kv::access
