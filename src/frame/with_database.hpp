#pragma once
// The wrapper for routes that need the database. It stands right inside authentication, so that
// without a database every admitted request gets the same answer, whatever its method or body.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace kv::pg {
class Pool;
}

namespace kv::frame {

// A handler that runs only with a database, and gets its pool.
using DatabaseHandler = std::function<boost::asio::awaitable<void>(pg::Pool&, http::Request&, http::Response&)>;

// Without a pool, answers 500 "db_not_configured" ("DATABASE_URL not configured") and does nothing
// else; with one, hands the request to next.
http::Handler withDatabase(std::shared_ptr<pg::Pool> pool, DatabaseHandler next);

}  // namespace kv::frame
