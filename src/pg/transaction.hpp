#pragma once
// Several statements on one pooled connection between BEGIN and COMMIT: all of them take effect
// or none does, and the caller may look at each result before deciding on the next statement.
// Pool::begin() takes a connection and opens the transaction; commit() or rollback() ends it and
// hands the connection back. A transaction dropped without either (a failure, a cancelled
// statement) still holds it open: the pool never reuses such a connection, so it is closed and
// the server rolls back.
//
// Like a Connection, a transaction is used by one coroutine at a time. Statements honour the
// caller's cancellation as Pool's do; after a failed statement, only rollback() or dropping the
// transaction makes sense.
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/param.hpp"
#include "pg/rows.hpp"
#include "pg/statement.hpp"

namespace kv::pg {

class Connection;
class Pool;

class Transaction {
 public:
  Transaction(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  boost::asio::awaitable<Result<void>> exec(Statement sql, std::vector<Param> params = {});
  boost::asio::awaitable<Result<Rows>> query(Statement sql, std::vector<Param> params = {});
  // Makes every statement's effect permanent, hands the connection back, then runs the callback
  // given to onCommit, if any.
  boost::asio::awaitable<Result<void>> commit();
  // Undoes every statement and hands the connection back (closed, if it cannot be rolled back).
  boost::asio::awaitable<void> rollback();
  // Called once the transaction has committed (for bookkeeping of the caller's, such as a
  // request's having written).
  void onCommit(std::function<void()> callback) { onCommit_ = std::move(callback); }
  // Kept until the connection is handed back (a place in a fair share of the pool).
  void holdUntilEnd(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  boost::asio::awaitable<Result<SharedResult>> run(Statement sql, const std::vector<Param>& params);
  void handBack();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;  // none once handed back
  std::function<void()> onCommit_;
  std::shared_ptr<void> held_;
};

}  // namespace kv::pg
