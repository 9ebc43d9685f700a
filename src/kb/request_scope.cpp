/*
 * Decides who the caller is before an endpoint does its work, writing the refusal itself, and
 * turns compiled filter values into statement parameters.
 */
#include "kb/request_scope.hpp"

#include "access/auth.hpp"
#include "frame/envelope.hpp"

namespace kv::kb {

const std::vector<std::string>* permittedUsers(const http::Request& req) {
  const auto* users = access::permissionsUsers(req);
  // An empty list must count as none: jsonb containment of [] holds for any array, so it would
  // match every stamped row.
  return users && !users->empty() ? users : nullptr;
}

void writeForbiddenNoUsers(http::Response& res) {
  frame::writeError(res, 403, "forbidden", "permissions.users not set");
}

const std::vector<std::string>* admitPostWithUsers(const http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    frame::writeEmpty(res, 405);
    return nullptr;
  }
  const auto* users = permittedUsers(req);
  if (!users) writeForbiddenNoUsers(res);
  return users;
}

// Call this when params holds exactly the values before the filter's first placeholder: with three
// pushed, the filter must start at $4.
void appendFilterParams(std::vector<pg::Param>& params, const std::vector<FilterParam>& filterParams) {
  for (const auto& p : filterParams) {
    if (const auto* t = std::get_if<TextParam>(&p)) params.push_back(pg::Param::text(t->text));
    else if (const auto* l = std::get_if<TextListParam>(&p)) params.push_back(pg::Param::textArray(std::span<const std::string>(l->items)));
    else if (const auto* j = std::get_if<JsonTextParam>(&p)) params.push_back(pg::Param::text(j->json));
    else params.push_back(pg::Param::textArray(std::span<const std::string>(std::get<JsonTextListParam>(p).items)));
  }
}

}  // namespace kv::kb
