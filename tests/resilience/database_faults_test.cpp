// Database faults under load: 16 clients mix upserts and searches while a cluster of the test's
// own is restarted (pg_ctl restart -m fast, then -m immediate), stopped for as long as 500
// requests take to fail, and the service's sessions are ended with pg_terminate_backend. Every request must get a documented answer (200 or the 500
// envelope of its route; never a dropped connection or a hang), nothing may hang more than 2 s
// past an outage, the first success must come within 5 s of the database's return, and every
// upsert answered 200 must be in the table afterwards. Both bounds allow in addition the longest
// request under the same load before the first fault, which is what a slow or loaded machine adds.
//
// KV_RESILIENCE_LONG=1 repeats the three faults five times instead of once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "admin_client.hpp"
#include "json/codec.hpp"
#include "own_cluster.hpp"
#include "watched_service.hpp"
#include "wire.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kApplication = "kv_resilience_load";
constexpr int kClients = 16;
constexpr int kMaxRequestsPerClient = 4000;
constexpr auto kRequestDeadline = 20s;
// Successes between two faults, so that each fault meets a pool in full use.
constexpr std::size_t kDwell = 1000;

struct Outcome {
  bool upsert = false;
  std::string id;  // of an upsert
  Clock::time_point start, end;
  Exchange exchange;
  int status = 0;       // 0: no whole answer
  std::string verdict;  // empty when the answer is one the route documents
};

// Whether an answer is one the route documents while its database comes and goes.
std::string judge(bool upsert, const HttpResponse& r) {
  if (r.status == 200) return "";
  const auto body = json::parseValue(r.body);
  if (r.status != 500 || !body || !body->isObject()) return "undocumented answer";
  const auto& fields = body->asObject();
  if (fields.size() != 2 || !fields.contains("error") || !fields.contains("code")) return "not the error envelope";
  const std::string code = fields.at("code").asString();
  const std::string message = fields.at("error").asString();
  if (code == "auth_failed") return message == "failed to authenticate api key" ? "" : "wrong auth_failed message";
  if (upsert && code == "upsert_failed") return message.starts_with("failed to upsert document: ") ? "" : "wrong message";
  if (!upsert && code == "search_failed") {
    return message.starts_with("failed to execute search: ") || message.starts_with("failed to read search results")
               ? ""
               : "wrong message";
  }
  return "undocumented code";
}

std::string uuidFor(int client, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "dddddddd-%04d-4000-8000-%012d", client, n);
  return buf;
}

class Load {
 public:
  Load(int port, std::string key) : port_(port), key_(std::move(key)) {
    for (int c = 0; c < kClients; ++c) clients_.emplace_back([this, c] { run(c); });
  }
  ~Load() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& t : clients_) {
      if (t.joinable()) t.join();
    }
  }
  // Each waits until `more` further requests have succeeded, or failed; false at the deadline.
  bool waitForSuccesses(std::size_t more, std::chrono::milliseconds deadline) const {
    return waitFor(successes_, more, deadline);
  }
  bool waitForFailures(std::size_t more, std::chrono::milliseconds deadline) const {
    return waitFor(failures_, more, deadline);
  }
  std::vector<Outcome> outcomes() {
    const std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  void run(int client) {
    std::vector<Outcome> mine;
    for (int n = 0; n < kMaxRequestsPerClient && !stop_; ++n) {
      Outcome o;
      o.upsert = (n + client) % 2 == 0;
      std::string body;
      if (o.upsert) {
        o.id = uuidFor(client, n);
        body = R"({"id":")" + o.id + R"(","collection":"load","content":"load )" + o.id + R"(","embedding":[1,)" +
               std::to_string(client) + "," + std::to_string(n) + "]}";
      } else {
        body = R"({"query":"q","collection":"load","top_k":5,"query_embedding":[1,0,0]})";
      }
      const std::string bytes = httpRequest("POST", o.upsert ? "/kb/upsert" : "/kb/search", {{"X-API-KEY", key_}}, body);
      o.start = Clock::now();
      o.exchange = exchange(port_, bytes, {.deadline = kRequestDeadline});
      o.end = Clock::now();
      if (const auto r = o.exchange.response()) {
        o.status = r->status;
        o.verdict = judge(o.upsert, *r);
        ++(r->status == 200 ? successes_ : failures_);
      } else {
        o.verdict = "no whole answer";
        ++failures_;
      }
      mine.push_back(std::move(o));
    }
    const std::lock_guard lock(mutex_);
    for (auto& o : mine) outcomes_.push_back(std::move(o));
  }

  static bool waitFor(const std::atomic<std::size_t>& counter, std::size_t more, std::chrono::milliseconds deadline) {
    const std::size_t target = counter + more;
    const auto end = Clock::now() + deadline;
    while (counter < target) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  int port_;
  std::string key_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> successes_{0}, failures_{0};
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> clients_;
};

struct Outage {
  std::string what;
  Clock::time_point start, end;  // end: the database answers again
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(DatabaseFaults, DocumentedAnswersAndRecoveryAcrossRestartsAndTerminations) {
  OwnCluster cluster;
  const auto db = cluster.database(3);
  WatchedService service(Env{{"ADMIN_API_KEY", kAdminKey},
                             {"DATABASE_URL", db->withParams(std::string("application_name=") + kApplication)},
                             {"EMBEDDING_DIM", "3"}});
  const IssuedKey key = issueKey(service.port(), kAdminKey, {"loader"});
  const int rounds = std::getenv("KV_RESILIENCE_LONG") ? 5 : 1;

  std::vector<Outage> outages;
  int terminated = 0;  // sessions ended by pg_terminate_backend
  Load load(service.port(), key.text);
  ASSERT_TRUE(load.waitForSuccesses(300, 60s)) << "no load before the faults: " << service.log();
  for (int round = 0; round < rounds; ++round) {
    for (const std::string mode : {"fast", "immediate"}) {
      Outage o{"restart -m " + mode, Clock::now(), {}};
      cluster.restart(mode);
      o.end = Clock::now();
      outages.push_back(o);
      load.waitForSuccesses(kDwell, 15s);
    }
    Outage stopped{"stopped", Clock::now(), {}};
    cluster.stop();
    load.waitForFailures(500, 10s);
    cluster.start();
    stopped.end = Clock::now();
    outages.push_back(stopped);
    load.waitForSuccesses(kDwell, 15s);
    for (int t = 0; t < 3; ++t) {
      Outage o{"pg_terminate_backend", Clock::now(), {}};
      const auto ended = queryOnce(cluster.url(), "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                                                  "WHERE application_name = $1",
                                   {std::string(kApplication)});
      o.end = Clock::now();
      terminated += std::stoi(ended.at(0).at(0).value_or("0"));
      outages.push_back(o);
      load.waitForSuccesses(kDwell, 15s);
    }
  }
  load.stop();
  const auto outcomes = load.outcomes();

  Clock::duration slowest{};
  for (const auto& o : outcomes) {
    if (o.end < outages.front().start) slowest = std::max(slowest, o.end - o.start);
  }

  std::size_t upserts = 0, errors = 0, bad = 0, hung = 0;
  std::set<std::string> acknowledged;
  for (const auto& o : outcomes) {
    upserts += o.upsert;
    if (o.status != 200) ++errors;
    if (!o.verdict.empty()) {
      if (++bad <= 10) ADD_FAILURE() << (o.upsert ? "upsert " : "search ") << o.id << ": " << o.verdict << ": " << o.exchange.describe();
    }
    if (o.upsert && o.status == 200) acknowledged.insert(o.id);
    for (const auto& w : outages) {
      if (o.start < w.end && o.end > w.end + 2s + slowest) {
        if (++hung <= 10) ADD_FAILURE() << "a request ran " << seconds(o.end - w.end) << " s past the end of " << w.what;
      }
    }
  }
  EXPECT_EQ(bad, 0u) << "requests without a documented answer";

  // The worst of each kind of fault: how long the database was away, how long until a success.
  struct Worst {
    int times = 0;
    Clock::duration down{}, recovery{};
  };
  std::map<std::string, Worst> worst;
  for (const auto& w : outages) {
    std::optional<Clock::time_point> first;
    for (const auto& o : outcomes) {
      if (o.status == 200 && o.start >= w.end && (!first || o.end < *first)) first = o.end;
    }
    ASSERT_TRUE(first) << "no success after " << w.what;
    EXPECT_LE(*first - w.end, 5s + slowest) << "first success after " << w.what;
    Worst& k = worst[w.what];
    ++k.times;
    k.down = std::max(k.down, w.end - w.start);
    k.recovery = std::max(k.recovery, *first - w.end);
  }
  std::string recoveries;
  for (const auto& [what, k] : worst) {
    char line[160];
    std::snprintf(line, sizeof line, "; %s x%d: down %.1f s, first success +%.2f s", what.c_str(), k.times, seconds(k.down),
                  seconds(k.recovery));
    recoveries += line;
  }

  std::set<std::string> stored;
  for (const auto& row : queryOnce(db->url(), "SELECT id::text FROM kb_doc_chunks")) stored.insert(*row.at(0));
  std::size_t missing = 0;
  for (const auto& id : acknowledged) {
    if (!stored.contains(id) && ++missing <= 10) ADD_FAILURE() << "upsert " << id << " answered 200 but is not stored";
  }
  EXPECT_EQ(missing, 0u);
  std::printf("resilience: database-faults: %d clients, %zu requests (%zu upserts), %zu documented errors, %zu undocumented, "
              "%zu hung past an outage; %zu of %zu acknowledged upserts stored; %d sessions terminated; slowest request "
              "before the faults %.2f s%s\n",
              kClients, outcomes.size(), upserts, errors - bad, bad, hung, acknowledged.size() - missing,
              acknowledged.size(), terminated, seconds(slowest), recoveries.c_str());
}

}  // namespace
}  // namespace kv::test
