/*
 * Turns key operations into parameterised SQL statements on the pool and reads the returned rows
 * back as AdminAPIKey values. Lookup, insert, list, revoke and update rows all go through readKey,
 * so their statements must return the same nine columns in the same order. A failed step ends the
 * operation with its error. On a database without the table or its limit columns, ensureSchema has
 * to succeed before the other calls. The store keeps no key data of its own; the table is the only
 * key state between calls.
 */
#include "access/postgres_key_store.hpp"

#include "access/api_key_statements.hpp"
#include "access/key_material.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "frame/local_time.hpp"
#include "pg/errors.hpp"
#include "pg/fair_share.hpp"
#include "pg/pool.hpp"

namespace kv::access {

namespace {

using boost::asio::awaitable;

// An integer column that may be NULL.
Result<std::optional<std::int64_t>> optionalInteger(const pg::Row& row, int column) {
  // NULL is told apart first through the text form, so int64 is asked only for a column that has a
  // value.
  auto text = row.optionalText(column);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::int64_t>();
  auto n = row.int64(column);
  if (!n) return fail(n.error());
  return std::optional<std::int64_t>(*n);
}

// Columns are read by position: id, label, users, status, created, last used, rate per second,
// burst, concurrency. A change to a statement's column order must be matched here.
Result<AdminAPIKey> readKey(const pg::Row& row) {
  AdminAPIKey key;
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto label = row.text(1);
  if (!label) return fail(label.error());
  auto users = row.textArray(2);
  if (!users) return fail(users.error());
  auto status = row.text(3);
  if (!status) return fail(status.error());
  auto created = row.timestamptz(4);
  if (!created) return fail(created.error());
  auto lastUsed = row.optionalTimestamptz(5);
  if (!lastUsed) return fail(lastUsed.error());
  auto perSecond = optionalInteger(row, 6);
  if (!perSecond) return fail(perSecond.error());
  auto burst = optionalInteger(row, 7);
  if (!burst) return fail(burst.error());
  auto maxConcurrency = optionalInteger(row, 8);
  if (!maxConcurrency) return fail(maxConcurrency.error());
  key.id = std::move(*id);
  key.label = std::move(*label);
  key.permissionsUsers = std::move(*users);
  key.status = std::move(*status);
  key.createdAt = frame::localTime(*created);
  if (*lastUsed) key.lastUsedAt = frame::localTime(**lastUsed);
  // The rate per second decides whether there is a rate limit at all, and a NULL burst takes its
  // value: 5 and NULL give RateLimit{5, 5}, while NULL and 10 give no rate limit.
  if (*perSecond) key.rateLimit = RateLimit{**perSecond, burst->value_or(**perSecond)};
  key.maxConcurrency = *maxConcurrency;
  return key;
}

// One returned row read as a key; no row is the store's not-found failure.
Result<AdminAPIKey> readReturnedKey(Result<pg::Row> row) {
  if (!row) return fail(row.error().is(ErrorKind::no_rows) ? notFoundError() : row.error());
  return readKey(*row);
}

}  // namespace

// Services that start at once on a fresh database race in CREATE TABLE IF NOT EXISTS: the losers
// fail on the catalog although the table now exists, on its unique index (23505) or on the
// table's row type (42710, 42P07). The same statement run again finds the table and skips.
// The limit columns race the same way (42701, a column added meanwhile).
awaitable<Result<void>> PostgresKeyStore::ensureSchema() {
  auto created = co_await pool_->exec(sql::kCreateTable);
  if (!created && (created.error().hasSqlState("23505") || created.error().hasSqlState("42710") ||
                   created.error().hasSqlState("42P07"))) {
    created = co_await pool_->exec(sql::kCreateTable);
  }
  if (!created) co_return created;
  auto added = co_await pool_->exec(sql::kAddLimitColumns);
  if (!added && (added.error().hasSqlState("42701") || added.error().hasSqlState("23505"))) {
    added = co_await pool_->exec(sql::kAddLimitColumns);
  }
  co_return added;
}

namespace {

// No value becomes SQL NULL, which optionalInteger reads back as no value.
pg::Param limitParam(std::optional<std::int64_t> n) { return n ? pg::Param::int64(*n) : pg::Param::null(); }

}  // namespace

// An unknown key and an inactive one both give the same default Authentication, as a success; a
// failure means that the check itself could not be carried out.
awaitable<Result<Authentication>> PostgresKeyStore::authenticate(std::string keyText) {
  std::string hash = hashKey(keyText);
  // Declared outside the branch so that the permit lives until the coroutine ends, covering both
  // the lookup and the touch.
  pg::FairShare::Permit permit;
  if (authShare_) {
    auto entered = co_await authShare_->enter(hash);
    if (!entered) co_return fail(entered.error());
    permit = std::move(*entered);
  }
  std::vector<pg::Param> lookup;
  lookup.push_back(pg::Param::text(std::move(hash)));
  auto row = co_await pool_->queryRow(sql::kLookup, std::move(lookup));
  if (!row) {
    if (row.error().is(ErrorKind::no_rows)) co_return Authentication{};
    co_return fail(row.error());
  }
  auto key = readKey(*row);
  if (!key) co_return fail(key.error());
  // Checked before the touch, so a refused key's last use is not updated.
  if (key->status != kStatusActive) co_return Authentication{};
  const pg::Timestamp now = pg::Timestamp::now();
  std::vector<pg::Param> touch;
  touch.push_back(pg::Param::text(key->id));
  touch.push_back(pg::Param::timestamptz(now));
  auto touched = co_await pool_->exec(sql::kTouch, std::move(touch));
  if (!touched) co_return fail(touched.error());  // a use that cannot be recorded is refused
  // The row was read before the touch, so the time just written is copied in instead of reading
  // the row again.
  key->lastUsedAt = frame::localTime(now);
  co_return Authentication{std::move(*key), true};
}

// The new key text goes back to the caller, while the statement gets only its hash, so the text
// cannot be read from the table later.
awaitable<Result<IssuedKey>> PostgresKeyStore::create(std::string label, std::vector<std::string> users,
                                                      KeyLimits limits) {
  if (auto ok = validateNewKey(label, users); !ok) co_return fail(ok.error());
  if (auto ok = validateLimits(limits.rate, limits.maxConcurrency); !ok) co_return fail(ok.error());
  auto keyText = generateAPIKey();
  if (!keyText) co_return fail(keyText.error());
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(generateUUID()));
  params.push_back(pg::Param::text(label));
  params.push_back(pg::Param::text(hashKey(*keyText)));
  params.push_back(pg::Param::textArray(std::span<const std::string>(users)));
  params.push_back(pg::Param::timestamptz(pg::Timestamp::now()));
  // Without a rate both its columns get NULL; the two are set or left empty together.
  params.push_back(limitParam(limits.rate ? std::optional(limits.rate->perSecond) : std::nullopt));
  params.push_back(limitParam(limits.rate ? std::optional(limits.rate->burst) : std::nullopt));
  params.push_back(limitParam(limits.maxConcurrency));
  auto row = co_await pool_->queryRow(sql::kInsert, std::move(params));
  if (!row) co_return fail(row.error());
  auto key = readKey(*row);
  if (!key) co_return fail(key.error());
  co_return IssuedKey{std::move(*keyText), std::move(*key)};
}

awaitable<Result<std::vector<AdminAPIKey>>> PostgresKeyStore::list() {
  auto rows = co_await pool_->query(sql::kList);
  if (!rows) co_return fail(rows.error());
  std::vector<AdminAPIKey> keys;
  keys.reserve(rows->size());
  for (const auto& row : *rows) {
    auto key = readKey(row);
    // One unreadable row fails the whole list rather than being left out.
    if (!key) co_return fail(key.error());
    keys.push_back(std::move(*key));
  }
  co_return keys;
}

awaitable<Result<AdminAPIKey>> PostgresKeyStore::revoke(std::string id) {
  if (!isStorableText(id)) co_return fail(notFoundError());  // no key has such an id, and the database cannot take it
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(std::move(id)));
  // An id that matches nothing comes back as no row, which readReturnedKey turns into not found.
  auto row = co_await pool_->queryRow(sql::kRevoke, std::move(params));
  co_return readReturnedKey(std::move(row));
}

// The fields are checked before the id, so a bad label on an unknown id reports the label, not a
// missing key.
awaitable<Result<AdminAPIKey>> PostgresKeyStore::update(std::string id, std::optional<std::string> label,
                                                        std::optional<std::vector<std::string>> users,
                                                        KeyLimitsChange limits) {
  if (!label && !users && limits.empty()) co_return fail(invalidInput("no fields to update"));
  if (label) {
    if (auto ok = validateLabel(*label); !ok) co_return fail(ok.error());
  }
  if (users) {
    if (auto ok = validateUsers(*users); !ok) co_return fail(ok.error());
  }
  if (auto ok = validateLimits(limits.rate.value, limits.maxConcurrency.value); !ok) co_return fail(ok.error());
  if (!isStorableText(id)) co_return fail(notFoundError());  // no key has such an id, and the database cannot take it
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(std::move(id)));
  params.push_back(label ? pg::Param::text(*label) : pg::Param::null());
  params.push_back(pg::Param::textArray(users));
  const auto& rate = limits.rate.value;
  // A NULL limit alone cannot say whether it was given empty or not given, so a flag goes along: a
  // rate given without a value sends true, NULL, NULL.
  params.push_back(pg::Param::boolean(limits.rate.given));
  params.push_back(limitParam(rate ? std::optional(rate->perSecond) : std::nullopt));
  params.push_back(limitParam(rate ? std::optional(rate->burst) : std::nullopt));
  params.push_back(pg::Param::boolean(limits.maxConcurrency.given));
  params.push_back(limitParam(limits.maxConcurrency.value));
  auto row = co_await pool_->queryRow(sql::kUpdate, std::move(params));
  co_return readReturnedKey(std::move(row));
}

}  // namespace kv::access
