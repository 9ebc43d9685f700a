#pragma once
// The service's database: the primary's pool and, with DATABASE_READ_URL, a hot standby's pool,
// with each statement routed by its kind (pg::Statement::reading). Writes, and reads while no
// standby is configured, run on the primary: without a standby nothing differs from the primary
// pool alone. With one:
//
// - A read runs on the standby. When the standby cannot be reached or ends the session (a
//   connection failure, see pg::isConnectionFailure), the read runs on the primary instead and
//   the caller sees no failure; the outage is logged once, "read database unreachable, reading
//   from the primary: <error>", and its end once, "read database reachable again". While it lasts,
//   reads go straight to the primary, and at most one read a second tries the standby again.
//   Each read that the primary serves for this reason counts in korvane_db_read_fallbacks_total.
// - Reads that wait for the standby longer than READ_WAIT_MS and go to the primary count in
//   korvane_db_consistent_reads_on_primary_total.
// - A read that the standby cancels for a conflict with replay (SQLSTATE 40001) runs once more,
//   on the primary.
// - Read-your-writes: a session that carries a consistency token (db::Session) has its reads
//   served by the standby only once the standby has replayed up to the token's WAL position,
//   waiting at most READ_WAIT_MS, and by the primary after that. The choice is made at the
//   session's first read and kept for its others.
//
// Thread safety: every operation may be called from any thread at once; the outage state is a few
// atomics. Operations honour the caller's cancellation as the pools do.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "db/database_settings.hpp"
#include "pg/fair_share.hpp"
#include "pg/param.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "pg/statement.hpp"
#include "pg/transaction.hpp"
#include "pg/wal_position.hpp"

namespace kv::db {

inline constexpr auto kStartupDeadline = std::chrono::seconds(5);

class Session;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // standby may be none. Each pool is shared fairly among the admitted keys (pg::FairShare):
  // one key holds at most keySharePercent of a pool's connections, all keys together all but
  // one, which stays for the statements of requests without an admitted key (key authentication
  // runs on the pool directly, the admin routes carry no key); a key's statement waits for its
  // turn at most poolWait.
  Database(std::shared_ptr<pg::Pool> primary, std::shared_ptr<pg::Pool> standby, std::chrono::milliseconds readWait,
           unsigned keySharePercent = 100, std::chrono::seconds poolWait = std::chrono::seconds(0));

  const std::shared_ptr<pg::Pool>& primary() const { return primary_; }
  bool hasStandby() const { return standby_ != nullptr; }

  // A statement outside any request (a session of its own, reading without a token).
  boost::asio::awaitable<Result<pg::Rows>> query(pg::Statement sql, std::vector<pg::Param> params = {});

  // The primary's current WAL position (pg_current_wal_lsn).
  boost::asio::awaitable<Result<pg::WalPosition>> walPosition();

  // Closes both pools.
  boost::asio::awaitable<void> close();
  // Closes the idle connections of both pools that grew a large buffer (pg::Pool).
  void closeIdleWithLargeBuffers();

 private:
  friend class Session;
  using Steps = std::vector<pg::Pool::Step>;  // one statement, or several in one transaction
  // The session's statements, routed by their kind; see above. Those of a session with an admitted
  // key run within the key's share of their pool.
  boost::asio::awaitable<Result<pg::Rows>> run(Session& session, Steps steps);
  boost::asio::awaitable<Result<pg::Rows>> read(Session& session, Steps steps);
  // The steps on one pool, within the key's share of it (none for an empty key).
  boost::asio::awaitable<Result<pg::Rows>> runShared(pg::Pool& pool, pg::FairShare& share, const std::string& key, Steps steps);
  // The standby's health as one value, so that only a read that saw a state can end it: a read
  // begun before an outage that succeeds late does not end the outage, and one that fails after
  // the standby came back does not start another (each would log a line of its own).
  struct Health {
    std::uint64_t changes;  // outages begun and ended so far
    bool down() const { return changes % 2 == 1; }
  };
  // Whether this read goes to the standby: it is not known to be down (or a retry is due), and it
  // has replayed up to the token, if any, within the wait.
  boost::asio::awaitable<bool> chooseStandby(Health seen, std::optional<pg::WalPosition> token);
  boost::asio::awaitable<bool> waitForReplay(Health seen, pg::WalPosition token);
  bool standbyWorthTrying(Health seen);
  void standbyFailed(Health seen, const Error& e);
  void standbyAnswered(Health seen);

  std::shared_ptr<pg::Pool> primary_;
  std::shared_ptr<pg::Pool> standby_;
  std::shared_ptr<pg::FairShare> primaryShare_;
  std::shared_ptr<pg::FairShare> standbyShare_;  // none without a standby
  std::chrono::milliseconds readWait_;

  std::atomic<std::uint64_t> health_{0};  // Health::changes
  std::atomic<std::int64_t> nextStandbyTry_{0};  // steady_clock ticks; while down, the time of the next try
  std::atomic<std::uint64_t> replayed_{0};       // the highest replay position seen on the standby
};

// Opens the primary's pool and proves it reachable with a ping before the deadline; creates the
// standby's pool, which connects at its first read (a standby that is down at start is only an
// outage). poolWait bounds a statement's wait for a connection of a busy pool, and for its key's
// turn; keySharePercent is the share of each pool that one key may hold. On failure every
// pool is closed and the client's error is returned.
boost::asio::awaitable<Result<std::shared_ptr<Database>>> openDatabase(
    DatabaseSettings settings, std::chrono::steady_clock::time_point deadline, std::chrono::seconds poolWait,
    unsigned keySharePercent = 100);

}  // namespace kv::db
