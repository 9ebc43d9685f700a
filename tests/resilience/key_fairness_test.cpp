// One key cannot starve the others: key A floods the service with 200 concurrent searches over a
// table large enough that each one takes a pooled connection for a while, while key B searches
// and upserts at 20 requests a second. B gets no 5xx and its p99 stays within three times its p99
// alone, first with no limit configured (the pool's fair share alone), then with A's
// max_concurrency set, when A is answered 429 with Retry-After (and waits as told). Also: an admin listing is
// answered while a key's searches pile up behind a locked table, and a key's limits refuse
// before the body is read and give their place back however a request ends.
// KV_RESILIENCE_LONG=1 adds, for the figures, a flood with KEY_POOL_SHARE=100 (no share).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "admin_client.hpp"
#include "json/codec.hpp"
#include "latencies.hpp"
#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 3000;            // A's rows: a search scans them all
constexpr int kFlood = 200;            // A's searches under way at once
constexpr int kVictimRequests = 100;   // B's, at 20 a second

std::string searchOf(const IssuedKey& key, const std::string& collection) {
  return httpRequest("POST", "/kb/search", {{"X-API-KEY", key.text}},
                     R"({"query":"q","collection":")" + collection + R"(","top_k":10,"query_embedding":[0.3,-0.2,0.9]})");
}

std::string upsertOf(const IssuedKey& key, int i) {
  char id[37];
  std::snprintf(id, sizeof id, "bbbbbbbb-0000-4000-8000-%012d", i % 50);
  return httpRequest("POST", "/kb/upsert", {{"X-API-KEY", key.text}},
                     std::string(R"({"id":")") + id + R"(","collection":"mine","content":"victim row","embedding":[1,0,0]})");
}

class KeyFairness : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<TestDatabase>(3);
    service = startService("50");
    flooder = issueKey(service->port(), kAdminKey, {"a"});
    victim = issueKey(service->port(), kAdminKey, {"b"});
    db->exec("INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding) "
             "SELECT gen_random_uuid(), gen_random_uuid(), 0, 'big', 'row ' || i, "
             "jsonb_build_object('collection', 'big', 'permissions', jsonb_build_object('users', jsonb_build_array('a'))), "
             "('[' || sin(i) || ',' || cos(i) || ',' || sin(2 * i) || ']')::vector "
             "FROM generate_series(1, " + std::to_string(kRows) + ") AS i");
    auto first = exchange(service->port(), upsertOf(victim, 0)).response();
    ASSERT_TRUE(first && first->status == 200);
  }

  // The service on the fixture's database with a pool of 4 and that share of it for one key.
  std::unique_ptr<WatchedService> startService(const std::string& keyPoolShare) {
    return std::make_unique<WatchedService>(Env{{"ADMIN_API_KEY", kAdminKey},
                                                {"DATABASE_URL", db->withParams("pool_max_conns=4")},
                                                {"DATABASE_POOL_WAIT", "5"},
                                                {"EMBEDDING_DIM", "3"},
                                                {"KEY_POOL_SHARE", keyPoolShare}});
  }

  // B's requests at 20 a second, alternating a search and an upsert: their latencies, and how
  // many were answered 5xx or not at all.
  struct VictimRun {
    Latencies latencies;
    int failed = 0;
  };
  VictimRun victimRun() {
    VictimRun run;
    auto next = Clock::now();
    for (int i = 0; i < kVictimRequests; ++i) {
      std::this_thread::sleep_until(next);
      next += 50ms;
      const auto started = Clock::now();
      const auto r = exchange(service->port(), i % 2 == 0 ? searchOf(victim, "mine") : upsertOf(victim, i)).response();
      run.latencies.each.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
      if (!r || r->status >= 500) ++run.failed;
    }
    return run;
  }

  // Runs fn while A keeps kFlood searches under way; counts A's answers by status class.
  struct Flood {
    std::atomic<int> ok{0}, limited{0}, failed{0};
    std::atomic<bool> retryAfterMissing{false};
  };
  template <class F>
  void whileFlooding(Flood& flood, F&& fn) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::string search = searchOf(flooder, "big");
    for (int t = 0; t < kFlood; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t));
        std::uniform_int_distribution<int> spread(0, 500);
        auto jitter = [&spread](std::mt19937& r) { return std::chrono::milliseconds(spread(r)); };
        while (!stop) {
          const auto r = exchange(service->port(), search, {.deadline = 30s}).response();
          if (r && r->status == 200) {
            ++flood.ok;
          } else if (r && r->status == 429) {
            ++flood.limited;
            const int retryAfter = r->header("Retry-After") ? std::stoi(*r->header("Retry-After")) : 0;
            if (retryAfter < 1) flood.retryAfterMissing = true;
            // As a client does, with some jitter; one that does not still costs a key lookup per
            // request, which runs outside the keys' shares.
            std::this_thread::sleep_for(std::chrono::seconds(std::max(retryAfter, 1)) + jitter(random));
          } else {
            ++flood.failed;
          }
        }
      });
    }
    std::this_thread::sleep_for(1s);  // the flood at full height
    fn();
    stop = true;
    for (auto& t : threads) t.join();
  }

  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<WatchedService> service;
  IssuedKey flooder, victim;
};

// A floor for the p99 bound: on a machine shared with other builds one scheduling delay of a few
// milliseconds is within the noise, not a sign of starvation (which costs hundreds).
constexpr auto kNoise = 20ms;

TEST_F(KeyFairness, AFloodingKeyLeavesTheOthersTheirShare) {
  auto alone = victimRun();
  ASSERT_EQ(alone.failed, 0);
  const auto aloneP99 = alone.latencies.percentile(0.99);

  // For the figures only (KV_RESILIENCE_LONG=1, bench/README.md): one key may take all of the
  // pool but its reserved connection. It asserts nothing, and costs a serial quarter of the case.
  VictimRun whole;
  Flood wholeFlood;
  if (std::getenv("KV_RESILIENCE_LONG")) {
    auto fair = std::move(service);
    service = startService("100");
    whileFlooding(wholeFlood, [&] { whole = victimRun(); });
    service = std::move(fair);
  }

  VictimRun shared;
  Flood unlimited;
  whileFlooding(unlimited, [&] { shared = victimRun(); });
  EXPECT_EQ(shared.failed, 0);
  EXPECT_LE(shared.latencies.percentile(0.99), 3 * aloneP99 + kNoise);
  EXPECT_GT(unlimited.ok, 0);
  EXPECT_EQ(unlimited.limited, 0);

  auto patched = request(service->port(), "PATCH", "/admin/api-keys/" + flooder.id, {{"X-ADMIN-API-KEY", kAdminKey}},
                         R"({"max_concurrency":10})");
  ASSERT_TRUE(patched && patched->status == 200);
  VictimRun limitedRun;
  Flood limited;
  whileFlooding(limited, [&] { limitedRun = victimRun(); });
  EXPECT_EQ(limitedRun.failed, 0);
  EXPECT_LE(limitedRun.latencies.percentile(0.99), 3 * aloneP99 + kNoise);
  EXPECT_GT(limited.limited, 0);
  EXPECT_GT(limited.ok, 0);
  EXPECT_FALSE(limited.retryAfterMissing);

  std::printf("resilience: key-fairness: pool of 4, key A %d searches under way over %d rows, key B %d requests at 20/s: "
              "B p50/p99 alone %lld/%lld ms; under the flood with KEY_POOL_SHARE 100 %lld/%lld ms, %d B failures "
              "(A: %d answered, %d failed); with the default share of 50 %% %lld/%lld ms, %d B failures (A: %d answered, %d failed); with A's "
              "max_concurrency 10 %lld/%lld ms, %d B failures (A: %d answered, %d refused 429)\n",
              kFlood, kRows, kVictimRequests, static_cast<long long>(alone.latencies.percentile(0.5).count()),
              static_cast<long long>(aloneP99.count()), static_cast<long long>(whole.latencies.percentile(0.5).count()),
              static_cast<long long>(whole.latencies.percentile(0.99).count()), whole.failed, wholeFlood.ok.load(), wholeFlood.failed.load(),
              static_cast<long long>(shared.latencies.percentile(0.5).count()),
              static_cast<long long>(shared.latencies.percentile(0.99).count()), shared.failed, unlimited.ok.load(), unlimited.failed.load(),
              static_cast<long long>(limitedRun.latencies.percentile(0.5).count()),
              static_cast<long long>(limitedRun.latencies.percentile(0.99).count()), limitedRun.failed, limited.ok.load(),
              limited.limited.load());
}

// Searches of one key wait behind a locked table, more of them than the pool has connections; an
// admin listing and another key's authentication still find the connection kept for them.
TEST_F(KeyFairness, AdminRoutesKeepAConnectionWhileAKeysSearchesPileUp) {
  std::thread lock([&] {
    db->exec("DO $$ BEGIN LOCK TABLE kb_doc_chunks IN ACCESS EXCLUSIVE MODE; PERFORM pg_sleep(4); END $$");
  });
  std::this_thread::sleep_for(300ms);
  std::vector<std::thread> searches;
  for (int i = 0; i < 40; ++i) {
    searches.emplace_back([&] { (void)exchange(service->port(), searchOf(flooder, "big"), {.deadline = 30s}); });
  }
  std::this_thread::sleep_for(500ms);
  const auto started = Clock::now();
  const auto listing = request(service->port(), "GET", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}});
  const auto took = Clock::now() - started;
  const auto other = exchange(service->port(), httpRequest("GET", "/db/query", {{"X-API-KEY", victim.text}})).response();
  lock.join();
  for (auto& t : searches) t.join();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200) << listing->body;
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 501);  // authenticated: the route's own answer
  std::printf("resilience: key-reserve: 40 searches of one key behind a locked table, pool of 4: admin listing %d in %lld ms\n",
              listing->status, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Over its limit a key is answered 429 with Retry-After before its body is read (a body that
// never comes); a request that ends in any way gives its place back; the settings' defaults hold
// for keys without their own.
TEST(KeyLimits, RefusedBeforeTheBodyAndCountedDownOnEveryWayOut) {
  TestDatabase db(3);
  WatchedService service(Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}, {"EMBEDDING_DIM", "3"},
                             {"KEY_MAX_CONCURRENCY", "1"}});
  const auto plain = issueKey(service.port(), kAdminKey, {"u"});
  auto issued = request(service.port(), "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}},
                        R"({"label":"r","permissions_users":["u"],"rate_limit":{"per_second":1,"burst":2},"max_concurrency":5})");
  ASSERT_TRUE(issued && issued->status == 200);
  const std::string rated = json::parseValue(issued->body)->asObject().at("api_key").asString();
  const std::string halfBody = "POST /kb/get HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nX-API-KEY: ";

  // The default of one at a time: a request waiting for its body holds the key's place.
  OpenConnection waiting(service.port());
  ASSERT_TRUE(waiting.send(halfBody + plain.text + "\r\n\r\n{\"ids\""));
  std::this_thread::sleep_for(300ms);
  auto refused = exchange(service.port(), halfBody + plain.text + "\r\n\r\n", {.deadline = 3s});
  ASSERT_TRUE(refused.response()) << refused.describe();
  EXPECT_EQ(refused.response()->status, 429);
  EXPECT_EQ(refused.response()->header("Retry-After"), "1");
  EXPECT_EQ(refused.response()->body, R"({"error":"too many requests under way for this key","code":"rate_limited"})");
  waiting.abort(true);  // the client goes away: its place comes back
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto r = exchange(service.port(), httpRequest("GET", "/db/query", {{"X-API-KEY", plain.text}})).response();
    admitted = r && r->status == 501;
  }
  EXPECT_TRUE(admitted);

  // Its own limits instead of the default: a burst of two, then one a second.
  std::vector<int> statuses;
  std::optional<std::string> retryAfter;
  for (int i = 0; i < 3; ++i) {
    const auto r = exchange(service.port(), httpRequest("GET", "/db/query", {{"X-API-KEY", rated}})).response();
    statuses.push_back(r ? r->status : 0);
    if (r && r->status == 429) retryAfter = r->header("Retry-After");
  }
  EXPECT_EQ(statuses, (std::vector<int>{501, 501, 429}));
  EXPECT_EQ(retryAfter, "1");
  const auto metrics = request(service.port(), "GET", "/metrics", {{"Authorization", std::string("Bearer ") + kAdminKey}});
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("korvane_rate_limited_total{limit=\"concurrency\"} 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("korvane_rate_limited_total{limit=\"rate\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::test
