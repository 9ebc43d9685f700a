#pragma once
// The key-store contract. Every operation is a coroutine that honours the calling request's
// cancellation; records are handed out as copies. update and revoke fail with a not_found error
// ("not found", recognised by its kind) when no key has the id; validation failures carry the
// whole message ("label is required", "permissions_users is required", "no fields to update").
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/api_key.hpp"
#include "base/error.hpp"

namespace kv::access {

inline Error errNotFound() { return Error{"not found", ErrorKind::not_found}; }

struct Authentication {
  std::optional<AdminApiKey> key;  // set exactly when authenticated
  bool authenticated = false;
};

struct IssuedKey {
  std::string keyText;
  AdminApiKey key;
};

class APIKeyStore {
 public:
  virtual ~APIKeyStore() = default;
  virtual boost::asio::awaitable<Result<Authentication>> authenticate(std::string keyText) = 0;
  virtual boost::asio::awaitable<Result<IssuedKey>> create(std::string label,
                                                           std::vector<std::string> users) = 0;
  virtual boost::asio::awaitable<Result<std::vector<AdminApiKey>>> list() = 0;
  virtual boost::asio::awaitable<Result<AdminApiKey>> revoke(std::string id) = 0;
  virtual boost::asio::awaitable<Result<AdminApiKey>> update(
      std::string id, std::optional<std::string> label,
      std::optional<std::vector<std::string>> users) = 0;
};

// The validation both stores share for a new key: the label first, then the users.
Result<void> validateNewKey(std::string_view label, const std::vector<std::string>& users);

}  // namespace kv::access
