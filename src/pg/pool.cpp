/*
 * Runs statements on a bounded set of shared server connections. run() and begin() get a
 * connection through acquire(), which takes an idle one, opens one or waits in a queue; release()
 * then judges by the connection's state whether it goes back, is cancelled and drained, or is
 * closed. A place is counted in open_ from the moment a caller gains the right to connect until
 * that connection is closed, and a place freed while statements are queued passes straight to the
 * oldest of them. Counts and grants change under mutex_, while waking and closing come after it is
 * unlocked.
 */
#include "pg/pool.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/cancellation.hpp"
#include "pg/deadline.hpp"
#include "pg/errors.hpp"
#include "pg/pool_metrics.hpp"

namespace kv::pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A statement waiting for a connection. Whoever frees one sets the grant under the lock, then
// wakes the waiter outside it (the waiter may resume at once on that thread). The channel keeps a
// wake-up that comes before the waiter sleeps, and the waiter's cancellation ends its sleep.
struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& caller) : ready(caller, 1) {}
  // try_send does not block, and one buffered message is enough: a waiter leaves the queue when
  // its grant is set, so it is woken once.
  void wake() { ready.try_send(boost::system::error_code()); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  std::optional<Result<Slot>> grant;  // guarded by the pool's mutex
};

Result<std::shared_ptr<Pool>> Pool::create(std::string_view connectionString, bool preparedStatements,
                                           std::chrono::seconds acquireWait) {
  auto settings = parsePoolSettings(connectionString);
  if (!settings) return fail(settings.error());
  // These two do not come from the string, so the arguments replace what the parser left in the
  // settings.
  settings->preparedStatements = preparedStatements;
  settings->acquireWait = acquireWait;
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Pool>(new Pool(std::move(*settings)));
}

Pool::Pool(PoolSettings settings) : settings_(std::move(settings)), metrics_(PoolMetrics::get()) {
  metrics_.maxConnections.add(static_cast<std::int64_t>(settings_.maxConns));
}

// The gauges are sums over all pools, so a pool that ends takes back exactly what it still
// contributes. After close() the idle part is zero and open_ no longer includes it.
Pool::~Pool() {
  metrics_.maxConnections.sub(static_cast<std::int64_t>(settings_.maxConns));
  metrics_.open.sub(static_cast<std::int64_t>(open_));
  metrics_.idle.sub(static_cast<std::int64_t>(idle_.size()));
}

asio::awaitable<Result<void>> Pool::ping() {
  auto result = co_await runOne("", {});
  if (!result) co_return fail(result.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> Pool::exec(Statement sql, std::vector<Param> params) {
  auto result = co_await runOne(sql, std::move(params));
  if (!result) co_return fail(result.error());
  co_return Result<void>();
}

asio::awaitable<Result<Row>> Pool::queryRow(Statement sql, std::vector<Param> params) {
  auto result = co_await runOne(sql, std::move(params));
  if (!result) co_return fail(result.error());
  // Row is given index 0, so an empty result has to be caught first.
  if (PQntuples(result->get()) == 0) co_return fail(noRowsError());
  co_return Row(std::move(*result), 0);
}

asio::awaitable<Result<Rows>> Pool::query(Statement sql, std::vector<Param> params) {
  auto result = co_await runOne(sql, std::move(params));
  if (!result) co_return fail(result.error());
  co_return Rows(std::move(*result));
}

asio::awaitable<Result<Transaction>> Pool::begin() {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) co_return fail(canceledError());
  auto connection = co_await acquireMeasured();
  if (!connection) co_return fail(connection.error());
  // From here the transaction owns the connection, which is why a failed BEGIN has no release() in
  // this method.
  Transaction transaction(shared_from_this(), std::move(*connection));
  auto begun = co_await transaction.exec("BEGIN");
  if (!begun) co_return fail(begun.error());
  co_return transaction;
}

asio::awaitable<Result<Rows>> Pool::queryInTransaction(std::vector<Step> steps) {
  auto result = co_await run(std::span(steps));
  if (!result) co_return fail(result.error());
  co_return Rows(std::move(*result));
}

Statement Pool::configured(Statement sql) const {
  if (!settings_.preparedStatements) sql.prepare = false;
  return sql;
}

asio::awaitable<Result<SharedResult>> Pool::runOne(Statement sql, std::vector<Param> params) {
  // A named local in this coroutine's frame, because run() sees the step only through a span and
  // uses it across suspensions.
  Step step{sql, std::move(params)};
  co_return co_await run(std::span(&step, 1));
}

asio::awaitable<Result<SharedResult>> Pool::run(std::span<Step> steps) {
  // Keeps the pool alive while this coroutine is suspended, even if every outside owner lets go.
  const auto self = shared_from_this();
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) co_return fail(canceledError());
  auto connection = co_await acquireMeasured();
  if (!connection) co_return fail(connection.error());
  // The cancellation can arrive while acquire() is ending with a connection. It goes back unused
  // for the next statement, and the failure is counted here because acquireMeasured() saw a
  // success.
  if (isCancelled(cancellation)) {
    release(std::move(*connection));
    PoolMetrics::countFailure(canceledError());
    co_return fail(canceledError());
  }
  for (Step& step : steps) step.sql = configured(step.sql);
  Result<SharedResult> result = SharedResult();
  if (steps.size() == 1) {
    result = co_await (*connection)->run(steps[0].sql, steps[0].params);
  } else {
    result = co_await (*connection)->runInOneTransaction(steps);
  }
  // Success and failure both pass through here. A connection still in flight is cleaned up in the
  // background, so the caller gets its result without waiting for that.
  release(std::move(*connection));
  if (!result) PoolMetrics::countFailure(result.error());
  co_return result;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::acquireMeasured() {
  const auto asked = std::chrono::steady_clock::now();
  auto connection = co_await acquire();
  if (!connection) {
    PoolMetrics::countFailure(connection.error());
    co_return fail(connection.error());
  }
  // The histogram holds successful waits only; a failed one is counted by its kind above.
  metrics_.wait.observe(std::chrono::steady_clock::now() - asked);
  co_return connection;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::acquire() {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // A round ends with a connection, with an error, or with an unusable connection thrown away. In
  // the last case the next round asks from the start and, if it has to queue, gets a fresh
  // acquireWait.
  for (;;) {
    if (isCancelled(cancellation)) co_return fail(canceledError());
    const auto caller = co_await asio::this_coro::executor;
    auto taken = takeOrQueue(caller);
    if (auto* waiter = std::get_if<std::shared_ptr<Waiter>>(&taken)) {
      // Granted, cancelled or out of time; a grant that races the timer is still taken.
      asio::steady_timer timer(caller, asio::steady_timer::time_point::max());
      // With acquireWait zero the timer stays at the farthest time point, so only a grant or a
      // cancellation ends the wait.
      if (settings_.acquireWait.count() > 0) timer.expires_after(settings_.acquireWait);
      const auto woken = co_await ((*waiter)->ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                   timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 means the channel ended the wait, either by a wake-up, which follows a grant
      // already set, or by cancellation. The error chosen here counts only if granted() finds no
      // grant.
      taken = granted(*waiter, woken.index() == 0 ? canceledError() : acquireTimeoutError());
    }
    auto& slot = std::get<Result<Slot>>(taken);
    if (!slot) co_return fail(slot.error());
    if (*slot) {
      if ((*slot)->stillUsable() && (*slot)->moveTo(caller)) co_return std::move(*slot);
      discard(std::move(*slot));  // the server ended it while it sat idle; take the next
      continue;
    }
    // The empty slot is already counted in open_, so each way out without a connection must free
    // it. With maxConns 4, four failed connects that kept their places would leave later
    // statements queueing with nothing open.
    if (isCancelled(cancellation)) {
      freeSlot();
      co_return fail(canceledError());
    }
    auto opened = co_await connect(caller);
    if (!opened) freeSlot();
    co_return opened;
  }
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::connect(asio::any_io_executor caller) {
  // Zero means no bound, so the deadline is left out altogether instead of being set to zero
  // seconds.
  if (settings_.connectTimeout.count() == 0) co_return co_await Connection::open(caller, settings_.conninfo);
  // Named, not a braced temporary: g++ 12 destroys aggregate temporaries passed to a coroutine
  // inside a co_await expression too early.
  Error timeout{"timeout expired", ErrorKind::connection};
  co_return co_await withDeadline(Connection::open(caller, settings_.conninfo), settings_.connectTimeout,
                                  std::move(timeout));
}

void Pool::release(std::unique_ptr<Connection> connection) {
  switch (connection->state()) {
    case Connection::State::ready:
      if (!connection->idle()) break;  // a transaction left open must not reach the next statement
      giveBack(std::move(connection));
      return;
    case Connection::State::in_flight: {
      // The strand is made first, since the next call moves the connection away.
      const auto strand = asio::make_strand(connection->executor());
      asio::co_spawn(strand, cancelAndDrain(shared_from_this(), std::move(connection)), asio::detached);
      return;
    }
    case Connection::State::broken:
      break;
  }
  discard(std::move(connection));
}

void Pool::discard(std::unique_ptr<Connection> connection) {
  // Closed before its place is freed, so that a waiter opening a replacement at once does not
  // overlap with the old connection.
  connection.reset();
  freeSlot();
}

// The connection keeps its place in the count until it is clean again or closed.
asio::awaitable<void> Pool::cancelAndDrain(std::shared_ptr<Pool> self, std::unique_ptr<Connection> connection) {
  const bool cancelled = co_await self->cancelOnServer(*connection);
  if (!cancelled) {
    self->discard(std::move(connection));  // the statement may run on for long; do not wait for it
    co_return;
  }
  co_await connection->drain();
  // Judged afresh after the drain: a ready connection outside a transaction is reused, a broken
  // one or one with a transaction open is closed.
  self->release(std::move(connection));
}

// Makes the blocking request on the single canceller_ thread, then resumes the awaiting coroutine
// on its own executor with the outcome. The connection is held by reference, so the awaiting
// coroutine must own it until then, as cancelAndDrain() does.
asio::awaitable<bool> Pool::cancelOnServer(Connection& connection) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &connection](auto handler) {
        // Read from the handler before the handler is moved into the job. The tracked work keeps
        // the event loop from running dry and returning while the request is on the other thread.
        auto back = asio::prefer(asio::get_associated_executor(handler, connection.executor()),
                                 asio::execution::outstanding_work.tracked);
        asio::post(canceller_, [&connection, handler = std::move(handler), back = std::move(back)]() mutable {
          const bool sent = connection.requestCancel();
          asio::dispatch(back, asio::append(std::move(handler), sent));
        });
      },
      asio::use_awaitable);
}

void Pool::closeIdleWithLargeBuffers() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    const std::lock_guard lock(mutex_);
    // Gathers the connections to close in one tail, which can be moved out and erased in one go.
    const auto large = std::partition(idle_.begin(), idle_.end(), [](const auto& c) { return !c->holdsLargeBuffer(); });
    closing.assign(std::make_move_iterator(large), std::make_move_iterator(idle_.end()));
    idle_.erase(large, idle_.end());
    // No waiter has to be told of these freed places: statements queue only while idle_ is empty,
    // and giveBack() serves the queue before it fills idle_, so the two are never both non-empty.
    open_ -= closing.size();
    metrics_.open.sub(static_cast<std::int64_t>(closing.size()));
    metrics_.idle.sub(static_cast<std::int64_t>(closing.size()));
  }
}  // they close here, outside the lock; an idle connection has nothing pending on its loop

asio::awaitable<void> Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    // Only idle connections are counted off here; one in use leaves the count when giveBack() or
    // freeSlot() sees closed_.
    open_ -= idle_.size();
    metrics_.open.sub(static_cast<std::int64_t>(idle_.size()));
    metrics_.idle.sub(static_cast<std::int64_t>(idle_.size()));
    metrics_.waiting.sub(static_cast<std::int64_t>(waiters_.size()));
    idle.swap(idle_);
    waiters.swap(waiters_);
    // Set under the lock, so a waiter whose timer fires at this moment still finds the closed-pool
    // error in granted().
    for (const auto& waiter : waiters) waiter->grant.emplace(fail(closedPoolError()));
  }
  for (const auto& waiter : waiters) waiter->wake();
  co_return;  // the idle connections close here
}

std::variant<Result<Pool::Slot>, std::shared_ptr<Pool::Waiter>> Pool::takeOrQueue(const asio::any_io_executor& caller) {
  const std::lock_guard lock(mutex_);
  if (closed_) return fail(closedPoolError());
  if (!idle_.empty()) {
    // The most recently used of the caller's own loop, else the most recently used of all: the
    // warmest caches, and no move between loops where one can be helped.
    auto& loop = asio::query(caller, asio::execution::context);
    const auto own = std::find_if(idle_.rbegin(), idle_.rend(),
                                  [&loop](const auto& connection) { return &connection->loop() == &loop; });
    // base() of a reverse iterator points one past its element, hence the prev. With idle_ holding
    // A (loop 1), B (loop 2) and C (loop 1), a caller on loop 2 gets B; a caller on loop 3 matches
    // none and gets C, the last.
    const auto chosen = own != idle_.rend() ? std::prev(own.base()) : std::prev(idle_.end());
    Slot connection = std::move(*chosen);
    idle_.erase(chosen);
    metrics_.idle.sub(1);
    return connection;
  }
  if (open_ < settings_.maxConns) {
    // Counted before connecting and under the lock, so callers arriving together cannot exceed
    // maxConns: with 4 allowed and 3 open, the first gets the empty slot and the second queues.
    ++open_;
    metrics_.open.add(1);
    return Slot();
  }
  auto waiter = std::make_shared<Waiter>(caller);
  waiters_.push_back(waiter);
  metrics_.waiting.add(1);
  return waiter;
}

Result<Pool::Slot> Pool::granted(const std::shared_ptr<Waiter>& waiter, Error ungranted) {
  const std::lock_guard lock(mutex_);
  // Granting and leaving the queue happen under one lock, so a waiter without a grant is still
  // queued and the erase below removes exactly one. Left there, it would later receive a
  // connection that nobody collects.
  if (waiter->grant) return std::move(*waiter->grant);
  // Cancelled or out of time before anyone freed one.
  metrics_.waiting.sub(static_cast<std::int64_t>(std::erase(waiters_, waiter)));
  return fail(std::move(ungranted));
}

void Pool::giveBack(std::unique_ptr<Connection> connection) {
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      --open_;
      metrics_.open.sub(1);
    } else if (!waiters_.empty()) {
      // Handed over directly and not through idle_, so a newly arrived statement cannot overtake
      // the oldest waiter.
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      metrics_.waiting.sub(1);
      waiter->grant.emplace(std::move(connection));
    } else {
      idle_.push_back(std::move(connection));
      metrics_.idle.add(1);
    }
  }
  if (waiter) waiter->wake();
}  // a connection of a closed pool closes here, outside the lock

void Pool::freeSlot() {
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || waiters_.empty()) {
      --open_;
      metrics_.open.sub(1);
    } else {  // the waiter opens a connection in its place
      // open_ stays unchanged because the place itself is passed on: with 4 of 4 open and one
      // closed, the count remains 4 while the waiter connects.
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      metrics_.waiting.sub(1);
      waiter->grant.emplace(Slot());
    }
  }
  if (waiter) waiter->wake();
}

}  // namespace kv::pg
