#include "frame/with_database.hpp"

#include <optional>

#include "base/log.hpp"
#include "db/database.hpp"
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "pg/wal_position.hpp"

namespace kv::frame {

namespace {

using boost::asio::awaitable;

awaitable<void> notConfigured(http::Request&, http::Response& res) {
  writeError(res, 500, "db_not_configured", "DATABASE_URL not configured");
  co_return;
}

// The database and the handler live in the router's table for the life of the process, so the
// coroutines take them by reference.
awaitable<void> plain(db::Database& database, const DatabaseHandler& next, http::Request& req, http::Response& res) {
  db::Session session(database, std::nullopt, req.admittedKeyId);
  co_await next(session, req, res);
}

awaitable<void> readYourWrites(db::Database& database, const DatabaseHandler& next, http::Request& req,
                               http::Response& res) {
  std::optional<pg::WalPosition> token;
  const auto header = req.header(kConsistencyTokenHeader);
  if (header && !header->empty()) {
    token = pg::parseWalPosition(*header);
    if (!token) co_return writeInvalidRequest(res, "invalid X-Consistency-Token");
  }
  db::Session session(database, token, req.admittedKeyId);
  co_await next(session, req, res);
  if (!session.wrote() || res.status < 200 || res.status > 299) co_return;
  // Read once the write has committed, in a statement of its own: a position read inside the
  // write's statement or transaction lies before its commit record (pg_current_wal_lsn() may even
  // lie before the row's own record), so a standby that had replayed up to it need not show the
  // write.
  auto position = co_await database.walPosition();
  if (!position) co_return logLine("consistency token failed: " + position.error().message);
  res.setHeader(std::string(kConsistencyTokenHeader), pg::formatWalPosition(*position));
}

}  // namespace

http::Handler withDatabase(std::shared_ptr<db::Database> database, DatabaseHandler next) {
  if (!database) return notConfigured;
  if (database->hasStandby()) {
    return [database = std::move(database), next = std::move(next)](http::Request& req, http::Response& res) {
      return readYourWrites(*database, next, req, res);
    };
  }
  return [database = std::move(database), next = std::move(next)](http::Request& req, http::Response& res) {
    return plain(*database, next, req, res);
  };
}

}  // namespace kv::frame
