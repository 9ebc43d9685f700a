#pragma once
// The key-store contract. Every operation is a coroutine that honours the calling request's
// cancellation; records are handed out as copies. update and revoke fail with a not_found error
// ("not found", recognised by its kind) when no key has the id; validation failures carry the
// whole message ("label is required", "permissions_users is required", "no fields to update") and
// the kind invalid. Every other failure is the store's own (the database's, key generation).
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/api_key.hpp"
#include "base/error.hpp"

namespace kv::access {

inline Error notFoundError() { return Error{"not found", ErrorKind::not_found}; }
inline Error invalidInput(std::string message) { return Error{std::move(message), ErrorKind::invalid}; }

struct Authentication {
  std::optional<AdminAPIKey> key;  // set exactly when authenticated
  bool authenticated = false;
};

struct IssuedKey {
  std::string keyText;
  AdminAPIKey key;
};

class APIKeyStore {
 public:
  virtual ~APIKeyStore() = default;
  virtual boost::asio::awaitable<Result<Authentication>> authenticate(std::string keyText) = 0;
  virtual boost::asio::awaitable<Result<IssuedKey>> create(std::string label, std::vector<std::string> users,
                                                           KeyLimits limits = {}) = 0;
  virtual boost::asio::awaitable<Result<std::vector<AdminAPIKey>>> list() = 0;
  virtual boost::asio::awaitable<Result<AdminAPIKey>> revoke(std::string id) = 0;
  // "no fields to update" when nothing is to change.
  virtual boost::asio::awaitable<Result<AdminAPIKey>> update(std::string id, std::optional<std::string> label,
                                                             std::optional<std::vector<std::string>> users,
                                                             KeyLimitsChange limits = {}) = 0;
};

// The validation both stores share, failing with kind invalid. A label: not blank ("label is
// required") and without NUL characters, which the database cannot store ("label must not
// contain NUL characters").
Result<void> validateLabel(std::string_view label);
// A user list: at least one user ("permissions_users is required"), none blank (a JSON null
// reads as the empty text) and none holding a NUL character, so that no two keys' users collapse
// into one ("permissions_users must not contain blank users", "permissions_users must not contain
// NUL characters").
Result<void> validateUsers(const std::vector<std::string>& users);
// A new key: the label first, then the users.
Result<void> validateNewKey(std::string_view label, const std::vector<std::string>& users);
// Limits, each 1 to kMaxLimit: "rate_limit.per_second must be between 1 and 1000000", the same for
// "rate_limit.burst" and "max_concurrency".
inline constexpr std::int64_t kMaxLimit = 1'000'000;
Result<void> validateLimits(const std::optional<RateLimit>& rate, const std::optional<std::int64_t>& maxConcurrency);

}  // namespace kv::access
