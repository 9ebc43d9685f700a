/*
 * Runs one statement on a timer in a coroutine whose end is a future. The constructor starts the
 * loop and binds it to the signal; stop() emits that signal on the executor and waits on the
 * future. Once cancelled, the loop leaves after whichever wait it was in, the timer's or the
 * query's.
 */
#include "kb/text_stats_compaction.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "db/database.hpp"

namespace kv::kb {

namespace asio = boost::asio;

namespace {

constexpr auto kCompact = pg::Statement::prepared("SELECT kb_text_stats_compact()");

asio::awaitable<void> compactEvery(std::shared_ptr<db::Database> db, std::chrono::seconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    // Set anew after each run, so the interval counts from the end of the last one and two runs of
    // this loop never overlap.
    timer.expires_after(every);
    const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // stopped
    const auto state = co_await asio::this_coro::cancellation_state;
    auto ran = co_await db->query(kCompact);
    // Tested ahead of the result, so that a run cut short by stop() ends the loop without being
    // logged as a failure.
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!ran && !failing) logLine("text statistics compaction failed: " + ran.error().message);
    if (ran && failing) logLine("text statistics compaction works again");
    failing = !ran;
  }
}

}  // namespace

Result<std::chrono::seconds> readCompactionInterval() {
  std::chrono::seconds every = kDefaultCompactionInterval;
  if (auto read = readPositive("TEXT_STATS_COMPACT_SECONDS", every); !read) return fail(read.error());
  return every;
}

TextStatsCompaction::TextStatsCompaction(asio::any_io_executor executor, std::shared_ptr<db::Database> db,
                                         std::chrono::seconds every)
    : executor_(std::move(executor)) {
  ended_ = asio::co_spawn(executor_, compactEvery(std::move(db), every),
                          asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
}

void TextStatsCompaction::stop() {
  // The signal belongs to the loop's executor, like the slot it was bound to.
  asio::post(executor_, [this] { stop_.emit(asio::cancellation_type::all); });
  // Rethrows what escaped the loop and uses the future up, so stop() is for one call.
  ended_.get();
}

}  // namespace kv::kb
