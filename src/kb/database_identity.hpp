#pragma once
// The line every search logs first: which database user and database the search reads as.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kv::db {
class Database;
}

namespace kv::kb {

inline constexpr auto kIdentityDeadline = std::chrono::seconds(2);

// Logs "kb.search db user=<user> db=<database>", or "kb.search db user check failed: <error>", within 2 seconds
// of its own: the request's cancellation does not cut it short. A read: with a standby, it
// names the standby's user and database. Never fails.
boost::asio::awaitable<void> logConnectionInfo(std::shared_ptr<db::Database> db);

}  // namespace kv::kb
