#include "http/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call (g++ ships no header that declares it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kv::http {

namespace asio = boost::asio;

namespace {

// Large requests seen so far; only its changes matter.
std::atomic<std::size_t> largeRequests{0};

// Set before the check starts; read only by it.
std::vector<std::function<void()>>& releasers() {
  static std::vector<std::function<void()>> all;
  return all;
}

void returnFreeMemory() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator stands in for glibc's: the same release, in its own words.
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

asio::awaitable<void> checkEverySecond() {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::size_t seen = 0, returnedAt = 0;
  for (;;) {
    tick.expires_after(std::chrono::seconds(1));
    const auto [ec] = co_await tick.async_wait(tuple);
    if (ec) co_return;
    const std::size_t now = largeRequests.load(std::memory_order_relaxed);
    if (now != seen) {  // still coming: wait for a quiet second
      seen = now;
      continue;
    }
    if (now != returnedAt) {
      for (const auto& release : releasers()) release();
      returnFreeMemory();
      returnedAt = now;
    }
  }
}

}  // namespace

void noteRequest(std::size_t largestBytes) {
  if (largestBytes >= kLargeRequestBytes) largeRequests.fetch_add(1, std::memory_order_relaxed);
}

std::size_t largeRequestsNoted() { return largeRequests.load(std::memory_order_relaxed); }

void beforeReturningMemory(std::function<void()> release) { releasers().push_back(std::move(release)); }

void returnMemoryAfterBursts(const asio::any_io_executor& executor) {
  asio::co_spawn(executor, checkEverySecond(), asio::detached);
}

}  // namespace kv::http
