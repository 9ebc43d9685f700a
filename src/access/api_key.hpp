#pragma once
// The record of one API key as stores hand it out and the admin API shows it. Neither the key
// text nor its hash is part of it.
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace kv::access {

struct AdminApiKey {
  std::string ID;
  std::string Label;
  std::vector<std::string> PermissionsUsers;
  std::string Status;
  json::Time CreatedAt;
  std::optional<json::Time> LastUsedAt;  // absent until the first successful authentication

  static constexpr std::string_view jsonName = "AdminApiKey";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &AdminApiKey::ID), json::field("label", &AdminApiKey::Label),
                           json::field("permissions_users", &AdminApiKey::PermissionsUsers),
                           json::field("status", &AdminApiKey::Status),
                           json::field("created_at", &AdminApiKey::CreatedAt),
                           json::fieldOmitEmpty("last_used_at", &AdminApiKey::LastUsedAt));
  }
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";

}  // namespace kv::access
