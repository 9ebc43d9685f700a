/*
 * Runs statements on one connection that the transaction owns until it ends. exec() and query()
 * both go through run(), and commit() sends its COMMIT the same way. A successful commit(),
 * rollback() and the destructor end in handBack(), which gives the connection to the pool; after
 * that run() fails.
 */
#include "pg/transaction.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "pg/cancellation.hpp"
#include "pg/connection.hpp"
#include "pg/errors.hpp"
#include "pg/pool.hpp"

namespace kv::pg {

namespace asio = boost::asio;

Transaction::Transaction(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      onCommit_(std::move(other.onCommit_)),
      held_(std::move(other.held_)) {}

Transaction::~Transaction() { handBack(); }

// Does nothing the second time, so the destructor may follow commit() or rollback(). The
// connection goes back before held_ is let go.
void Transaction::handBack() {
  if (connection_) pool_->release(std::move(connection_));
  held_.reset();
}

asio::awaitable<Result<SharedResult>> Transaction::run(Statement sql, const std::vector<Param>& params) {
  if (!connection_) co_return fail(Error{"transaction already ended"});
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // Checked before the statement starts, so an already cancelled caller sends nothing.
  if (isCancelled(cancellation)) co_return fail(canceledError());
  co_return co_await connection_->run(pool_->configured(sql), params);
}

asio::awaitable<Result<void>> Transaction::exec(Statement sql, std::vector<Param> params) {
  auto result = co_await run(sql, params);
  if (!result) co_return fail(result.error());
  co_return Result<void>();
}

asio::awaitable<Result<Rows>> Transaction::query(Statement sql, std::vector<Param> params) {
  auto result = co_await run(sql, params);
  if (!result) co_return fail(result.error());
  co_return Rows(std::move(*result));
}

asio::awaitable<Result<void>> Transaction::commit() {
  auto done = co_await exec("COMMIT");
  // On failure the connection stays here, for rollback() or the destructor to hand back.
  if (!done) co_return done;
  handBack();
  if (onCommit_) onCommit_();
  co_return Result<void>();
}

asio::awaitable<void> Transaction::rollback() {
  // After a cancelled or broken statement the pool drains or closes the connection instead.
  if (connection_ && connection_->state() == Connection::State::ready && !connection_->idle()) {
    co_await connection_->run("ROLLBACK", {});  // if this fails too, the pool closes the connection
  }
  // Also reached when no ROLLBACK was sent.
  handBack();
}

}  // namespace kv::pg
