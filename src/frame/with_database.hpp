#pragma once
// The wrapper for routes that need the database. It stands right inside authentication, so that
// without a database every admitted request gets the same answer, whatever its method or body.
//
// With a hot standby configured (DATABASE_READ_URL) it also carries read-your-writes for every
// route it wraps, so that no handler deals with it:
// - X-Consistency-Token of the request: a WAL position as PostgreSQL writes it; the request's
//   reads then see everything up to it (db::Database). A malformed one is answered 400
//   invalid_request "invalid X-Consistency-Token" before the handler runs; an empty one counts
//   as absent.
// - after the handler, when the answer is a success (2xx) and a write statement of the request
//   succeeded, X-Consistency-Token of the answer is set to the primary's WAL position, which is
//   then past the write.
// Without a standby no header is read or written.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace kv::db {
class Database;
class Session;
}  // namespace kv::db

namespace kv::frame {

inline constexpr std::string_view kConsistencyTokenHeader = "X-Consistency-Token";

// A handler that runs only with a database, and gets the request's session of it.
using DatabaseHandler = std::function<boost::asio::awaitable<void>(db::Session&, http::Request&, http::Response&)>;

// Without a database, answers 500 "db_not_configured" ("DATABASE_URL not configured") and does
// nothing else; with one, hands the request and a session made for it to next, as above.
http::Handler withDatabase(std::shared_ptr<db::Database> db, DatabaseHandler next);

}  // namespace kv::frame
