#pragma once
// The record of one API key as stores hand it out and the admin API shows it. Neither the key
// text nor its hash is part of it.
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace kv::access {

struct AdminAPIKey {
  std::string id;
  std::string label;
  std::vector<std::string> permissionsUsers;
  std::string status;
  json::Time createdAt;
  std::optional<json::Time> lastUsedAt;  // absent until the first successful authentication

  static constexpr std::string_view jsonName = "AdminApiKey";  // as refusals name it: unchanged
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &AdminAPIKey::id), json::field("label", &AdminAPIKey::label),
                           json::field("permissions_users", &AdminAPIKey::permissionsUsers),
                           json::field("status", &AdminAPIKey::status),
                           json::field("created_at", &AdminAPIKey::createdAt),
                           json::fieldOmitEmpty("last_used_at", &AdminAPIKey::lastUsedAt));
  }
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";

}  // namespace kv::access
