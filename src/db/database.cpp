/*
 * Carries statements from a session to one of two pools: the kind of the steps picks the route, a
 * read then settles on standby or primary, and the key's permit is taken before the pool sees the
 * steps. A read takes one snapshot of the health counter at its start and hands it to the helpers,
 * so its outcome can change only the state it saw. The atomics are shared by all sessions, while
 * the choice of server is kept in the session.
 */
#include "db/database.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "db/session.hpp"
#include "metrics/registry.hpp"
#include "pg/errors.hpp"
#include "pg/pool.hpp"
#include "pg/pool_metrics.hpp"

namespace kv::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReplayPosition = pg::Statement::prepared("SELECT pg_last_wal_replay_lsn()::text");
constexpr auto kCurrentPosition = pg::Statement::prepared("SELECT pg_current_wal_lsn()::text");

// While the standby is down, how often one read tries it again.
constexpr auto kRetryInterval = std::chrono::seconds(1);
// How often a read with a token asks the standby how far it has replayed.
constexpr auto kReplayPollInterval = std::chrono::milliseconds(1);

metrics::Counter& fallbacks() {
  // The registry is asked once, at the first call; later calls reuse the reference.
  static metrics::Counter& counter = metrics::registry().counter(
      "korvane_db_read_fallbacks_total", "Reads that ran on the primary because the read database could not be reached.");
  return counter;
}

metrics::Counter& consistentReadsOnPrimary() {
  static metrics::Counter& counter = metrics::registry().counter(
      "korvane_db_consistent_reads_on_primary_total",
      "Requests with a consistency token whose reads ran on the primary: the read database had not replayed up to it in time.");
  return counter;
}

// One step that is not a read sends the whole list to the primary, since the steps share one
// transaction.
bool allReads(const std::vector<pg::Pool::Step>& steps) {
  for (const auto& step : steps) {
    if (step.sql.kind != pg::StatementKind::read) return false;
  }
  return true;
}

asio::awaitable<Result<pg::Rows>> runOn(pg::Pool& pool, std::vector<pg::Pool::Step> steps) {
  if (steps.size() == 1) co_return co_await pool.query(steps[0].sql, std::move(steps[0].params));
  co_return co_await pool.queryInTransaction(std::move(steps));
}

Result<pg::WalPosition> readPosition(const Result<pg::Row>& row) {
  if (!row) return fail(row.error());
  auto text = row->optionalText(0);
  if (!text) return fail(text.error());
  // PostgreSQL gives NULL for the replay position on a server that started without recovery. As an
  // error it makes waitForReplay turn the standby down.
  if (!*text) return fail("not a standby: no replay position");
  auto position = pg::parseWalPosition(**text);
  if (!position) return fail("unreadable WAL position: " + **text);
  return *position;
}

}  // namespace

// The shares read the members, not the parameters, which are already moved from. This relies on
// primary_ and standby_ being declared before the shares.
Database::Database(std::shared_ptr<pg::Pool> primary, std::shared_ptr<pg::Pool> standby,
                   std::chrono::milliseconds readWait, unsigned keySharePercent, std::chrono::seconds poolWait)
    : primary_(std::move(primary)),
      standby_(std::move(standby)),
      primaryShare_(pg::FairShare::forPool(primary_->maxConnections(), keySharePercent, poolWait)),
      standbyShare_(standby_ ? pg::FairShare::forPool(standby_->maxConnections(), keySharePercent, poolWait) : nullptr),
      readWait_(readWait) {}

asio::awaitable<Result<pg::Rows>> Database::query(pg::Statement sql, std::vector<pg::Param> params) {
  Session session(*this);
  co_return co_await session.query(sql, std::move(params));
}

asio::awaitable<Result<pg::WalPosition>> Database::walPosition() {
  auto row = co_await primary_->queryRow(kCurrentPosition);
  co_return readPosition(row);
}

asio::awaitable<void> Database::close() {
  co_await primary_->close();
  if (standby_) co_await standby_->close();
}

asio::awaitable<Result<pg::Rows>> Database::runShared(pg::Pool& pool, pg::FairShare& share, const std::string& key,
                                                      Steps steps) {
  if (key.empty()) co_return co_await runOn(pool, std::move(steps));
  // The permit lives in this coroutine's frame, so the key's turn lasts until the statement has
  // finished.
  auto permit = co_await share.enter(key);
  if (!permit) {
    pg::PoolMetrics::countFailure(permit.error());
    co_return fail(permit.error());
  }
  co_return co_await runOn(pool, std::move(steps));
}

asio::awaitable<Result<pg::Rows>> Database::run(Session& session, Steps steps) {
  const bool reads = allReads(steps);
  if (reads && standby_) co_return co_await read(session, std::move(steps));
  auto rows = co_await runShared(*primary_, *primaryShare_, session.key_, std::move(steps));
  if (rows && !reads) session.wrote_ = true;
  co_return rows;
}

asio::awaitable<Result<pg::Rows>> Database::read(Session& session, Steps steps) {
  const std::string& key = session.key_;
  // Taken before the first suspension: other reads may change health_ while this one waits, and
  // the helpers compare against what was seen here.
  const Health seen{health_.load()};
  bool onStandby = false;
  if (session.onStandby_) {
    onStandby = *session.onStandby_;
  } else {
    onStandby = co_await chooseStandby(seen, session.token_);
    session.onStandby_ = onStandby;
  }
  if (!onStandby) co_return co_await runShared(*primary_, *primaryShare_, key, std::move(steps));

  Steps again = steps;  // kept for a second run on the primary
  auto rows = co_await runShared(*standby_, *standbyShare_, key, std::move(steps));
  if (rows) {
    standbyAnswered(seen);
    co_return rows;
  }
  // A lost connection pins the rest of the session to the primary. A recovery conflict moves only
  // this read, so later ones still try the standby. Any other error goes back to the caller
  // without a second run.
  if (pg::isConnectionFailure(rows.error())) {
    standbyFailed(seen, rows.error());
    session.onStandby_ = false;
  } else if (!pg::isRecoveryConflict(rows.error())) {
    co_return rows;
  }
  co_return co_await runShared(*primary_, *primaryShare_, key, std::move(again));
}

asio::awaitable<bool> Database::chooseStandby(Health seen, std::optional<pg::WalPosition> token) {
  if (!standbyWorthTrying(seen)) {
    fallbacks().add();
    co_return false;
  }
  // Replay only moves forward, so a position seen earlier by any read is proof enough and saves
  // the round trip to the standby.
  if (!token || token->value <= replayed_.load(std::memory_order_relaxed)) co_return true;
  const bool replayed = co_await waitForReplay(seen, *token);
  if (!replayed) consistentReadsOnPrimary().add();
  co_return replayed;
}

// Polls the standby's replay position until it reaches the token or the wait runs out. The
// deadline is checked after the position, so even a wait of zero asks once. A failed query or an
// unreadable position ends the wait with false, which sends the read to the primary.
asio::awaitable<bool> Database::waitForReplay(Health seen, pg::WalPosition token) {
  const auto deadline = Clock::now() + readWait_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto row = co_await standby_->queryRow(kReplayPosition);
    if (!row && pg::isConnectionFailure(row.error())) standbyFailed(seen, row.error());
    auto position = readPosition(row);
    if (!position) co_return false;
    standbyAnswered(seen);
    // Raises the shared maximum without ever lowering it. A failed exchange reloads `highest`:
    // with 100 stored and 120 read here, another read storing 130 first makes the exchange fail,
    // `highest` becomes 130 and the loop ends.
    std::uint64_t highest = replayed_.load(std::memory_order_relaxed);
    while (position->value > highest &&
           !replayed_.compare_exchange_weak(highest, position->value, std::memory_order_relaxed)) {
    }
    if (*position >= token) co_return true;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    // The last sleep is cut to the time left: with 0.4 ms to go it sleeps 0.4 ms, not the full
    // interval.
    timer.expires_after(std::min<Clock::duration>(kReplayPollInterval, deadline - now));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;  // cancelled: the primary's statement reports it
  }
}

// While the standby is down, lets one read through per interval. If two reads both find the same
// due time passed, the first exchange moves it on, and the second no longer finds the value it
// loaded and returns false.
bool Database::standbyWorthTrying(Health seen) {
  if (!seen.down()) return true;
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t due = nextStandbyTry_.load(std::memory_order_relaxed);
  if (now < due) return false;
  const std::int64_t next = (Clock::now() + kRetryInterval).time_since_epoch().count();
  return nextStandbyTry_.compare_exchange_strong(due, next, std::memory_order_relaxed);
}

void Database::standbyFailed(Health seen, const Error& e) {
  fallbacks().add();
  // Stored before health_ changes, so a read that sees the new outage also sees its retry time and
  // does not try the standby at once.
  nextStandbyTry_.store((Clock::now() + kRetryInterval).time_since_epoch().count(), std::memory_order_relaxed);
  std::uint64_t expected = seen.changes;
  // An even count means up: a read that saw 4 moves it to 5 and logs. Others that saw 4 find 5 and
  // stay silent, as does a failed retry that saw 5, which only pushes the next try back.
  if (!seen.down() && health_.compare_exchange_strong(expected, seen.changes + 1)) {
    logLine("read database unreachable, reading from the primary: " + e.message);
  }
}

void Database::standbyAnswered(Health seen) {
  std::uint64_t expected = seen.changes;
  // The mirror step: a retry that saw 5 moves it to 6. A read that saw 4 changes nothing, however
  // late its answer comes.
  if (seen.down() && health_.compare_exchange_strong(expected, seen.changes + 1)) {
    logLine("read database reachable again");
  }
}

void Database::closeIdleWithLargeBuffers() {
  primary_->closeIdleWithLargeBuffers();
  if (standby_) standby_->closeIdleWithLargeBuffers();
}

}  // namespace kv::db
