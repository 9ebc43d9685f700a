#pragma once
// The database connection: opening the pool at start-up and the per-search identity line.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kv::pg {
class Pool;
}

namespace kv::frame {

inline constexpr auto kStartupDeadline = std::chrono::seconds(5);
inline constexpr auto kIdentityDeadline = std::chrono::seconds(2);

// Creates the pool from the connection string unchanged and proves the server reachable with a
// ping before the deadline. On failure the pool is closed and the client's error is returned.
boost::asio::awaitable<Result<std::shared_ptr<pg::Pool>>> openPool(
    std::string url, std::chrono::steady_clock::time_point deadline);

// Logs "kb.search db user=%s db=%s", or "kb.search db user check failed: %v", within 2 seconds
// of its own: the request's cancellation does not cut it short. Never fails.
boost::asio::awaitable<void> logConnectionInfo(std::shared_ptr<pg::Pool> pool);

}  // namespace kv::frame
