#pragma once
// The admin API for keys, one handler for "/admin/api-keys" and everything below it:
//   GET  /admin/api-keys              list
//   POST /admin/api-keys              issue
//   PATCH /admin/api-keys/{id}        change label and/or users
//   POST /admin/api-keys/{id}/revoke  revoke
// Wrong methods get a bare 405, unknown paths below the prefix a bare 404.
#include <memory>

#include "access/key_store.hpp"
#include "http/message.hpp"

namespace kv::access {

http::Handler handleAdminAPIKeys(std::shared_ptr<APIKeyStore> store);

}  // namespace kv::access
