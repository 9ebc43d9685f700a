#pragma once
// Folds the rows of the word statistics (kb_text_stats_compact() of db/schema.sql) every
// TEXT_STATS_COMPACT_SECONDS on the primary. Writers only add rows, one per bucket of terms a
// statement changes, so that they never wait for each other; a search adds up a bucket's rows, and
// between runs it reads a few more of them. Any number of instances may run it at once: each run
// folds only rows no other run holds.
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error.hpp"

namespace kv::db {
class Database;
}

namespace kv::kb {

// Measured (bench/text-stats, 100 000 chunks of manual pages in 500-row batches): a text search
// over the 200 rows per bucket the load left took a p50 of 18.6 ms, 16.4 ms once folded, and the
// fold of them all 654 ms; a run every 10 s costs a load a few ms per 1000 chunks.
inline constexpr std::chrono::seconds kDefaultCompactionInterval{10};

// TEXT_STATS_COMPACT_SECONDS, a positive integer.
Result<std::chrono::seconds> readCompactionInterval();

class TextStatsCompaction {
 public:
  // The first run comes one interval after the start. A failed run is logged once
  // ("text statistics compaction failed: <error>"), until one succeeds again.
  TextStatsCompaction(boost::asio::any_io_executor executor, std::shared_ptr<db::Database> db, std::chrono::seconds every);
  // Stops the runs (a run under way is cancelled) and returns once the loop has ended; call it from
  // a thread that is not the executor's, while it runs.
  void stop();

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal stop_;
  std::future<void> ended_;
};

}  // namespace kv::kb
