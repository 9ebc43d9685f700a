// What idle and slow clients can make the service hold: a header that does not come in time and
// a kept-alive connection without a next request are closed, a body that does not come in time is
// answered 408, and at the connection cap the
// connections that have waited longest for a header make room for new clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <vector>

#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminKey = "admin-secret";
const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n";

std::unique_ptr<WatchedService> startService(TestDatabase& db, const std::string& headerTimeout,
                                             const std::string& idleTimeout, const std::string& maxConnections,
                                             const std::string& bodyTimeout = "300") {
  return std::make_unique<WatchedService>(withSmallQuarantine(Env{{"ADMIN_API_KEY", kAdminKey},
                                                                  {"DATABASE_URL", db.url()},
                                                                  {"EMBEDDING_DIM", "3"},
                                                                  {"HEADER_TIMEOUT", headerTimeout},
                                                                  {"IDLE_TIMEOUT", idleTimeout},
                                                                  {"BODY_TIMEOUT", bodyTimeout},
                                                                  {"MAX_CONNECTIONS", maxConnections}}));
}

// The service's open client connections as its metrics count them, this scrape's included.
long openConnections(int port) {
  const auto r = request(port, "GET", "/metrics", {{"Authorization", std::string("Bearer ") + kAdminKey}});
  if (!r || r->status != 200) return -1;
  std::smatch m;
  static const std::regex line("\nkorvane_http_connections_open ([0-9]+)");
  return std::regex_search(r->body, m, line) ? std::stol(m[1]) : -1;
}

TEST(ConnectionBounds, SlowHeadersAndIdleConnectionsAreClosedInTime) {
  TestDatabase db(3);
  const auto service = startService(db, "1", "2", "1000", "3");
  // A route that reads its body: an issue of a key.
  const std::string halfABody = std::string("POST /admin/api-keys HTTP/1.1\r\nHost: x\r\nX-ADMIN-API-KEY: ") +
                                kAdminKey + "\r\nContent-Length: 100\r\n\r\n{\"label\"";
  struct Case {
    std::string name, bytes;
    unsigned answered;                   // the status of the response that arrives before the close, or 0
    std::chrono::milliseconds atLeast;  // the time-out that closes it, counted from connecting
  } cases[] = {
      {"nothing sent after connecting", "", 0, 1000ms},
      {"half a header", "GET /health HTTP/1.1\r\nHo", 0, 1000ms},
      {"kept alive after an answer, no next request", kHealth + "\r\n", 200, 2000ms},
      {"half a body", halfABody, 408, 3000ms},
  };
  std::string figures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeOptions options;
    options.deadline = 30s;
    const Exchange ex = exchange(service->port(), c.bytes, options);
    ASSERT_TRUE(ex.connected);
    EXPECT_TRUE(ex.closedByServer) << ex.describe();
    EXPECT_GE(ex.elapsed, c.atLeast) << ex.describe();
    EXPECT_LT(ex.elapsed, c.atLeast + 20s) << ex.describe();
    if (c.answered != 0) {
      ASSERT_TRUE(ex.response()) << ex.describe();
      EXPECT_EQ(ex.response()->status, c.answered);
    } else {
      EXPECT_EQ(ex.received, "") << ex.describe();
    }
    figures += (figures.empty() ? "" : ", ") + c.name + " " + std::to_string(ex.elapsed.count()) + " ms";
  }
  std::printf("resilience: header-idle-timeouts: HEADER_TIMEOUT 1 s, IDLE_TIMEOUT 2 s, BODY_TIMEOUT 3 s: closed after %s\n",
              figures.c_str());
}

TEST(ConnectionBounds, AtTheCapTheOldestHeaderlessConnectionsMakeRoom) {
  TestDatabase db(3);
  constexpr std::size_t kCap = 20, kOld = 10, kFresh = 25, kHealthChecks = 10;
  const auto service = startService(db, "600", "600", std::to_string(kCap));
  const int port = service->port();

  std::vector<std::unique_ptr<OpenConnection>> old, fresh;
  for (std::size_t i = 0; i < kOld; ++i) {
    old.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(old.back()->send("GET /health HTTP/1.1\r\nHo"));
  }
  // The old ones wait for their header on the service's side before any other arrives.
  const auto end = Clock::now() + 30s;
  while (openConnections(port) < static_cast<long>(kOld + 1) && Clock::now() < end) {
  }
  ASSERT_GE(openConnections(port), static_cast<long>(kOld + 1));
  for (std::size_t i = 0; i < kFresh; ++i) {
    fresh.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(fresh.back()->connected());
  }

  std::size_t answered = 0;
  std::chrono::milliseconds slowest{0};
  for (std::size_t i = 0; i < kHealthChecks; ++i) {
    const Exchange ex = kv::test::exchange(port, kHealth + "Connection: close\r\n\r\n");
    const auto r = ex.response();
    if (r && r->status == 200) ++answered;
    slowest = std::max(slowest, ex.elapsed);
  }
  EXPECT_EQ(answered, kHealthChecks);

  std::size_t oldClosed = 0;
  for (auto& c : old) oldClosed += c->waitClosed(30s) ? 1 : 0;
  EXPECT_EQ(oldClosed, kOld);
  // The newest waited least: at the cap they are the last to go.
  std::size_t newestOpen = 0;
  for (std::size_t i = kFresh - 5; i < kFresh; ++i) newestOpen += fresh[i]->waitClosed(500ms) ? 0 : 1;
  EXPECT_EQ(newestOpen, 5u);
  // The scrape's own connection may be counted before the one it pushed out has closed.
  const long open = openConnections(port);
  EXPECT_LE(open, static_cast<long>(kCap + 1));
  EXPECT_TRUE(service->alive());
  std::printf("resilience: connection-cap: MAX_CONNECTIONS %zu, %zu half-header then %zu silent connections: "
              "%zu/%zu oldest closed, /health %zu/%zu answered (slowest %lld ms), %ld open after\n",
              kCap, kOld, kFresh, oldClosed, kOld, answered, kHealthChecks, static_cast<long long>(slowest.count()),
              open);
}

// At the cap with every connection inside a request (none waits for a header), a new connection
// is closed at once without an answer, and the others are not disturbed; once one of them is
// answered and waits for its next request, a new client gets in again.
TEST(ConnectionBounds, AtTheCapWithEveryConnectionBusyANewOneIsRefused) {
  TestDatabase db(3);
  constexpr std::size_t kCap = 4;
  const auto service = startService(db, "600", "600", std::to_string(kCap));
  const int port = service->port();
  const std::string body = R"({"label":"busy","permissions_users":["u"]})";
  // Past its header and into its handler, which waits for the body: the 100 Continue shows it.
  const std::string busy = std::string("POST /admin/api-keys HTTP/1.1\r\nHost: x\r\nX-ADMIN-API-KEY: ") + kAdminKey +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<OpenConnection>> busyOnes;
  for (std::size_t i = 0; i < kCap; ++i) {
    busyOnes.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(busyOnes.back()->send(busy));
    ASSERT_NE(busyOnes.back()->readUntil("100 Continue\r\n\r\n", 30s).find("100 Continue"), std::string::npos);
  }

  const Exchange refused = kv::test::exchange(port, kHealth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(refused.connected);
  EXPECT_TRUE(refused.closedByServer) << refused.describe();
  EXPECT_EQ(refused.received, "") << refused.describe();

  // Every busy one still gets its answer and then waits for its next request.
  std::size_t issued = 0;
  for (auto& c : busyOnes) {
    ASSERT_TRUE(c->send(body));
    const std::string answer = c->readUntil("\"api_key\"", 30s);
    issued += answer.starts_with("HTTP/1.1 200 ") ? 1 : 0;
  }
  EXPECT_EQ(issued, kCap);
  const Exchange admitted = kv::test::exchange(port, kHealth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(admitted.response()) << admitted.describe();
  EXPECT_EQ(admitted.response()->status, 200);
  EXPECT_TRUE(service->alive());
  std::printf("resilience: connection-refusal: MAX_CONNECTIONS %zu, all inside a request: a new connection closed after "
              "%lld ms with %zu bytes; %zu/%zu busy answered 200; then /health %d\n",
              kCap, static_cast<long long>(refused.elapsed.count()), refused.received.size(), issued, kCap,
              admitted.response()->status);
}

}  // namespace
}  // namespace kv::test
