#pragma once
// Start-up choice of where keys live: with DATABASE_URL set (anything besides white space), the
// database is opened (db::openDatabase: the primary pinged, a standby's pool with
// DATABASE_READ_URL) and the api_keys table ensured on the primary, all under one 5-second
// deadline; without it, keys are held in memory and there is no database.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "access/key_store.hpp"
#include "base/error.hpp"

namespace kv::db {
class Database;
}

namespace kv::access {

struct StoreSetup {
  std::shared_ptr<APIKeyStore> store;
  std::shared_ptr<db::Database> database;  // none without a database
  // Closes the pools and returns once they are closed; call it from a thread that is not one of
  // the event loops, while they run.
  std::function<void()> close;
};

// Fails with the database client's error text, unchanged, or the message of a malformed database
// setting; never falls back to memory then. poolWait bounds a statement's wait for a connection
// of a busy pool; keyPoolShare is the percent of each pool that one key may hold.
boost::asio::awaitable<Result<StoreSetup>> initStore(std::chrono::seconds poolWait, unsigned keyPoolShare);

}  // namespace kv::access
