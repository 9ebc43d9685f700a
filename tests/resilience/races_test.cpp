// Races: a key revoked while requests on it are in flight (no request may be admitted once the
// revocation has been answered, with either key store); 64 concurrent upserts to distinct ids
// beside 64 to one id (every distinct row stored; the shared row equal to exactly one of the
// writes, with exactly one of them reported as the insert); and start-up, whose first statements
// run while every thread of the service is already up.
//
// KV_RESILIENCE_LONG=1 starts the service 600 times instead of 150.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>

#include "admin_client.hpp"
#include "json/codec.hpp"
#include "test_database.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRacers = 8;
constexpr int kAfterRevocation = 25;  // requests each racer sends once the revocation has answered

struct Attempt {
  Clock::time_point sent;
  Exchange exchange;
};

// Hammers an authenticated route with the key until each racer has sent kAfterRevocation requests
// after `revoked` was set; gives every attempt.
class Racers {
 public:
  Racers(int port, std::string key) : port_(port), key_(std::move(key)) {
    for (int i = 0; i < kRacers; ++i) threads_.emplace_back([this] { race(); });
  }
  ~Racers() { join(); }

  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t admitted() const { return admitted_; }
  void revokedAt(Clock::time_point t) {
    const std::lock_guard lock(mutex_);
    revoked_ = t;
  }
  std::vector<Attempt> attempts() {
    join();
    return attempts_;
  }
  std::optional<Clock::time_point> revoked() {
    const std::lock_guard lock(mutex_);
    return revoked_;
  }

 private:
  void race() {
    std::vector<Attempt> mine;
    int after = 0;
    const auto end = Clock::now() + 120s;  // a bound in case the revocation never comes
    while (after < kAfterRevocation && Clock::now() < end) {
      Attempt a{Clock::now(), {}};
      if (const auto r = revoked(); r && a.sent > *r) ++after;
      a.exchange = exchange(port_, httpRequest("GET", "/db/query", {{"X-API-KEY", key_}}), {.deadline = 10s});
      if (const auto resp = a.exchange.response(); resp && resp->status == 501) ++admitted_;
      mine.push_back(std::move(a));
    }
    const std::lock_guard lock(mutex_);
    for (auto& a : mine) attempts_.push_back(std::move(a));
  }

  int port_;
  std::string key_;
  std::atomic<std::size_t> admitted_{0};
  std::mutex mutex_;
  std::optional<Clock::time_point> revoked_;
  std::vector<Attempt> attempts_;
  std::vector<std::thread> threads_;
};

TEST(Races, NoRequestAdmittedAfterTheRevocationAnswered) {
  TestDatabase db(3);
  struct Store {
    std::string name;
    Env env;
  } stores[] = {
      {"memory store", Env{{"ADMIN_API_KEY", kAdminKey}}},
      {"postgres store", Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}}},
  };
  std::string figures;
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    WatchedService service(store.env);
    const IssuedKey key = issueKey(service.port(), kAdminKey, {"u"});
    Racers racers(service.port(), key.text);
    const auto warm = Clock::now() + 60s;
    while (racers.admitted() < 200 && Clock::now() < warm) std::this_thread::sleep_for(5ms);
    ASSERT_GE(racers.admitted(), 200u) << "the key was not admitted before the revocation: " << service.log();

    const auto revoke = revokeKey(service.port(), kAdminKey, key.id);
    racers.revokedAt(Clock::now());
    ASSERT_TRUE(revoke && revoke->status == 200) << (revoke ? revoke->raw : "no answer");
    const auto attempts = racers.attempts();
    const auto revoked = *racers.revoked();

    std::size_t before = 0, after = 0, admittedAfter = 0;
    for (const auto& a : attempts) {
      const auto r = a.exchange.response();
      ASSERT_TRUE(r) << a.exchange.describe();
      const bool refused = r->status == 401 && r->body == R"({"error":"invalid api key","code":"unauthorized"})";
      EXPECT_TRUE(r->status == 501 || refused) << r->raw;
      if (a.sent <= revoked) {
        ++before;
      } else {
        ++after;
        if (!refused) {
          ++admittedAfter;
          ADD_FAILURE() << "sent " << std::chrono::duration<double, std::milli>(a.sent - revoked).count()
                        << " ms after the revocation answered, answered " << r->raw;
        }
      }
    }
    figures += "; " + store.name + ": " + std::to_string(before) + " requests before, " + std::to_string(after) + " after, " +
               std::to_string(admittedAfter) + " admitted after";
  }
  std::printf("resilience: revocation race: %d racers%s\n", kRacers, figures.c_str());
}

TEST(Races, ConcurrentUpsertsKeepEveryRowAndOneWholeWrite) {
  TestDatabase db(3);
  WatchedService service(Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}, {"EMBEDDING_DIM", "3"}});
  const IssuedKey key = issueKey(service.port(), kAdminKey, {"u"});
  constexpr int kEach = 64;
  const std::string shared = "99999999-0000-4000-8000-000000000000";
  const auto distinct = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "88888888-0000-4000-8000-%012d", i);
    return std::string(buf);
  };
  // Write i carries i in its content, vector and metadata, so that a mixed row shows.
  const auto body = [](const std::string& id, int i) {
    const std::string n = std::to_string(i);
    return R"({"id":")" + id + R"(","collection":"race","content":"write )" + n + R"(","embedding":[1,)" + n +
           R"(,0],"metadata":{"writer":)" + n + "}}";
  };
  std::vector<Exchange> answers(2 * kEach);
  std::latch start(2 * kEach);
  std::vector<std::thread> writers;
  for (int i = 0; i < 2 * kEach; ++i) {
    writers.emplace_back([&, i] {
      const std::string bytes =
          httpRequest("POST", "/kb/upsert", {{"X-API-KEY", key.text}}, body(i < kEach ? distinct(i) : shared, i));
      start.arrive_and_wait();
      answers[i] = exchange(service.port(), bytes, {.deadline = 30s});
    });
  }
  for (auto& w : writers) w.join();

  int inserts = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    const auto r = answers[i].response();
    ASSERT_TRUE(r && r->status == 200) << answers[i].describe();
    if (i >= kEach && json::parseValue(r->body)->asObject().at("updated") == json::Value(false)) ++inserts;
  }
  EXPECT_EQ(inserts, 1) << "exactly one of the writes to one id is its insert";

  const auto rows = db.query("SELECT id::text, content, embedding::text, metadata->>'writer' FROM kb_doc_chunks ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEach + 1));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(rows[i][0], distinct(i));
    EXPECT_EQ(rows[i][1], "write " + std::to_string(i));
  }
  const auto& row = rows[kEach];
  ASSERT_EQ(row[0], shared);
  const std::string writer = row[3].value_or("?");
  EXPECT_EQ(row[1], "write " + writer);
  EXPECT_EQ(row[2], "[1," + writer + ",0]");
  EXPECT_GE(std::stoi(writer), kEach) << "the shared row holds a write to another id";
  std::printf("resilience: upsert race: %d distinct ids all stored; %d writes to one id: %d insert, %d updates, the row is "
              "write %s whole\n",
              kEach, kEach, inserts, kEach - inserts, writer.c_str());
}

// The pool's first statements (ping, schema) ran on the bare multi-threaded io_context instead of
// a strand; about one start in a hundred then died of a race inside Asio. Every start must come up
// with nothing reported by the sanitizers.
TEST(Races, StartUpAgainstTheDatabaseComesUpCleanEveryTime) {
  TestDatabase db(3);
  createKeyTable(db.url());
  const int starts = std::getenv("KV_RESILIENCE_LONG") ? 600 : 150;
  constexpr int kAtOnce = 15;
  int clean = 0;
  for (int done = 0; done < starts; done += kAtOnce) {
    std::vector<std::unique_ptr<ServiceProcess>> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      batch.push_back(std::make_unique<ServiceProcess>(Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}}));
    }
    for (auto& s : batch) {
      const bool ready = s->waitReady();
      const std::string log = s->log();
      EXPECT_TRUE(ready && log.find("runtime error") == std::string::npos && log.find("ERROR: AddressSanitizer") == std::string::npos)
          << log;
      clean += ready;
    }
  }
  std::printf("resilience: start-up race: %d of %d starts against the database came up clean\n", clean, starts);
}

// Services started at the same moment on a database without api_keys race in its CREATE TABLE IF
// NOT EXISTS; the losers used to end with status 1 on a unique violation in the catalog.
TEST(Races, ServicesStartingTogetherOnAFreshDatabaseAllComeUp) {
  TestDatabase db(3);
  constexpr int kRounds = 10;
  constexpr int kAtOnce = 6;
  int up = 0;
  for (int round = 0; round < kRounds; ++round) {
    db.exec("DROP TABLE IF EXISTS api_keys");
    std::vector<std::unique_ptr<ServiceProcess>> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      batch.push_back(std::make_unique<ServiceProcess>(Env{{"ADMIN_API_KEY", kAdminKey}, {"DATABASE_URL", db.url()}}));
    }
    for (auto& s : batch) {
      const bool ready = s->waitReady();
      EXPECT_TRUE(ready) << s->log();
      up += ready;
    }
  }
  std::printf("resilience: fresh-database start-up race: %d of %d services came up\n", up, kRounds * kAtOnce);
}

}  // namespace
}  // namespace kv::test
