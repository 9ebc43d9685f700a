#include "access/memory_key_store.hpp"

#include <algorithm>

#include "access/key_material.hpp"
#include "base/unicode.hpp"

namespace kv::access {

Result<void> validateNewKey(std::string_view label, const std::vector<std::string>& users) {
  if (isBlank(label)) return fail("label is required");
  if (users.empty()) return fail("permissions_users is required");
  return {};
}

boost::asio::awaitable<Result<Authentication>> MemoryKeyStore::Authenticate(std::string keyText) {
  const std::string hash = hashKey(keyText);
  std::lock_guard lock(mu);
  auto id = hashToID.find(hash);
  if (id == hashToID.end()) co_return Authentication{};
  auto record = keys.find(id->second);
  if (record == keys.end() || record->second.Status != kStatusActive) co_return Authentication{};
  record->second.LastUsedAt = json::nowUTC();
  co_return Authentication{record->second, true};
}

boost::asio::awaitable<Result<IssuedKey>> MemoryKeyStore::Create(std::string label,
                                                                 std::vector<std::string> users) {
  if (auto ok = validateNewKey(label, users); !ok) co_return fail(ok.error());
  auto keyText = generateAPIKey();
  if (!keyText) co_return fail(keyText.error());
  const std::string hash = hashKey(*keyText);
  const json::Time created = json::nowUTC();
  std::lock_guard lock(mu);
  AdminApiKey record{generateID(), std::move(label), std::move(users), std::string(kStatusActive),
                     created, std::nullopt};
  hashToID[hash] = record.ID;
  keys[record.ID] = record;
  co_return IssuedKey{std::move(*keyText), std::move(record)};
}

boost::asio::awaitable<Result<std::vector<AdminApiKey>>> MemoryKeyStore::List() {
  std::vector<AdminApiKey> out;
  {
    std::lock_guard lock(mu);
    out.reserve(keys.size());
    for (const auto& [id, record] : keys) out.push_back(record);
  }
  std::sort(out.begin(), out.end(), [](const AdminApiKey& a, const AdminApiKey& b) {
    return std::pair(a.CreatedAt.seconds, a.CreatedAt.nanos) < std::pair(b.CreatedAt.seconds, b.CreatedAt.nanos);
  });
  co_return out;
}

boost::asio::awaitable<Result<AdminApiKey>> MemoryKeyStore::Revoke(std::string id) {
  std::lock_guard lock(mu);
  auto record = keys.find(id);
  if (record == keys.end()) co_return fail(errNotFound());
  record->second.Status = kStatusRevoked;
  co_return record->second;
}

boost::asio::awaitable<Result<AdminApiKey>> MemoryKeyStore::Update(
    std::string id, std::optional<std::string> label, std::optional<std::vector<std::string>> users) {
  std::lock_guard lock(mu);
  auto record = keys.find(id);
  if (record == keys.end()) co_return fail(errNotFound());
  if (label) {
    if (isBlank(*label)) co_return fail("label is required");
    record->second.Label = std::move(*label);
  }
  if (users) {
    // The label set above stays set: this store applies a change field by field.
    if (users->empty()) co_return fail("permissions_users is required");
    record->second.PermissionsUsers = std::move(*users);
  }
  co_return record->second;
}

}  // namespace kv::access
