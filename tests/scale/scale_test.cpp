// The service in its scaled-out shape, with real servers on loopback: a primary and a hot standby
// made with pg_basebackup -R (one pair for the whole suite), PgBouncer in transaction pooling mode,
// and two instances on one database. Which server ran a read is seen in pg_stat_activity of each
// (the service's sessions carry application_name "korvane"). The standby is stopped by the last
// case only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "admin_client.hpp"
#include "json/codec.hpp"
#include "own_cluster.hpp"
#include "pgbouncer.hpp"
#include "watched_service.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kApplication = "korvane";
const std::string kId1 = "11111111-1111-4111-8111-111111111111";
const std::string kId2 = "22222222-2222-4222-8222-222222222222";

// The suite's one primary/standby pair.
class Replication : public ::testing::Environment {
 public:
  void SetUp() override {
    primary = std::make_unique<OwnCluster>();
    standby = OwnCluster::standbyOf(*primary);
  }
  void TearDown() override {
    standby.reset();
    primary.reset();
  }
  static inline std::unique_ptr<OwnCluster> primary;
  static inline std::unique_ptr<OwnCluster> standby;
};
[[maybe_unused]] ::testing::Environment* const kReplication = ::testing::AddGlobalTestEnvironment(new Replication);

std::string urlOf(int port, const std::string& database) {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/" + database +
         "?sslmode=disable&application_name=" + kApplication;
}

// Polls until the check holds; false at the deadline.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds deadline = 30s) {
  const auto end = Clock::now() + deadline;
  while (!check()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Scale : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Replication::primary->database(3);
    primaryUrl = urlOf(Replication::primary->port(), db->name());
    standbyUrl = urlOf(Replication::standby->port(), db->name());
    ASSERT_TRUE(caughtUp()) << "the standby did not replay the new database";
  }

  Env env(bool withStandby, Env extra = {}) const {
    Env e{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", primaryUrl}, {"EMBEDDING_DIM", "3"}};
    if (withStandby) e["DATABASE_READ_URL"] = standbyUrl;
    for (auto& [name, value] : extra) e[name] = std::move(value);
    return e;
  }

  // Whether the standby has replayed everything the primary has written so far.
  bool caughtUp() {
    const std::string target = queryOnce(Replication::primary->url(), "SELECT pg_current_wal_lsn()::text")[0][0].value();
    return eventually([&] {
      try {
        return queryOnce(standbyUrl, "SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {target})[0][0] == "t";
      } catch (const std::exception&) {
        return false;  // the database is not there yet
      }
    });
  }

  // "standby", "primary", "both" or "neither": where a statement on kb_doc_chunks started at or
  // after `since` (a timestamp of the servers' common clock). A search runs in a transaction of its
  // own, so its session shows the COMMIT last.
  std::string servedBy(const std::string& since) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = $1 "
        "AND pid <> pg_backend_pid() AND query_start >= $2::timestamptz "
        "AND (query LIKE '%kb_doc_chunks%' OR query = 'COMMIT')";
    const bool onStandby = queryOnce(standbyUrl, sql, {kApplication, since})[0][0] != "0";
    const bool onPrimary = queryOnce(primaryUrl, sql, {kApplication, since})[0][0] != "0";
    return onStandby ? (onPrimary ? "both" : "standby") : (onPrimary ? "primary" : "neither");
  }
  static std::string now() { return queryOnce(Replication::primary->url(), "SELECT clock_timestamp()::text")[0][0].value(); }

  static HttpResponse upsert(int port, const std::string& key, const std::string& id) {
    auto r = request(port, "POST", "/kb/upsert", {{"X-API-KEY", key}},
                     R"({"id":")" + id + R"(","collection":"notes","content":"text","embedding":[1,0,0]})");
    return r.value_or(HttpResponse{});
  }
  static HttpResponse search(int port, const std::string& key, const std::string& token = "") {
    std::map<std::string, std::string> headers{{"X-API-KEY", key}};
    if (!token.empty()) headers["X-Consistency-Token"] = token;
    auto r = request(port, "POST", "/kb/search", headers,
                     R"({"query":"q","query_embedding":[1,0,0],"collection":"notes","top_k":50})");
    return r.value_or(HttpResponse{});
  }
  // The ids of a search's results, or "status: body" when it was refused.
  static std::vector<std::string> ids(const HttpResponse& r) {
    if (r.status != 200) return {std::to_string(r.status) + ": " + r.body};
    const json::Value answer = json::parseValue(r.body).value();
    std::vector<std::string> out;
    for (const auto& item : answer.asObject().at("results").asArray()) {
      out.push_back(item.asObject().at("id").asString());
    }
    return out;
  }

  std::unique_ptr<TestDatabase> db;
  std::string primaryUrl;
  std::string standbyUrl;
};

using Ids = std::vector<std::string>;

TEST_F(Scale, ReadsRunOnTheStandbyAndWritesOnThePrimary) {
  ServiceProcess service(env(true));
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string key = issueKey(service.port(), kAdminKey, {"alice"}).text;

  const auto written = upsert(service.port(), key, kId1);
  ASSERT_EQ(written.status, 200) << written.body;
  const auto token = written.header("X-Consistency-Token");
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9A-F]{1,8}/[0-9A-F]{1,8}"))) << *token;
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "1");
  ASSERT_TRUE(caughtUp());

  std::string since = now();
  EXPECT_EQ(ids(search(service.port(), key)), Ids{kId1});
  EXPECT_EQ(servedBy(since), "standby");

  since = now();
  const auto listed = request(service.port(), "GET", "/collections", {{"X-API-KEY", key}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"items":[{"name":"notes","count":1}]})");
  EXPECT_FALSE(listed->header("X-Consistency-Token"));  // a read leaves no token
  EXPECT_EQ(servedBy(since), "standby");

  since = now();
  const auto got = request(service.port(), "POST", "/kb/get", {{"X-API-KEY", key}},
                           R"({"collection":"notes","ids":[")" + kId1 + R"("]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(servedBy(since), "standby");

  // The key was authenticated and touched on the primary.
  EXPECT_EQ(db->scalar("SELECT count(*) FROM api_keys WHERE last_used_at IS NOT NULL"), "1");

  // A delete is a write: on the primary, with a token.
  const auto deleted = request(service.port(), "POST", "/kb/delete", {{"X-API-KEY", key}},
                               R"({"collection":"notes","ids":[")" + kId1 + R"("]})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_TRUE(deleted->header("X-Consistency-Token"));
  EXPECT_EQ(db->scalar("SELECT count(*) FROM kb_doc_chunks"), "0");
}

TEST_F(Scale, WithoutAReadDatabaseNoTokenIsReadOrWritten) {
  ServiceProcess service(env(false));
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string key = issueKey(service.port(), kAdminKey, {"alice"}).text;
  const auto written = upsert(service.port(), key, kId1);
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_FALSE(written.header("X-Consistency-Token"));
  EXPECT_EQ(ids(search(service.port(), key, "not a token")), Ids{kId1});
}

TEST_F(Scale, ATokenReadSeesItsWriteWhileReplayIsPaused) {
  ServiceProcess service(env(true));
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string key = issueKey(service.port(), kAdminKey, {"alice"}).text;
  ASSERT_EQ(upsert(service.port(), key, kId1).status, 200);
  ASSERT_TRUE(caughtUp());

  queryOnce(standbyUrl, "SELECT pg_wal_replay_pause()");
  struct Resume {
    std::string url;
    ~Resume() { queryOnce(url, "SELECT pg_wal_replay_resume()"); }
  } resume{standbyUrl};
  ASSERT_TRUE(eventually([&] { return queryOnce(standbyUrl, "SELECT pg_get_wal_replay_pause_state()")[0][0] == "paused"; }));

  const auto written = upsert(service.port(), key, kId2);
  ASSERT_EQ(written.status, 200) << written.body;
  const std::string token = written.header("X-Consistency-Token").value_or("");

  std::string since = now();
  EXPECT_EQ(ids(search(service.port(), key)), Ids{kId1}) << "without the token the standby answers, as it is";
  EXPECT_EQ(servedBy(since), "standby");

  since = now();
  EXPECT_EQ(ids(search(service.port(), key, token)), (Ids{kId1, kId2})) << "the primary answers after the wait";
  EXPECT_EQ(servedBy(since), "primary");

  const auto malformed = search(service.port(), key, "16/B374D848/0");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, R"({"error":"invalid X-Consistency-Token","code":"invalid_request"})");

  queryOnce(standbyUrl, "SELECT pg_wal_replay_resume()");
  ASSERT_TRUE(eventually([&] {
    return queryOnce(standbyUrl, "SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {token})[0][0] == "t";
  }));
  since = now();
  EXPECT_EQ(ids(search(service.port(), key, token)), (Ids{kId1, kId2}));
  EXPECT_EQ(servedBy(since), "standby");
}

TEST_F(Scale, TwoInstancesShareOneDatabase) {
  // Started together, against a database without the key table yet.
  ServiceProcess one(env(false));
  ServiceProcess two(env(false));
  ASSERT_TRUE(one.waitReady()) << one.log();
  ASSERT_TRUE(two.waitReady()) << two.log();
  const std::string key = issueKey(one.port(), kAdminKey, {"alice"}).text;
  ASSERT_EQ(upsert(one.port(), key, kId1).status, 200);
  EXPECT_EQ(ids(search(two.port(), key)), Ids{kId1});
  ASSERT_EQ(upsert(two.port(), key, kId2).status, 200);
  EXPECT_EQ(ids(search(one.port(), key)), (Ids{kId1, kId2}));
}

// Many service connections share few server connections, each handed out per transaction, so
// nothing may depend on a session: with prepared statements on, a statement prepared through one
// server connection is missing on the next.
TEST_F(Scale, ConcurrentRequestsThroughPgBouncerInTransactionMode) {
  const PgBouncer bouncer(Replication::primary->url());
  ServiceProcess service(env(false, {{"DATABASE_URL", bouncer.url(db->name())}, {"DATABASE_PREPARED_STATEMENTS", "off"}}));
  ASSERT_TRUE(service.waitReady()) << service.log();
  const std::string key = issueKey(service.port(), kAdminKey, {"alice"}).text;
  ASSERT_EQ(upsert(service.port(), key, kId1).status, 200);

  constexpr int kClients = 8;
  constexpr int kRounds = 25;
  std::atomic<int> refused{0};
  std::string firstRefusal;
  std::mutex mutex;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto w = upsert(service.port(), key, kId2);
        const auto s = search(service.port(), key);
        for (const auto* r : {&w, &s}) {
          if (r->status == 200) continue;
          if (refused++ == 0) {
            const std::lock_guard lock(mutex);
            firstRefusal = std::to_string(r->status) + " " + r->body;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 0) << firstRefusal;
  std::printf("scale: %d requests through PgBouncer (transaction mode), %d refused\n", 2 * kClients * kRounds,
              refused.load());
}

// Last: stops the standby. Readers keep searching while it is down and after it is back.
TEST_F(Scale, StandbyStoppedMidLoadCostsNoRead) {
  WatchedService service(env(true, {{"DATABASE_READ_URL", standbyUrl + "&connect_timeout=2"}}));
  const std::string key = issueKey(service.port(), kAdminKey, {"alice"}).text;
  ASSERT_EQ(upsert(service.port(), key, kId1).status, 200);
  ASSERT_TRUE(caughtUp());

  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> failed{0};
  std::string firstFailure;
  std::mutex mutex;
  std::vector<std::thread> readers;
  for (int c = 0; c < kReaders; ++c) {
    readers.emplace_back([&] {
      // Bounded by the test's deadlines below and by this count.
      for (int i = 0; i < 20000 && !stop; ++i) {
        const auto got = ids(search(service.port(), key));
        ++reads;
        if (got == Ids{kId1}) continue;
        if (failed++ == 0) {
          const std::lock_guard lock(mutex);
          firstFailure = got.empty() ? "no results" : got.front();
        }
      }
    });
  }
  // Load on the standby first; then, once the service has noticed it gone, on the primary alone.
  const auto readsReach = [&](int n) { return eventually([&] { return reads >= n; }); };
  EXPECT_TRUE(readsReach(50)) << "no reads before the standby stopped";
  Replication::standby->stop();
  EXPECT_TRUE(eventually([&] { return service.log().find("read database unreachable") != std::string::npos; }))
      << "the service never noticed the standby gone";
  EXPECT_TRUE(readsReach(reads + 50)) << "no reads while the standby was down";
  const int readsWhileDown = reads;
  Replication::standby->start();
  const auto back = Clock::now();
  const std::string since = now();
  const bool readsReturned = eventually([&] {
    const std::string where = servedBy(since);
    return where == "standby" || where == "both";
  });
  const auto returnedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_TRUE(readsReturned) << "no read reached the standby after its return";
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  const std::string log = service.log();
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  std::string outage;  // the service's lines about the read database
  for (std::size_t at = log.find(" read database "); at != std::string::npos; at = log.find(" read database ", at + 1)) {
    outage += log.substr(at, log.find('\n', at) - at) + "\n";
  }
  EXPECT_EQ(count("read database unreachable, reading from the primary: "), 1u) << outage;
  EXPECT_EQ(count("read database reachable again"), 1u) << outage;
  std::printf("scale: %d reads, %d failed, %d by the time the standby came back; reads on the standby again %lld ms "
              "after its return\n",
              reads.load(), failed.load(), readsWhileDown, static_cast<long long>(returnedAfter.count()));
}

}  // namespace
}  // namespace kv::test
