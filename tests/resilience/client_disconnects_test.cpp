// Client disconnects: 1000 connections broken off at random points (in the header, in the body,
// while the service waits for the embedding service, while its search statement waits in the
// database), half with a reset and half with an orderly close. Afterwards the service's open
// descriptors, its sessions in pg_stat_activity and its resident memory must be back at the
// baseline taken after a warm-up round of the same aborts (memory within 5 %).
//
// KV_RESILIENCE_LONG=1 breaks off 5000 connections instead of 1000.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "admin_client.hpp"
#include "service_fixture.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kApplication = "kv_resilience_aborts";
// Requests held at once in the embedding call or the statement; also the pool's size, so that a
// batch fills the pool and every measurement finds it at its maximum.
constexpr int kBatch = 8;

// Holds an exclusive lock on the chunk table from a session of the test's own, so that every
// search statement waits in the database until the lock is released.
class TableLock {
 public:
  explicit TableLock(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    PQclear(PQexec(conn_, "BEGIN"));
    PGresult* r = PQexec(conn_, "LOCK TABLE kb_doc_chunks IN ACCESS EXCLUSIVE MODE");
    const bool locked = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!locked) {
      const std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("cannot lock the chunk table: " + message);
    }
  }
  ~TableLock() {
    PQclear(PQexec(conn_, "COMMIT"));
    PQfinish(conn_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  PGconn* conn_;
};

class Aborts : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The test's one key may hold kBatch connections at once: all of the pool but the one kept
    // for requests without a key.
    service = std::make_unique<WatchedService>(withSmallQuarantine(serviceEnv(
        kAdminKey, {{"DATABASE_URL", db->withParams(std::string("application_name=") + kApplication +
                                                    "&pool_max_conns=" + std::to_string(kBatch + 1))},
                    {"KEY_POOL_SHARE", "100"}})));
    key = issueKey(service->port(), kAdminKey, {"u"}).text;
    // The embedding service answers only after the test is over.
    StubBehaviour slow;
    slow.delayMs = 600'000;
    stub->behave(slow);
  }

  std::string search(bool withVector) const {
    const std::string body = withVector ? R"({"query":"q","collection":"c","query_embedding":[1,0,0]})"
                                        : R"({"query":"q","collection":"c"})";
    return httpRequest("POST", "/kb/search", {{"X-API-KEY", key}}, body);
  }
  std::string upsert(bool withVector) const {
    const std::string body = std::string(R"({"id":"ffffffff-0000-4000-8000-000000000001","content":"t")") +
                             (withVector ? R"(,"embedding":[1,0,0]})" : "}");
    return httpRequest("POST", "/kb/upsert", {{"X-API-KEY", key}}, body);
  }

  int sessions(const std::string& condition = "") {
    return std::stoi(db->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1" + condition,
                                {std::string(kApplication)}));
  }
  int waitingStatements() { return sessions(" AND wait_event_type = 'Lock' AND query LIKE '%FROM kb_doc_chunks%'"); }

  // Polls until the condition holds; false at the deadline.
  template <class Condition>
  static bool pollFor(Condition condition, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!condition()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Sends a random prefix of a request and breaks the connection off.
  void abortPart(std::mt19937& rng, bool inBody) {
    const std::string bytes = rng() % 2 ? search(true) : upsert(true);
    const std::size_t headEnd = bytes.find("\r\n\r\n") + 4;
    const std::size_t from = inBody ? headEnd : 1;
    const std::size_t to = inBody ? bytes.size() - 1 : headEnd - 1;
    OpenConnection c(service->port());
    c.send(std::string_view(bytes).substr(0, from + rng() % (to - from + 1)));
    c.abort(rng() % 2);
  }

  // Sends a batch of whole requests, waits until all of them are held at the point, then breaks
  // them off. Gives false when they did not get there.
  template <class Arrived>
  bool abortHeld(std::mt19937& rng, const std::vector<std::string>& requests, Arrived arrived) {
    std::vector<std::unique_ptr<OpenConnection>> open;
    for (const auto& r : requests) {
      open.push_back(std::make_unique<OpenConnection>(service->port()));
      open.back()->send(r);
    }
    const bool held = pollFor(arrived, 10s);
    for (auto& c : open) c->abort(rng() % 2);
    return held;
  }

  // One round of aborts of each kind; counts what it did.
  void round(std::mt19937& rng, int perKind, std::map<std::string, int>& done) {
    for (int i = 0; i < perKind; ++i) {
      abortPart(rng, false);
      abortPart(rng, true);
    }
    done["mid-header"] += perKind;
    done["mid-body"] += perKind;
    for (int i = 0; i < perKind; i += kBatch) {
      const int n = std::min(kBatch, perKind - i);
      std::vector<std::string> batch;
      for (int j = 0; j < n; ++j) batch.push_back(j % 2 ? search(false) : upsert(false));
      const std::size_t before = stub->requests().size();
      ASSERT_TRUE(abortHeld(rng, batch, [&] { return stub->requests().size() >= before + n; }))
          << "the requests did not reach the embedding service";
      done["in the embedding call"] += n;
    }
    const TableLock lock(db->url());
    for (int i = 0; i < perKind; i += kBatch) {
      const int n = std::min(kBatch, perKind - i);
      ASSERT_TRUE(abortHeld(rng, std::vector<std::string>(n, search(true)), [&] { return waitingStatements() >= n; }))
          << "the searches did not reach the database";
      ASSERT_TRUE(pollFor([&] { return waitingStatements() == 0; }, 5s))
          << "statements of abandoned searches still wait in the database";
      done["in the search statement"] += n;
    }
  }

  // Runs a batch of searches that wait in the database together and then complete, so that the
  // pool holds its maximum of sessions when the figures are read.
  void fillPool() {
    std::vector<Exchange> answers(kBatch);
    std::vector<std::thread> clients;
    {
      const TableLock lock(db->url());
      for (int i = 0; i < kBatch; ++i) {
        clients.emplace_back([&, i] { answers[i] = exchange(service->port(), search(true), {.deadline = 30s}); });
      }
      EXPECT_TRUE(pollFor([&] { return waitingStatements() >= kBatch; }, 10s));
    }
    for (auto& c : clients) c.join();
    for (const auto& a : answers) {
      const auto r = a.response();
      EXPECT_TRUE(r && r->status == 200) << a.describe();
    }
  }

  std::unique_ptr<WatchedService> service;
  std::string key;
};

TEST_F(Aborts, DescriptorsSessionsAndMemoryReturnToBaseline) {
  std::mt19937 rng(4242);
  const int perKind = std::getenv("KV_RESILIENCE_LONG") ? 1250 : 250;
  std::map<std::string, int> warm, done;
  round(rng, perKind, warm);
  ASSERT_FALSE(HasFatalFailure());
  fillPool();
  const ProcessFigures baseline = service->figures();
  const int baselineSessions = sessions();

  round(rng, perKind, done);
  ASSERT_FALSE(HasFatalFailure());
  fillPool();
  ProcessFigures now = service->figures();
  int nowSessions = sessions();
  const bool settled = pollFor(
      [&] {
        now = service->figures();
        nowSessions = sessions();
        return now.openFds <= baseline.openFds && nowSessions <= baselineSessions &&
               now.rssKiB <= baseline.rssKiB + baseline.rssKiB / 20;
      },
      5s);
  EXPECT_TRUE(settled) << "baseline " << describe(baseline) << ", " << baselineSessions << " sessions; after the aborts "
                       << describe(now) << ", " << nowSessions << " sessions";
  EXPECT_TRUE(service->alive());

  int total = 0;
  std::string kinds;
  for (const auto& [kind, n] : done) {
    total += n;
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
  }
  std::printf("resilience: client-disconnects: %d aborts (%s); fds %zu -> %zu, pg sessions %d -> %d, RSS %.1f -> %.1f MiB "
              "(%+.1f %%)\n",
              total, kinds.c_str(), baseline.openFds, now.openFds, baselineSessions, nowSessions,
              static_cast<double>(baseline.rssKiB) / 1024, static_cast<double>(now.rssKiB) / 1024,
              100.0 * (static_cast<double>(now.rssKiB) / static_cast<double>(baseline.rssKiB) - 1));
}

}  // namespace
}  // namespace kv::test
