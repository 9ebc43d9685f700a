/*
 * Serves the admin endpoints that list, issue, change and revoke API keys, translating between
 * JSON over HTTP and an APIKeyStore. A request is routed by what follows the path prefix: nothing
 * leads to the collection, an id to an update, and an id followed by "revoke" to a revocation.
 * Bodies are decoded into the request structs, whose limits are regrouped into the store's own
 * types before the call. Store errors from issuing, changing and revoking pass through one
 * function that picks the status.
 */
#include "access/admin_api_keys.hpp"

#include "base/log.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "http/path.hpp"

namespace kv::access {

namespace {

using boost::asio::awaitable;

// Limits left out of the body stay nullopt and reach the store that way inside KeyLimits.
struct AdminAPIKeyCreateRequest {
  std::string label;
  std::vector<std::string> permissionsUsers;
  std::optional<RateLimit> rateLimit;
  std::optional<std::int64_t> maxConcurrency;
  static constexpr std::string_view jsonName = "AdminApiKeyCreateRequest";
  static constexpr auto jsonFields() {
    using R = AdminAPIKeyCreateRequest;
    return std::make_tuple(json::field("label", &R::label), json::field("permissions_users", &R::permissionsUsers),
                           json::field("rate_limit", &R::rateLimit), json::field("max_concurrency", &R::maxConcurrency));
  }
};

// Every field can be absent, which the optional types keep distinct from a given value, so a PATCH
// may name just the fields it changes.
struct AdminAPIKeyUpdateRequest {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> permissionsUsers;
  json::Nullable<RateLimit> rateLimit;  // null removes the key's own limit
  json::Nullable<std::int64_t> maxConcurrency;
  static constexpr std::string_view jsonName = "AdminApiKeyUpdateRequest";
  static constexpr auto jsonFields() {
    using R = AdminAPIKeyUpdateRequest;
    return std::make_tuple(json::field("label", &R::label), json::field("permissions_users", &R::permissionsUsers),
                           json::field("rate_limit", &R::rateLimit), json::field("max_concurrency", &R::maxConcurrency));
  }
};

struct AdminAPIKeyCreateResponse {
  std::string apiKey;
  AdminAPIKey key;
  static constexpr std::string_view jsonName = "AdminApiKeyCreateResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("api_key", &AdminAPIKeyCreateResponse::apiKey),
                           json::field("key", &AdminAPIKeyCreateResponse::key));
  }
};

struct AdminAPIKeyListResponse {
  std::vector<AdminAPIKey> items;
  static constexpr std::string_view jsonName = "AdminApiKeyListResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("items", &AdminAPIKeyListResponse::items));
  }
};

// Its length is what adminAPIKeys cuts off rawPath; substr throws std::out_of_range on a shorter
// path, so the handler must be mounted under this prefix.
constexpr std::string_view kPrefix = "/admin/api-keys";

// The answer to a failed issue, change or revocation: 404 for an unknown id, 400 with the text of
// a refused input; a failure of the store itself (the database) is no fault of the caller's, so
// it answers 500 with the operation's code and leaves its text to the log.
void writeStoreFailure(http::Response& res, const Error& error, std::string_view operation) {
  if (error.is(ErrorKind::not_found)) return frame::writeError(res, 404, "not_found", "api key not found");
  if (error.is(ErrorKind::invalid)) return frame::writeInvalidRequest(res, error.message);
  logLine("admin.api_keys " + std::string(operation) + " failed: " + error.message);
  // For "revoke" this gives the code "revoke_failed" and the message "failed to revoke api key",
  // so operation must be a verb that reads well in both.
  frame::writeError(res, 500, std::string(operation) + "_failed", "failed to " + std::string(operation) + " api key");
}

void writeRecord(http::Response& res, Result<AdminAPIKey>& result, std::string_view operation) {
  if (result) return frame::writeJSON(res, 200, *result);
  writeStoreFailure(res, result.error(), operation);
}

awaitable<void> listOrIssue(APIKeyStore& store, http::Request& req, http::Response& res) {
  if (req.method == "GET") {
    auto keys = co_await store.list();
    if (!keys) co_return frame::writeError(res, 500, "list_failed", "failed to list api keys");
    co_return frame::writeJSON(res, 200, AdminAPIKeyListResponse{std::move(*keys)});
  }
  if (req.method == "POST") {
    AdminAPIKeyCreateRequest body;
    const bool decoded = co_await frame::decodeJSON(req, res, body);
    // Nothing more is written after a failed decode, so this relies on decodeJSON having put the
    // refusal into res.
    if (!decoded) co_return;
    KeyLimits limits{body.rateLimit, body.maxConcurrency};
    auto issued = co_await store.create(std::move(body.label), std::move(body.permissionsUsers), std::move(limits));
    if (!issued) co_return writeStoreFailure(res, issued.error(), "create");
    // The key text travels beside the record here; the other answers carry AdminAPIKey records
    // alone.
    co_return frame::writeJSON(res, 200, AdminAPIKeyCreateResponse{std::move(issued->keyText), std::move(issued->key)});
  }
  frame::writeEmpty(res, 405);
}

awaitable<void> adminAPIKeys(const std::shared_ptr<APIKeyStore>& store, http::Request& req,
                             http::Response& res) {
  // By the segments as sent: an id holding "%2F" stays one segment and cannot name a sub-route.
  std::string_view rest = std::string_view(req.rawPath).substr(kPrefix.size());
  // With or without the trailing slash, the bare prefix leaves rest empty and reaches the
  // collection; "/admin/api-keys/abc/revoke" leaves "abc/revoke", hence the segments "abc" and
  // "revoke".
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) co_return co_await listOrIssue(*store, req, res);

  auto segments = http::decodedSegments(rest);
  if (!segments) co_return frame::writeEmpty(res, 404);  // the connection has checked the escapes already
  const std::string id = (*segments)[0];
  if (segments->size() > 1) {
    if ((*segments)[1] == "revoke") {
      if (req.method != "POST") co_return frame::writeEmpty(res, 405);
      auto revoked = co_await store->revoke(id);
      co_return writeRecord(res, revoked, "revoke");
    }
    co_return frame::writeEmpty(res, 404);
  }
  // A lone id accepts PATCH only; a GET on it is answered 404, not 405.
  if (req.method != "PATCH") co_return frame::writeEmpty(res, 404);
  AdminAPIKeyUpdateRequest body;
  const bool decoded = co_await frame::decodeJSON(req, res, body);
  if (!decoded) co_return;
  KeyLimitsChange limits{std::move(body.rateLimit), std::move(body.maxConcurrency)};
  auto updated = co_await store->update(id, std::move(body.label), std::move(body.permissionsUsers), std::move(limits));
  writeRecord(res, updated, "update");
}

}  // namespace

// The returned lambda keeps a share of the store. It is no coroutine itself: the awaitable it
// returns refers to the captured pointer, req and res, so the handler object and both messages
// must outlive its completion.
http::Handler handleAdminAPIKeys(std::shared_ptr<APIKeyStore> store) {
  return [store = std::move(store)](http::Request& req, http::Response& res) {
    return adminAPIKeys(store, req, res);
  };
}

}  // namespace kv::access
