// What idle and slow clients can make the service hold: a header that does not come in time and
// a kept-alive connection without a next request are closed, a body that does not come in time is
// answered 408, at the connection cap the connections that have waited longest for a header make
// room for new clients, and 2,000 slow clients against a service limited to 1,024 descriptors
// leave the others their answers.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <vector>

#include "admin_client.hpp"
#include "latencies.hpp"
#include "slow_clients.hpp"
#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// A figure of the service's metrics without labels; -1 when missing.
long metric(int port, const std::string& name) { return metricValue(port, kAdminKey, name); }

// The service's open client connections as its metrics count them, this scrape's included.
long openConnections(int port) { return metric(port, "korvane_http_connections_open"); }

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

// A body that arrives without pause but not whole within BODY_TIMEOUT: each read of it completes
// at once and starts the next, so the deadline must also stop a read that begins after it has
// passed, not only the one that waits. Several rounds, since the deadline falls between two
// reads only in some of them; the body is sent at a bounded rate, well short of its length.
TEST(ConnectionBounds, ABodySentWithoutPauseIsCutOffAtItsDeadline) {
  TestDatabase db(3);
  const auto service = startService(db, "600", "600", "1000", "1");
  constexpr int kRounds = 6;
  constexpr double kBytesPerSecond = 4e6;
  const std::string head = std::string("POST /admin/api-keys HTTP/1.1\r\nHost: x\r\nX-ADMIN-API-KEY: ") + kAdminKey +
                           "\r\nContent-Length: 16000000\r\n\r\n{\"label\":\"";
  const std::string piece(16, 'a');
  int cutOff = 0;
  std::string figures;
  for (int round = 0; round < kRounds; ++round) {
    OpenConnection c(service->port());
    ASSERT_TRUE(c.send(head));
    const auto start = Clock::now();
    std::size_t sent = 0;
    // Past the deadline, until the service stops reading and closes.
    for (auto now = start; now < start + 1500ms; now = Clock::now()) {
      const double due = kBytesPerSecond * std::chrono::duration<double>(now - start).count();
      if (static_cast<double>(sent) > due) continue;  // ahead of the rate: no pause long enough to idle the reads
      if (!c.send(piece)) break;
      sent += piece.size();
    }
    const std::string answer = c.readUntil("\r\n\r\n", 5s);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << "round " << round << " after " << elapsed.count()
                                                     << " ms and " << sent << " bytes: \"" << answer.substr(0, 200) << "\"";
    cutOff += answer.starts_with("HTTP/1.1 408 ") ? 1 : 0;
    figures += (figures.empty() ? "" : ", ") + std::to_string(sent / 1000) + " kB";
  }
  EXPECT_TRUE(service->alive());
  std::printf("resilience: streaming-body-timeout: BODY_TIMEOUT 1 s, %d/%d bodies sent without pause answered 408 "
              "(sent %s)\n", cutOff, kRounds, figures.c_str());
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

// Clients that each send 600 KiB of a header block and never end it, one after another: past
// MAX_PENDING_HEADER_BYTES the ones that have held theirs longest are closed, the newest stay,
// the held bytes stay within the bound, a plain request on a fresh connection is answered, and
// once the clients leave nothing is held.
TEST(ConnectionBounds, PastTheHeaderBudgetTheLongestHeldHeadersAreShed) {
  TestDatabase db(3);
  constexpr long kBound = 8 << 20;
  constexpr std::size_t kClients = 24, kOldest = 10, kNewest = 3;
  auto env = withSmallQuarantine(Env{{"ADMIN_API_KEY", kAdminKey},
                                     {"DATABASE_URL", db.url()},
                                     {"EMBEDDING_DIM", "3"},
                                     {"HEADER_TIMEOUT", "600"},
                                     {"MAX_PENDING_HEADER_BYTES", std::to_string(kBound)}});
  WatchedService service(env);
  const int port = service.port();
  const std::string unfinished = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(600 * 1024, 'p');

  std::vector<std::unique_ptr<OpenConnection>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    const long heldBefore = metric(port, "korvane_http_header_bytes_pending");
    const long shedBefore = metric(port, "korvane_http_header_sheds_total");
    clients.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(clients.back()->send(unfinished));
    // The service has read it (it holds more, or shed for it) before the next one comes.
    long held = heldBefore, shed = shedBefore;
    const auto end = Clock::now() + 30s;
    while (held <= heldBefore && shed == shedBefore && Clock::now() < end) {
      held = metric(port, "korvane_http_header_bytes_pending");
      shed = metric(port, "korvane_http_header_sheds_total");
    }
  }

  std::size_t oldestClosed = 0, newestOpen = 0;
  for (std::size_t i = 0; i < kOldest; ++i) oldestClosed += clients[i]->waitClosed(30s) ? 1 : 0;
  for (std::size_t i = kClients - kNewest; i < kClients; ++i) newestOpen += clients[i]->waitClosed(500ms) ? 0 : 1;
  EXPECT_EQ(oldestClosed, kOldest);
  EXPECT_EQ(newestOpen, kNewest);
  // Read once the clients have stopped sending: a read under way may pass the bound until the
  // shedding it asked for has run on its loop.
  const long held = metric(port, "korvane_http_header_bytes_pending");
  EXPECT_GT(held, kBound / 2);
  EXPECT_LE(held, kBound);
  const long shed = metric(port, "korvane_http_header_sheds_total");
  EXPECT_GE(shed, static_cast<long>(kOldest));

  const Exchange fresh = kv::test::exchange(port, kHealth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(fresh.response()) << fresh.describe();
  EXPECT_EQ(fresh.response()->status, 200);

  clients.clear();
  long heldAfter = -1;
  for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
    heldAfter = metric(port, "korvane_http_header_bytes_pending");
    if (heldAfter == 0) break;
  }
  EXPECT_EQ(heldAfter, 0);
  EXPECT_TRUE(service.alive());
  std::printf("resilience: header-budget: MAX_PENDING_HEADER_BYTES %ld, %zu clients of 600 KiB unfinished headers: "
              "%ld bytes held, %ld shed, %zu/%zu oldest closed, %zu/%zu newest open, /health %d, %ld held after\n",
              kBound, kClients, held, shed, oldestClosed, kOldest, newestOpen, kNewest, fresh.response()->status,
              heldAfter);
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

// One /health and one /collections (key lookup, touch and listing on the database), each on a
// connection of its own, as a client that knows nothing of the slow ones would send them.
void askOnce(int port, const std::string& key, Latencies& into) {
  const std::string requests[] = {
      kHealth + "Connection: close\r\n\r\n",
      "GET /collections HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + key + "\r\nConnection: close\r\n\r\n",
  };
  for (const auto& bytes : requests) {
    ExchangeOptions options;
    options.deadline = 20s;
    const Exchange ex = kv::test::exchange(port, bytes, options);
    into.each.push_back(ex.elapsed);
    const auto r = ex.response();
    if (r && r->status == 200) ++into.answered;
  }
}

// The figure of the connection cap at scale: a service whose own descriptor limit is 1,024 (its
// MAX_CONNECTIONS the default derived from it), 2,000 connections that send nothing or one header
// byte every 2 s, each opened again whenever the service closes it. Other clients meanwhile get
// their answers, from memory and from the database, and the service's memory stays bounded.
TEST(ConnectionBounds, TwoThousandSlowClientsLeaveOthersTheirAnswers) {
  constexpr std::size_t kSlow = 2000, kServiceDescriptors = 1024;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kSlow + 256) GTEST_SKIP() << "the test needs " << kSlow + 256 << " descriptors of its own";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, kSlow + 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  const auto seconds = std::getenv("KV_RESILIENCE_LONG") ? 60s : 15s;

  TestDatabase db(3);
  WatchedService service(withSmallQuarantine(Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()},
                                                 {"EMBEDDING_DIM", "3"}}),
                         kServiceDescriptors);
  const int port = service.port();
  const std::string key = issueKey(port, kAdminKey, {"u"}).text;
  Latencies before, during;
  for (int i = 0; i < 20; ++i) askOnce(port, key, before);
  const ProcessFigures rest = service.figures();

  SlowClients slow(port, kSlow, 2s);
  const auto end = Clock::now() + seconds;
  ProcessFigures most = rest;
  std::size_t clientsOpen = 0;
  while (Clock::now() < end) {
    askOnce(port, key, during);
    const ProcessFigures now = service.figures();
    most.openFds = std::max(most.openFds, now.openFds);
    most.rssKiB = std::max(most.rssKiB, now.rssKiB);
    clientsOpen = std::max(clientsOpen, slow.open());
    std::this_thread::sleep_for(100ms);  // a client's pace, not a wait for anything
  }
  const SlowClients::Figures pressure = slow.stop();
  const long openAtTheEnd = openConnections(port);

  std::printf("resilience: slow-clients: descriptor limit %zu, %zu connections sending nothing or a header byte every 2 s "
              "for %lld s (%zu opened, %zu closed by the service, %zu bytes; up to %zu open on the clients' side): "
              "%zu/%zu other requests answered, p50 %lld ms, p99 %lld ms, slowest %lld ms (before: p50 %lld ms, slowest "
              "%lld ms); service %zu fds at most, resident %.1f MiB at rest, %.1f MiB at most; %ld connections open after\n",
              kServiceDescriptors, kSlow, static_cast<long long>(seconds.count()), pressure.opened,
              pressure.closedByService, pressure.bytesSent, clientsOpen, during.answered, during.each.size(),
              static_cast<long long>(during.percentile(0.5).count()), static_cast<long long>(during.percentile(0.99).count()),
              static_cast<long long>(during.percentile(1).count()), static_cast<long long>(before.percentile(0.5).count()),
              static_cast<long long>(before.percentile(1).count()), most.openFds, static_cast<double>(rest.rssKiB) / 1024,
              static_cast<double>(most.rssKiB) / 1024, openAtTheEnd);
  EXPECT_EQ(before.answered, before.each.size());
  EXPECT_EQ(during.answered, during.each.size());
  EXPECT_GT(pressure.closedByService, kSlow - kServiceDescriptors);  // the cap made room
  EXPECT_LT(most.openFds, kServiceDescriptors);
  // Generous: a connection waiting for its header holds a few KiB, under the sanitizers some more.
  EXPECT_LT(most.rssKiB, rest.rssKiB + 128 * 1024) << describe(most) << " at most, from " << describe(rest);
  EXPECT_TRUE(service.alive());
}

}  // namespace
}  // namespace kv::test
