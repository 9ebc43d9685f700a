#pragma once
// The record of one API key as stores hand it out and the admin API shows it. Neither the key
// text nor its hash is part of it.
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace kv::access {

struct AdminApiKey {
  std::string id;
  std::string label;
  std::vector<std::string> permissionsUsers;
  std::string status;
  json::Time createdAt;
  std::optional<json::Time> lastUsedAt;  // absent until the first successful authentication

  static constexpr std::string_view jsonName = "AdminApiKey";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &AdminApiKey::id), json::field("label", &AdminApiKey::label),
                           json::field("permissions_users", &AdminApiKey::permissionsUsers),
                           json::field("status", &AdminApiKey::status),
                           json::field("created_at", &AdminApiKey::createdAt),
                           json::fieldOmitEmpty("last_used_at", &AdminApiKey::lastUsedAt));
  }
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";

}  // namespace kv::access
