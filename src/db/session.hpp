#pragma once
// One request's (or one job's) way to the database: the statements it runs share a session, so
// that its reads see its consistency token and, once chosen, stay on the same server, and so that
// the caller learns whether one of its writes succeeded. A session is cheap and lives as long as
// the request; the Database it runs on must outlive it.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/param.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "pg/statement.hpp"
#include "pg/transaction.hpp"
#include "pg/wal_position.hpp"

namespace kv::db {

class Database;

class Session {
 public:
  // token: the WAL position the session's reads must see (a consistency token), if any; key: the
  // id of the request's admitted API key, whose share of each pool its statements take (empty:
  // none, the statements of key authentication and the admin routes).
  explicit Session(Database& database, std::optional<pg::WalPosition> token = std::nullopt, std::string key = {})
      : database_(database), token_(token), key_(std::move(key)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A statement routed by its kind (Database). queryRow fails with ErrorKind::no_rows when there
  // is no row.
  boost::asio::awaitable<Result<pg::Rows>> query(pg::Statement sql, std::vector<pg::Param> params = {});
  boost::asio::awaitable<Result<pg::Row>> queryRow(pg::Statement sql, std::vector<pg::Param> params = {});
  boost::asio::awaitable<Result<void>> exec(pg::Statement sql, std::vector<pg::Param> params = {});
  // Steps in one transaction (pg::Pool::queryInTransaction): a read when every step is one.
  boost::asio::awaitable<Result<pg::Rows>> queryInTransaction(std::vector<pg::Pool::Step> steps);
  // A transaction on the primary whose statements may depend on each other's results (a write
  // that must be undone when a later check fails); its commit counts as a write of the session.
  boost::asio::awaitable<Result<pg::Transaction>> begin();

  Database& database() const { return database_; }
  // Whether a write statement or transaction of the session has succeeded.
  bool wrote() const { return wrote_; }

 private:
  friend class Database;
  Database& database_;
  std::optional<pg::WalPosition> token_;
  std::string key_;
  std::optional<bool> onStandby_;  // where its reads go, once the first has decided
  bool wrote_ = false;
};

}  // namespace kv::db
