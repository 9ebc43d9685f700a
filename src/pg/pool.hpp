#pragma once
// The connection pool: statements from many coroutines at once, each run on a connection of its
// own. Connections are opened on demand up to the maximum (pool_max_conns in the connection
// string, else the larger of 4 and the number of cores); a statement that finds them all busy
// waits for one, at most acquireWait (then "timeout waiting for a database connection"; the
// pool is unchanged). The string's connect_timeout bounds each connect ("timeout expired").
//
// Every operation honours the calling coroutine's cancellation state, in the wait for a
// connection, while connecting and while the statement runs, and then fails with
// ErrorKind::cancelled and "context canceled" (withDeadline in deadline.hpp turns a deadline into
// "context deadline exceeded"). A statement cancelled while it runs is cancelled on the server
// too; its connection is drained and reused only when no transaction is left open, otherwise
// closed. Connections that break, or that the server ended while they sat idle, are closed and
// replaced by new ones on demand. A statement's failure reads "ERROR: text (SQLSTATE code)" from
// the server's fields and carries ErrorKind::database with the code in Error::sqlState; libpq's
// own failures keep its words, on one line, and carry ErrorKind::connection when the server could
// not be reached or the session broke off (a connect_timeout too).
//
// Thread safety: every operation may be called from any thread at once. The pool's own state
// (idle connections, their count, the queue of waiting statements) is guarded by one mutex, held
// only to move a pointer or a count, never across a wait or a system call. (A strand of the
// pool's own was measured first: its two thread hops per statement cost half the throughput on a
// multi-threaded io_context.) The statement itself runs on the caller's executor, which should be
// a strand (or a single-threaded io_context). A connection is opened on the caller's event loop
// and, when a caller on another loop takes it, moves its socket there; callers get an idle
// connection of their own loop first. So with one io_context per thread, a statement's waits
// complete on the caller's thread. The pool must be held in a shared_ptr; operations keep it
// alive until they end.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "pg/connection.hpp"
#include "pg/param.hpp"
#include "pg/pool_metrics.hpp"
#include "pg/pool_settings.hpp"
#include "pg/rows.hpp"
#include "pg/statement.hpp"
#include "pg/transaction.hpp"

namespace kv::pg {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Fails only when the connection string cannot be understood; opens no connection. Without
  // preparedStatements, every statement runs unnamed (see PoolSettings); acquireWait bounds the
  // wait for a busy pool's connection (zero: no bound).
  static Result<std::shared_ptr<Pool>> create(std::string_view connectionString, bool preparedStatements = true,
                                              std::chrono::seconds acquireWait = std::chrono::seconds(0));
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // statement.hpp tells when to prepare a statement. Parameters are $1, $2, ... in the order
  // given; build the vector before the co_await (g++ 12 cannot compile a braced list inside a
  // co_await).

  // Succeeds once the server has answered on a pooled connection.
  boost::asio::awaitable<Result<void>> ping();
  boost::asio::awaitable<Result<void>> exec(Statement sql, std::vector<Param> params = {});
  // The first row; ErrorKind::no_rows ("no rows in result set") when there is none.
  boost::asio::awaitable<Result<Row>> queryRow(Statement sql, std::vector<Param> params = {});
  boost::asio::awaitable<Result<Rows>> query(Statement sql, std::vector<Param> params = {});

  // Takes a connection of its own and opens a transaction on it (transaction.hpp).
  boost::asio::awaitable<Result<Transaction>> begin();

  // One statement of a transaction.
  using Step = pg::Step;
  // Runs the steps in order on one connection as one transaction, in one round trip
  // (Connection::runInOneTransaction), and gives the rows of the last one. For settings that must
  // hold for one statement only and never reach the next user of the connection (set_config with
  // is_local), also behind a pooler that hands out server connections per transaction. The first
  // failure ends the run: nothing of it takes effect, and the failure is returned.
  boost::asio::awaitable<Result<Rows>> queryInTransaction(std::vector<Step> steps);
  // Closes the idle connections now and every other one when its statement ends; statements
  // started afterwards, and those waiting for a connection, fail with "closed pool".
  boost::asio::awaitable<void> close();

  // Closes the idle connections whose libpq buffer grew for a large statement
  // (Connection::holdsLargeBuffer), so that the memory can go back to the system; the pool opens
  // new ones on demand. Call when large statements have stopped coming, from any thread.
  void closeIdleWithLargeBuffers();

  std::size_t maxConnections() const { return settings_.maxConns; }

 private:
  friend class Transaction;
  struct Waiter;
  // A connection to use; an empty one grants the right to open a new one.
  using Slot = std::unique_ptr<Connection>;

  explicit Pool(PoolSettings settings);

  // One statement, or several as one transaction, on a connection of its own.
  boost::asio::awaitable<Result<SharedResult>> run(std::span<Step> steps);
  boost::asio::awaitable<Result<SharedResult>> runOne(Statement sql, std::vector<Param> params);
  // The statement as this pool runs it: unnamed when prepared statements are off.
  Statement configured(Statement sql) const;
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> acquire();
  // acquire() with its wait observed and a failure counted in the pool's metrics.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> acquireMeasured();
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(boost::asio::any_io_executor caller);
  // Hands a connection back after a statement, from any thread: to the pool, to a drain, or shut.
  void release(std::unique_ptr<Connection> connection);
  void discard(std::unique_ptr<Connection> connection);
  boost::asio::awaitable<bool> cancelOnServer(Connection& connection);
  static boost::asio::awaitable<void> cancelAndDrain(std::shared_ptr<Pool> self,
                                                     std::unique_ptr<Connection> connection);

  // These take the lock.
  std::variant<Result<Slot>, std::shared_ptr<Waiter>> takeOrQueue(const boost::asio::any_io_executor& caller);
  // The waiter's grant, or `ungranted` when nobody freed a connection for it in time.
  Result<Slot> granted(const std::shared_ptr<Waiter>& waiter, Error ungranted);
  void giveBack(std::unique_ptr<Connection> connection);
  void freeSlot();

  PoolSettings settings_;
  PoolMetrics& metrics_;
  // PQcancel blocks for a round trip to the server; it runs here, never on the event loop.
  boost::asio::thread_pool canceller_{1};

  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // connections open or being opened, idle or not
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
};

}  // namespace kv::pg
