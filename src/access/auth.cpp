#include "access/auth.hpp"

#include <openssl/crypto.h>

#include <cctype>

#include "frame/envelope.hpp"
#include "metrics/registry.hpp"

namespace kv::access {

namespace {

using boost::asio::awaitable;

// Byte-for-byte equality that takes the same time wherever the texts differ.
bool sameKey(std::string_view presented, std::string_view adminKey) {
  return !presented.empty() && presented.size() == adminKey.size() &&
         CRYPTO_memcmp(presented.data(), adminKey.data(), adminKey.size()) == 0;
}

// The wrappers' state lives in the router's table for the life of the process, so the coroutines
// below take it by reference.
metrics::Counter& rateLimited(KeyAdmission::Refusal::Limit limit) {
  auto counter = [](const char* name) -> metrics::Counter& {
    return metrics::registry().counter("korvane_rate_limited_total",
                                       "Requests refused with 429 for their key's limit: rate or concurrency.",
                                       {{"limit", name}});
  };
  static metrics::Counter& rate = counter("rate");
  static metrics::Counter& concurrency = counter("concurrency");
  return limit == KeyAdmission::Refusal::Limit::rate ? rate : concurrency;
}

void writeRateLimited(http::Response& res, const KeyAdmission::Refusal& refusal) {
  rateLimited(refusal.limit).add();
  res.setHeader("Retry-After", std::to_string(refusal.retryAfterSeconds));
  frame::writeError(res, 429, "rate_limited",
                    refusal.limit == KeyAdmission::Refusal::Limit::rate ? "rate limit exceeded"
                                                                        : "too many requests under way for this key");
}

awaitable<void> apiKeyAuth(const std::shared_ptr<APIKeyStore>& store, KeyAdmission& admission, const http::Handler& next,
                           http::Request& req, http::Response& res) {
  const auto header = req.header("X-API-KEY");
  if (!header || header->empty()) {
    frame::writeError(res, 401, "unauthorized", "missing api key");
    co_return;
  }
  std::string presented(*header);
  auto auth = co_await store->authenticate(std::move(presented));
  if (!auth) {
    frame::writeError(res, 500, "auth_failed", "failed to authenticate api key");
    co_return;
  }
  if (!auth->authenticated || !auth->key) {
    frame::writeError(res, 401, "unauthorized", "invalid api key");
    co_return;
  }
  auto admitted = admission.admit(*auth->key);
  if (const auto* refusal = std::get_if<KeyAdmission::Refusal>(&admitted)) {
    writeRateLimited(res, *refusal);
    co_return;
  }
  // Held in this frame, which every way out of the request destroys: the count drops then.
  const auto ticket = std::get<KeyAdmission::Ticket>(std::move(admitted));
  req.values.set<PermissionsUsersTag>(std::move(auth->key->permissionsUsers));
  req.admittedKeyId = std::move(auth->key->id);
  co_await next(req, res);
}

// Where an admin key may come from besides the X-ADMIN-API-KEY header, which is final when set.
enum class AlsoFrom { nothing, query, bearer };

// The token of "Authorization: Bearer <token>" (the scheme in any letter case), or empty.
std::string bearerToken(const http::Request& req) {
  const auto header = req.header("Authorization").value_or("");
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  }
  return std::string(header.substr(scheme.size()));
}

awaitable<void> adminAuth(const std::string& adminKey, const http::Handler& next, AlsoFrom alsoFrom,
                          http::Request& req, http::Response& res) {
  // Every admin answer, refusals included, may carry keys or what they guard: kept out of caches
  // and referrers, and never sniffed into another type.
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  if (adminKey.empty()) {
    frame::writeError(res, 500, "admin_key_not_configured", "ADMIN_API_KEY not configured");
    co_return;
  }
  std::string presented(req.header("X-ADMIN-API-KEY").value_or(""));
  if (presented.empty() && alsoFrom == AlsoFrom::query) presented = req.queryParam("admin_key").value_or("");
  if (presented.empty() && alsoFrom == AlsoFrom::bearer) presented = bearerToken(req);
  if (!sameKey(presented, adminKey)) {
    frame::writeError(res, 401, "unauthorized", "invalid admin api key");
    co_return;
  }
  co_await next(req, res);
}

}  // namespace

const std::vector<std::string>* permissionsUsers(const http::Request& req) {
  return req.values.get<PermissionsUsersTag>();
}

http::Handler withAPIKeyAuth(std::shared_ptr<APIKeyStore> store, std::shared_ptr<KeyAdmission> admission,
                             http::Handler next) {
  return [store = std::move(store), admission = std::move(admission), next = std::move(next)](http::Request& req,
                                                                                               http::Response& res) {
    return apiKeyAuth(store, *admission, next, req, res);
  };
}

http::Handler withAdminAuth(std::string adminKey, http::Handler next) {
  return [adminKey = std::move(adminKey), next = std::move(next)](http::Request& req, http::Response& res) {
    return adminAuth(adminKey, next, AlsoFrom::nothing, req, res);
  };
}

http::Handler withAdminUIAuth(std::string adminKey, http::Handler next) {
  return [adminKey = std::move(adminKey), next = std::move(next)](http::Request& req, http::Response& res) {
    return adminAuth(adminKey, next, AlsoFrom::query, req, res);
  };
}

http::Handler withAdminBearerAuth(std::string adminKey, http::Handler next) {
  return [adminKey = std::move(adminKey), next = std::move(next)](http::Request& req, http::Response& res) {
    return adminAuth(adminKey, next, AlsoFrom::bearer, req, res);
  };
}

}  // namespace kv::access
