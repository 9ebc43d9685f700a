#pragma once
// Keys in the PostgreSQL table api_keys, so that they survive restarts. Every statement runs with
// the calling request's cancellation. All validation happens before a statement is sent, so a
// refused change changes nothing.
#include <memory>

#include "access/key_store.hpp"

namespace kv::pg {
class FairShare;
class Pool;
}

namespace kv::access {

class PostgresKeyStore final : public APIKeyStore {
 public:
  // With authShare, the statements of one authentication take their place in a fair share of the
  // pool by the presented key, so that a flood of one key's requests (whose touches queue on the
  // row lock of its key) cannot hold every connection while other keys wait to authenticate.
  explicit PostgresKeyStore(std::shared_ptr<pg::Pool> p, std::shared_ptr<pg::FairShare> authShare = nullptr)
      : pool_(std::move(p)), authShare_(std::move(authShare)) {}

  // Creates api_keys when it is missing, and adds the limit columns to a table made before them.
  boost::asio::awaitable<Result<void>> ensureSchema();

  boost::asio::awaitable<Result<Authentication>> authenticate(std::string keyText) override;
  boost::asio::awaitable<Result<IssuedKey>> create(std::string label, std::vector<std::string> users,
                                                   KeyLimits limits = {}) override;
  boost::asio::awaitable<Result<std::vector<AdminAPIKey>>> list() override;
  boost::asio::awaitable<Result<AdminAPIKey>> revoke(std::string id) override;
  boost::asio::awaitable<Result<AdminAPIKey>> update(std::string id, std::optional<std::string> label,
                                                     std::optional<std::vector<std::string>> users,
                                                     KeyLimitsChange limits = {}) override;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<pg::FairShare> authShare_;
};

}  // namespace kv::access
