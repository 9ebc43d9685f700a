#pragma once
// The wrappers that admit requests before their handlers run. They look at neither the method nor
// the path, and answer refusals in the JSON error envelope.
#include <memory>
#include <string>
#include <vector>

#include "access/key_admission.hpp"
#include "access/key_store.hpp"
#include "http/message.hpp"

namespace kv::access {

// The request value under which withAPIKeyAuth attaches the admitted key's permitted users.
struct PermissionsUsersTag {
  using type = std::vector<std::string>;
};

// The permitted users attached to the request, or none.
const std::vector<std::string>* permissionsUsers(const http::Request& req);

// Admits requests whose X-API-KEY the store authenticates, with the key's users attached, while
// the key is within its limits (KeyAdmission); beyond them answers 429 "rate_limited" with
// Retry-After, before the body is read and before any statement of the request runs ("rate limit
// exceeded", or "too many requests under way for this key").
http::Handler withAPIKeyAuth(std::shared_ptr<APIKeyStore> store, std::shared_ptr<KeyAdmission> admission,
                             http::Handler next);

// Admits requests whose X-ADMIN-API-KEY equals the administrator key.
http::Handler withAdminAuth(std::string adminKey, http::Handler next);

// As withAdminAuth, with the admin_key query parameter taken when the header is missing or empty.
http::Handler withAdminUIAuth(std::string adminKey, http::Handler next);

// As withAdminAuth, with "Authorization: Bearer <key>" taken when the header is missing or empty
// (what a Prometheus scraper sends).
http::Handler withAdminBearerAuth(std::string adminKey, http::Handler next);

}  // namespace kv::access
