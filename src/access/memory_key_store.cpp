/*
 * Keeps keys in two maps under one mutex: the hash of a key text leads to an id, and the id to the
 * record. create fills both and authenticate goes through both, while list, revoke and update need
 * only the records. Nothing is awaited while the lock is held, so no operation suspends with it.
 */
#include "access/memory_key_store.hpp"

#include <algorithm>

#include "access/key_material.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"

namespace kv::access {

boost::asio::awaitable<Result<Authentication>> MemoryKeyStore::authenticate(std::string keyText) {
  // Hashed before locking, so other callers do not wait for the digest.
  const std::string hash = hashKey(keyText);
  std::lock_guard lock(mutex_);
  auto id = hashToID_.find(hash);
  if (id == hashToID_.end()) co_return Authentication{};
  auto record = keys_.find(id->second);
  // A revoked key gets the same answer as an unknown one, and its last use is not updated.
  if (record == keys_.end() || record->second.status != kStatusActive) co_return Authentication{};
  // Set before the copy below, so the returned record already shows this use.
  record->second.lastUsedAt = json::nowUTC();
  co_return Authentication{record->second, true};
}

boost::asio::awaitable<Result<IssuedKey>> MemoryKeyStore::create(std::string label, std::vector<std::string> users,
                                                                 KeyLimits limits) {
  if (auto ok = validateNewKey(label, users); !ok) co_return fail(ok.error());
  // Both checks precede any change, so refused input leaves the maps as they were.
  if (auto ok = validateLimits(limits.rate, limits.maxConcurrency); !ok) co_return fail(ok.error());
  auto keyText = generateAPIKey();
  if (!keyText) co_return fail(keyText.error());
  const std::string hash = hashKey(*keyText);
  const json::Time created = json::nowUTC();
  std::lock_guard lock(mutex_);
  AdminAPIKey record{generateUUID(), std::move(label), std::move(users), std::string(kStatusActive),
                     created, std::nullopt, limits.rate, limits.maxConcurrency};
  hashToID_[hash] = record.id;
  // A copy is stored because the record itself is moved into the result, along with the key text,
  // of which the store keeps only the hash.
  keys_[record.id] = record;
  co_return IssuedKey{std::move(*keyText), std::move(record)};
}

boost::asio::awaitable<Result<std::vector<AdminAPIKey>>> MemoryKeyStore::list() {
  std::vector<AdminAPIKey> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(keys_.size());
    for (const auto& [id, record] : keys_) out.push_back(record);
  }
  // Sorts the copies after the lock is released. Seconds decide first, then nanoseconds; keys with
  // equal times come in no fixed order.
  std::sort(out.begin(), out.end(), [](const AdminAPIKey& a, const AdminAPIKey& b) {
    return std::pair(a.createdAt.seconds, a.createdAt.nanos) < std::pair(b.createdAt.seconds, b.createdAt.nanos);
  });
  co_return out;
}

boost::asio::awaitable<Result<AdminAPIKey>> MemoryKeyStore::revoke(std::string id) {
  std::lock_guard lock(mutex_);
  auto record = keys_.find(id);
  if (record == keys_.end()) co_return fail(notFoundError());
  // The hash entry stays, and authenticate turns the key away by its status. Revoking twice
  // succeeds with the same record.
  record->second.status = kStatusRevoked;
  co_return record->second;
}

boost::asio::awaitable<Result<AdminAPIKey>> MemoryKeyStore::update(std::string id, std::optional<std::string> label,
                                                                   std::optional<std::vector<std::string>> users,
                                                                   KeyLimitsChange limits) {
  std::lock_guard lock(mutex_);
  auto record = keys_.find(id);
  if (record == keys_.end()) co_return fail(notFoundError());
  if (label) {
    if (auto ok = validateLabel(*label); !ok) co_return fail(ok.error());
    record->second.label = std::move(*label);
  }
  if (users) {
    // The label set above stays set: this store applies a change field by field.
    if (auto ok = validateUsers(*users); !ok) co_return fail(ok.error());
    record->second.permissionsUsers = std::move(*users);
  }
  // Both limits are checked before either is set, so one bad value changes neither.
  if (auto ok = validateLimits(limits.rate.value, limits.maxConcurrency.value); !ok) co_return fail(ok.error());
  // A null arrives as given without a value, so the assignment clears the key's own limit and
  // admission falls back to the default.
  if (limits.rate.given) record->second.rateLimit = limits.rate.value;
  if (limits.maxConcurrency.given) record->second.maxConcurrency = limits.maxConcurrency.value;
  co_return record->second;
}

}  // namespace kv::access
