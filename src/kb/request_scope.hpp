#pragma once
// What the knowledge-base endpoints share about the caller and the statement parameters.
#include <string>
#include <vector>

#include "http/message.hpp"
#include "kb/filter.hpp"
#include "pg/param.hpp"

namespace kv::kb {

// The permitted users attached by API-key authentication, or none when missing or empty.
const std::vector<std::string>* permittedUsers(const http::Request& req);

// Answers 403 "permissions.users not set".
void writeForbiddenNoUsers(http::Response& res);

// The checks of the POST-only routes before their body is read: any other method gets a bare
// 405, a key without users the 403 above. The users, or none when the answer has been written.
const std::vector<std::string>* admitPostWithUsers(const http::Request& req, http::Response& res);

// Appends the parameters of a compiled filter in placeholder order.
void appendFilterParams(std::vector<pg::Param>& params, const std::vector<FilterParam>& filterParams);

}  // namespace kv::kb
