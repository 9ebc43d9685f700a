// The bytes held for incomplete header blocks, counted across the connections of a loop against
// the server's bound: given back on every way a wait ends, and past the bound the connection that
// has held bytes longest is shed, as many as it takes, never one that holds nothing.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "http/connection_set.hpp"

namespace kv::http {
namespace {

struct FakeConnection : Drainable {
  ConnectionSet::WaitPlace place;
  bool evicted = false;
  void drain() override {}
  void evict() override { evicted = true; }
};

TEST(HeaderBudget, HeldBytesAreGivenBackHoweverTheWaitEnds) {
  HeaderBudget budget(1 << 20);
  ConnectionSet set(budget);
  std::array<FakeConnection, 3> c;
  for (auto& one : c) {
    set.add(one);
    set.startWaiting(one, one.place);
  }
  set.holdHeader(c[0].place, 1000);
  set.holdHeader(c[1].place, 2000);
  set.holdHeader(c[2].place, 4000);
  EXPECT_EQ(budget.held(), 7000u);
  set.holdHeader(c[1].place, 500);  // a buffer shrunk holds less
  EXPECT_EQ(budget.held(), 5500u);

  set.stopWaiting(c[1].place);  // the header completed, or the connection closed
  EXPECT_EQ(budget.held(), 5000u);
  ASSERT_TRUE(set.evictOldest());  // the connection cap makes room
  EXPECT_TRUE(c[0].evicted);
  EXPECT_EQ(budget.held(), 4000u);
  set.holdHeader(c[0].place, 9000);  // an evicted connection's late growth counts nothing
  EXPECT_EQ(budget.held(), 4000u);
  set.stopWaiting(c[0].place);
  set.stopWaiting(c[2].place);
  EXPECT_EQ(budget.held(), 0u);
  for (auto& one : c) set.remove(one);
}

TEST(HeaderBudget, PastTheBoundTheOldestHoldingConnectionsAreShed) {
  struct Case {
    std::string name;
    std::array<std::size_t, 4> held;  // per connection, in the order they grow
    std::array<bool, 4> shed;
  } cases[] = {
      {"within the bound", {0, 300, 300, 300}, {false, false, false, false}},
      {"an idle older one is passed over", {0, 300, 300, 500}, {false, true, false, false}},
      {"as many as it takes", {0, 300, 300, 900}, {false, true, true, false}},
      {"the grower itself once none older holds", {0, 0, 0, 1200}, {false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One loop: the budget sheds from this set at once, as the server does on the set's loop.
    ConnectionSet* of = nullptr;
    HeaderBudget budget(1000, [&of] { of->shedOldestHolding(); });
    ConnectionSet set(budget);
    of = &set;
    std::array<FakeConnection, 4> conns;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      set.add(conns[i]);
      set.startWaiting(conns[i], conns[i].place);
      set.holdHeader(conns[i].place, c.held[i]);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i].evicted, c.shed[i]) << "connection " << i;
      if (!c.shed[i]) kept += c.held[i];
    }
    EXPECT_EQ(budget.held(), kept);
    EXPECT_LE(budget.held(), 1000u);
    for (auto& one : conns) {
      set.stopWaiting(one.place);
      set.remove(one);
    }
    EXPECT_EQ(budget.held(), 0u);
  }
}

}  // namespace
}  // namespace kv::http
