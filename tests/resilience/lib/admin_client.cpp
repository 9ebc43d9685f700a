#include "admin_client.hpp"

#include <regex>
#include <stdexcept>

#include "json/codec.hpp"

namespace kv::test {

IssuedKey issueKey(int port, const std::string& adminKey, const std::vector<std::string>& users) {
  json::Array list(users.begin(), users.end());
  const json::Value body(json::Object{{"label", json::Value("resilience")}, {"permissions_users", json::Value(list)}});
  auto r = request(port, "POST", "/admin/api-keys", {{"X-ADMIN-API-KEY", adminKey}}, json::encode(body).value());
  if (!r || r->status != 200) throw std::runtime_error("issuing a key failed: " + (r ? r->raw : "no answer"));
  auto answer = json::parseValue(r->body);
  if (!answer || !answer->isObject()) throw std::runtime_error("issuing a key gave " + r->body);
  const auto& fields = answer->asObject();
  // The id sits inside the nested "key" object and is what revokeKey puts in its path; the key
  // text is a top-level field beside it.
  return IssuedKey{fields.at("key").asObject().at("id").asString(), fields.at("api_key").asString()};
}

std::optional<HttpResponse> revokeKey(int port, const std::string& adminKey, const std::string& id) {
  return request(port, "POST", "/admin/api-keys/" + id + "/revoke", {{"X-ADMIN-API-KEY", adminKey}});
}

long metricValue(int port, const std::string& adminKey, const std::string& name) {
  const auto r = request(port, "GET", "/metrics", {{"Authorization", "Bearer " + adminKey}});
  if (!r || r->status != 200) return -1;
  std::smatch m;
  const std::regex line("\n" + name + " ([0-9]+)");
  return std::regex_search(r->body, m, line) ? std::stol(m[1]) : -1;
}

}  // namespace kv::test
