#pragma once
// The fixture of the knowledge-base tests: a fresh database with the chunk table for 3-dimensional
// vectors, the stub embedding server and the service (reaching the database directly, or through
// PgBouncer when the suite runs behind it, see pgbouncer.hpp), with helpers that issue keys and
// call the routes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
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
