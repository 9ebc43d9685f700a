#include "frame/with_database.hpp"

#include "base/log.hpp"
#include "frame/database.hpp"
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
// coroutine takes them by reference.
awaitable<void> readYourWrites(Database& db, const DatabaseHandler& next, http::Request& req, http::Response& res) {
  auto state = std::make_shared<ReadYourWrites>();
  const auto header = req.header(kConsistencyTokenHeader);
  if (header && !header->empty()) {
    state->token = pg::parseWalPosition(*header);
    if (!state->token) co_return writeInvalidRequest(res, "invalid X-Consistency-Token");
  }
  req.values.set<ReadYourWritesKey>(state);
  co_await next(db, req, res);
  if (!state->wrote || res.status < 200 || res.status > 299) co_return;
  // Read once the write has committed, in a statement of its own: a position read inside the
  // write's statement or transaction lies before its commit record (pg_current_wal_lsn() may even
  // lie before the row's own record), so a standby that had replayed up to it need not show the
  // write.
  auto position = co_await db.walPosition();
  if (!position) co_return logLine("consistency token failed: " + position.error().message);
  res.setHeader(std::string(kConsistencyTokenHeader), pg::formatWalPosition(*position));
}

}  // namespace

http::Handler withDatabase(std::shared_ptr<Database> db, DatabaseHandler next) {
  if (!db) return notConfigured;
  if (db->hasStandby()) {
    return [db = std::move(db), next = std::move(next)](http::Request& req, http::Response& res) {
      return readYourWrites(*db, next, req, res);
    };
  }
  return [db = std::move(db), next = std::move(next)](http::Request& req, http::Response& res) {
    return next(*db, req, res);
  };
}

}  // namespace kv::frame
