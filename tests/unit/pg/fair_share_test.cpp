// The fair share's order: a statement beyond its key's share waits while other keys' go first,
// a freed place goes to the first waiter whose key is below its share, and a wait is bounded.
#include "pg/fair_share.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/errors.hpp"

namespace kv::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Entry {
  std::optional<FairShare::Permit> permit;
  std::optional<std::string> failure;
  bool done = false;
};

void enter(asio::io_context& ioc, FairShare& share, const std::string& key, Entry& into) {
  asio::co_spawn(
      ioc,
      [&share, key, &into]() -> asio::awaitable<void> {
        auto entered = co_await share.enter(key);
        if (entered) into.permit.emplace(std::move(*entered));
        else into.failure = entered.error().message;
        into.done = true;
      },
      asio::detached);
}

void runFor(asio::io_context& ioc, std::chrono::milliseconds time) {
  ioc.restart();
  ioc.run_for(time);
}

TEST(FairShare, OtherKeysGoFirstAndAWaitIsBounded) {
  asio::io_context ioc;
  // A pool of 4: three places for keys, two for any one of them.
  const auto share = FairShare::forPool(4, 50, std::chrono::seconds(1));
  ASSERT_EQ(share->total(), 3u);
  ASSERT_EQ(share->perTenant(), 2u);
  Entry a1, a2, a3, b1, c1;
  enter(ioc, *share, "a", a1);
  enter(ioc, *share, "a", a2);
  enter(ioc, *share, "a", a3);  // beyond a's share
  enter(ioc, *share, "b", b1);
  enter(ioc, *share, "c", c1);  // beyond the keys' total
  runFor(ioc, 50ms);
  EXPECT_TRUE(a1.permit && a2.permit && b1.permit);
  EXPECT_FALSE(a3.done);
  EXPECT_FALSE(c1.done);

  b1.permit.reset();  // a3 waited first, but a is at its share: c goes
  runFor(ioc, 50ms);
  EXPECT_TRUE(c1.permit);
  EXPECT_FALSE(a3.done);

  a1.permit.reset();  // a is below its share again
  runFor(ioc, 50ms);
  EXPECT_TRUE(a3.permit);

  Entry a4;
  enter(ioc, *share, "a", a4);
  runFor(ioc, 1500ms);
  EXPECT_EQ(a4.failure, acquireTimeoutError().message);
}

TEST(FairShare, SmallPoolsKeepAPlaceForEveryKey) {
  struct Case {
    std::size_t maxConns;
    unsigned percent;
    std::size_t total, perTenant;
  } cases[] = {{1, 50, 1, 1}, {2, 50, 1, 1}, {10, 50, 9, 5}, {10, 100, 9, 9}, {16, 10, 15, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxConns) + " " + std::to_string(c.percent));
    const auto share = FairShare::forPool(c.maxConns, c.percent, std::chrono::seconds(1));
    EXPECT_EQ(share->total(), c.total);
    EXPECT_EQ(share->perTenant(), c.perTenant);
  }
}

}  // namespace
}  // namespace kv::pg
