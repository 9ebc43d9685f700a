#pragma once
// The fixture of the knowledge-base tests: a fresh database with the chunk table for 3-dimensional
// vectors, the stub embedding server and the service (reaching the database directly, or through
// PgBouncer when the suite runs behind it, see pgbouncer.hpp), with helpers that issue keys and
// call the routes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.hpp"
#include "pgbouncer.hpp"
#include "service_fixture.hpp"

namespace kv::test {

inline const std::string kUuid1 = "11111111-1111-4111-8111-111111111111";
inline const std::string kUuid2 = "22222222-2222-4222-8222-222222222222";
inline const std::string kDoc = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// The uuid whose last group is n.
inline std::string idOf(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// The error envelope as the service writes it.
inline std::string errorBody(const std::string& code, const std::string& message) {
  return json::encode(json::Value(json::Object{{"error", message}, {"code", code}})).value();
}

inline json::Value parse(const std::string& text) {
  auto v = json::parseValue(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

// Polls until the index has been scanned. A session reports its statistics at the end of a
// statement at most once a second (and when idle only after ten), so `again` keeps statements
// coming meanwhile.
inline bool indexScanned(TestDatabase& db, const std::string& index, const std::function<void()>& again) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (db.scalar("SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_indexes WHERE indexrelname = $1", {index}) != "0") return true;
    again();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class Kb : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    startService();
  }

  // (Re)starts the service on the fixture's database and stub, with `extra` added to its
  // environment.
  void startService(const Env& extra = {}) {
    service.reset();
    Env env = serviceEnv(kAdminKey, databaseEnv(*db));
    env.insert(extra.begin(), extra.end());
    service = std::make_unique<ServiceProcess>(env);
    ASSERT_TRUE(service->waitReady()) << service->log();
  }

  // Sets defaults of the test's database and restarts the service, after ending every session
  // that was opened without them (a pooler's too).
  void setDatabaseDefaults(const std::vector<std::string>& settings, const Env& extra = {}) {
    for (const auto& setting : settings) db->exec("ALTER DATABASE " + db->name() + " SET " + setting);
    service.reset();
    db->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
             {db->name()});
    startService(extra);
  }

  std::string issue(const std::vector<std::string>& users) {
    json::Array u(users.begin(), users.end());
    const std::string body = R"({"label":"k","permissions_users":)" + json::encode(json::Value(u)).value() + "}";
    auto r = request(service->port(), "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", kAdminKey}}, body);
    EXPECT_TRUE(r && r->status == 200);
    return parse(r->body).asObject().at("api_key").asString();
  }
  HttpResponse call(const std::string& key, const std::string& target, const std::string& body,
                    const std::string& method = "POST") {
    auto r = request(service->port(), method, target, {{"X-API-KEY", key}}, body);
    EXPECT_TRUE(r) << target << " " << body;
    return r.value_or(HttpResponse{});
  }
  // Searches and gives the ids of the results in order.
  std::vector<std::string> searchIds(const std::string& key, const std::string& body) {
    auto r = call(key, "/kb/search", body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    std::vector<std::string> ids;
    if (r.status != 200) return ids;
    const json::Value answer = parse(r.body);
    for (const auto& item : answer.asObject().at("results").asArray()) ids.push_back(item.asObject().at("id").asString());
    return ids;
  }
  std::string upsertRow(const std::string& key, const std::string& id, const std::string& vec,
                        const std::string& extra = "") {
    auto r = call(key, "/kb/upsert",
                  R"({"id":")" + id + R"(","collection":"notes","content":"text )" + id + R"(","embedding":)" + vec + extra + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  std::unique_ptr<ServiceProcess> service;
};

}  // namespace kv::test
