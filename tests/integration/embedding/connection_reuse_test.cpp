// Kept connections to the embedding service, against the stub: one connection for calls one after
// another, one per call at once, a server that closes kept connections (after its answer, or
// instead of the next one), and answers that break off or never come on a kept connection.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/client.hpp"
#include "run_call.hpp"
#include "stub_suite.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using http::ClientResponse;
using Outcomes = std::vector<Result<ClientResponse>>;

class ConnectionReuse : public StubSuite {
 protected:
  static boost::asio::awaitable<Result<ClientResponse>> call(std::chrono::milliseconds timeout = 10s) {
    return http::post(stub_->baseURL() + "/embedding", R"({"content":"x"})", {}, timeout);
  }
  // n calls one after another on one event loop; the last with a deadline of its own.
  static boost::asio::awaitable<Outcomes> inTurn(int n, std::chrono::milliseconds lastTimeout = 10s) {
    Outcomes out;
    for (int i = 0; i < n; ++i) out.push_back(co_await call(i + 1 == n ? lastTimeout : 10s));
    co_return out;
  }
  // Four calls at once, then four more at once, on one event loop.
  static boost::asio::awaitable<Outcomes> twoRoundsOfFour() {
    Outcomes out;
    for (int round = 0; round < 2; ++round) {
      auto [a, b, c, d] = co_await (call() && call() && call() && call());
      for (auto* r : {&a, &b, &c, &d}) out.push_back(std::move(*r));
    }
    co_return out;
  }
  static std::vector<std::int64_t> connections() {
    std::vector<std::int64_t> out;
    for (const auto& r : stub_->requests()) out.push_back(r.connection);
    return out;
  }
  static void expectAllOk(const Outcomes& outcomes) {
    for (const auto& r : outcomes) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200u);
    }
  }
};

TEST_F(ConnectionReuse, CallsInTurnShareOneConnection) {
  expectAllOk(runCall(inTurn(5)));
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(ConnectionReuse, SlowAnswersGetAConnectionEachThatTheNextRoundReuses) {
  StubBehaviour slow;
  slow.delayMs = 200;
  stub_->behave(slow);
  expectAllOk(runCall(twoRoundsOfFour()));
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 8u);
  const std::set<std::int64_t> first(seen.begin(), seen.begin() + 4), all(seen.begin(), seen.end());
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(all, first);
}

TEST_F(ConnectionReuse, ServerClosesKeptConnections) {
  struct Case {
    std::string mode;
    std::vector<std::int64_t> requestsPerConnection;
  } cases[] = {
      // Closed after each answer: the next call sees the end of stream and opens a new one.
      {"close_after", {1, 1, 1}},
      // Closed instead of answering a second request: that request goes once more, on a new one.
      {"drop_reused", {2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    stub_->reset();
    stub_->behave(inMode(c.mode));
    expectAllOk(runCall(inTurn(3)));
    std::map<std::int64_t, std::int64_t> perConnection;
    for (const auto id : connections()) ++perConnection[id];
    std::vector<std::int64_t> counts;
    for (const auto& [id, n] : perConnection) counts.push_back(n);
    EXPECT_EQ(counts, c.requestsPerConnection);
  }
}

TEST_F(ConnectionReuse, AnAnswerThatBrokeOffIsNotSentAgain) {
  stub_->behave(inMode("truncate", 2));
  const auto outcomes = runCall(inTurn(2));
  ASSERT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().message, "unexpected EOF");
  EXPECT_EQ(connections(), (std::vector<std::int64_t>{connections().front(), connections().front()}));
}

TEST_F(ConnectionReuse, ADeadlineOnAKeptConnectionClosesItAndIsNotRetried) {
  stub_->behave(inMode("hang", 2));
  const auto outcomes = runCall(inTurn(2, 300ms));
  ASSERT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_NE(outcomes[1].error().message.find("Client.Timeout exceeded while awaiting headers"), std::string::npos)
      << outcomes[1].error().message;
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace kv::test
