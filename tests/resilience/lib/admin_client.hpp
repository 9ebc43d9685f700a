#pragma once
// The admin key API as the resilience cases use it: issuing and revoking API keys, reading a
// figure of /metrics.
#include <string>
#include <vector>

#include "service_process.hpp"

namespace kv::test {

struct IssuedKey {
  std::string id;
  std::string text;  // the key itself, shown only in the answer to the issue
};

// Throws std::runtime_error with the answer when the service does not issue the key.
IssuedKey issueKey(int port, const std::string& adminKey, const std::vector<std::string>& users);

// The answer to POST /admin/api-keys/{id}/revoke; none when no answer came.
std::optional<HttpResponse> revokeKey(int port, const std::string& adminKey, const std::string& id);

// The value of a series without labels in /metrics, as this scrape sees it; -1 when missing.
long metricValue(int port, const std::string& adminKey, const std::string& name);

}  // namespace kv::test
