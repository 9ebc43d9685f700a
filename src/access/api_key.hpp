#pragma once
// The record of one API key as stores hand it out and the admin API shows it. Neither the key
// text nor its hash is part of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace kv::access {

// A key's rate: requests per second, and the burst it may send at once (the same unless set).
// Written as a number when the two are equal, else as {"per_second", "burst"}; read from either.
struct RateLimit {
  std::int64_t perSecond = 0;
  std::int64_t burst = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// What a key may take of the service, each unset for no bound of its own.
struct KeyLimits {
  std::optional<RateLimit> rate;
  std::optional<std::int64_t> maxConcurrency;  // requests under way at once
};

// A change of a key's limits: a field left out stays, null removes it.
struct KeyLimitsChange {
  json::Nullable<RateLimit> rate;
  json::Nullable<std::int64_t> maxConcurrency;
  bool empty() const { return !rate.given && !maxConcurrency.given; }
};

struct AdminAPIKey {
  std::string id;
  std::string label;
  std::vector<std::string> permissionsUsers;
  std::string status;
  json::Time createdAt;
  std::optional<json::Time> lastUsedAt;  // absent until the first successful authentication
  // The key's own limits, shown only where set (else the settings' defaults hold).
  std::optional<RateLimit> rateLimit;
  std::optional<std::int64_t> maxConcurrency;

  static constexpr std::string_view jsonName = "AdminApiKey";  // as refusals name it: unchanged
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &AdminAPIKey::id), json::field("label", &AdminAPIKey::label),
                           json::field("permissions_users", &AdminAPIKey::permissionsUsers),
                           json::field("status", &AdminAPIKey::status),
                           json::field("created_at", &AdminAPIKey::createdAt),
                           json::fieldOmitEmpty("last_used_at", &AdminAPIKey::lastUsedAt),
                           json::fieldOmitEmpty("rate_limit", &AdminAPIKey::rateLimit),
                           json::fieldOmitEmpty("max_concurrency", &AdminAPIKey::maxConcurrency));
  }
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";

}  // namespace kv::access

namespace kv::json::detail {

template <>
struct Codec<access::RateLimit> {
  static std::string type() { return "RateLimit"; }
  static bool empty(const access::RateLimit&) { return false; }
  static void encode(Writer& w, const access::RateLimit& r);
  // A number sets both; an object "per_second" and "burst" (absent or null: the same). Values are
  // checked by validateLimits.
  static void decode(const Node& n, access::RateLimit& out, DecodeContext& c);
};

}  // namespace kv::json::detail
