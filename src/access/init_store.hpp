#pragma once
// Start-up choice of where keys live: with DATABASE_URL set (anything besides white space), a
// PostgreSQL pool is opened, pinged and the api_keys table ensured, all under one 5-second
// deadline; without it, keys are held in memory and there is no pool.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "access/key_store.hpp"
#include "base/error.hpp"

namespace kv::pg {
class Pool;
}

namespace kv::access {

struct StoreSetup {
  std::shared_ptr<APIKeyStore> store;
  std::shared_ptr<pg::Pool> pool;  // none without a database
  std::function<void()> close;
};

// Fails with the database client's error text, unchanged; never falls back to memory then.
boost::asio::awaitable<Result<StoreSetup>> initStore();

}  // namespace kv::access
