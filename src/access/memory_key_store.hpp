#pragma once
// Keys held in process memory only, gone when the process ends. One mutex guards both maps and
// every record reachable from them; it is never held across a suspension.
#include <mutex>
#include <string>
#include <unordered_map>

#include "access/key_store.hpp"

namespace kv::access {

class MemoryKeyStore final : public APIKeyStore {
 public:
  boost::asio::awaitable<Result<Authentication>> authenticate(std::string keyText) override;
  boost::asio::awaitable<Result<IssuedKey>> create(std::string label, std::vector<std::string> users,
                                                   KeyLimits limits = {}) override;
  boost::asio::awaitable<Result<std::vector<AdminAPIKey>>> list() override;
  boost::asio::awaitable<Result<AdminAPIKey>> revoke(std::string id) override;
  boost::asio::awaitable<Result<AdminAPIKey>> update(std::string id, std::optional<std::string> label,
                                                     std::optional<std::vector<std::string>> users,
                                                     KeyLimitsChange limits = {}) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, AdminAPIKey> keys_;      // id -> record
  std::unordered_map<std::string, std::string> hashToID_;  // key hash -> id
};

}  // namespace kv::access
