/*
 * Decides who may use a route and adds compiled filters to a statement. The admission functions
 * yield the caller's users or a refusal, either returned or written to the response. The bind
 * functions compile a filter from the statement's next placeholder, bind its values and return the
 * condition text.
 */
#include "kb/request_scope.hpp"

#include <span>
#include <variant>

#include "access/auth.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"

namespace kv::kb {

// An empty list counts as a missing one, so callers need a single null test.
const std::vector<std::string>* permittedUsers(const http::Request& req) {
  const auto* users = access::permissionsUsers(req);
  return users && !users->empty() ? users : nullptr;
}

namespace {

unexpected<frame::Refusal> refuseNoUsers() { return frame::refuse(403, "forbidden", "permissions.users not set"); }

}  // namespace

void writeForbiddenNoUsers(http::Response& res) { frame::writeRefusal(res, refuseNoUsers().error()); }

// The method is tested before the users, so a GET without users gets 405, not 403.
Result<const std::vector<std::string>*, frame::Refusal> admitPost(const http::Request& req) {
  if (req.method != "POST") return frame::refuseEmpty(405);
  const auto* users = permittedUsers(req);
  if (!users) return refuseNoUsers();
  return users;
}

const std::vector<std::string>* admitPostWithUsers(const http::Request& req, http::Response& res) {
  auto users = admitPost(req);
  if (!users) frame::writeRefusal(res, users.error());
  return users.value_or(nullptr);
}

namespace {

// The filter must have been compiled from this statement's next placeholder, with nothing bound in
// between: compiled at 3 with two values, its condition names $3 and $4, and the values must land
// there in that order.
std::string bound(pg::StatementBuilder& statement, FilterSQL filter) {
  std::vector<pg::Param> params;
  params.reserve(filter.params.size());
  for (const auto& p : filter.params) {
    // JSON values go as plain text or text arrays because the condition itself holds the casts.
    // The last branch takes whatever is left, so a new FilterParam alternative needs a branch
    // before it.
    if (const auto* t = std::get_if<TextParam>(&p)) params.push_back(pg::Param::text(t->text));
    else if (const auto* l = std::get_if<TextListParam>(&p)) params.push_back(pg::Param::textArray(std::span<const std::string>(l->items)));
    else if (const auto* j = std::get_if<JsonTextParam>(&p)) params.push_back(pg::Param::text(j->json));
    else params.push_back(pg::Param::textArray(std::span<const std::string>(std::get<JsonTextListParam>(p).items)));
  }
  statement.bindNumbered(std::move(params));
  return std::move(filter.condition);
}

}  // namespace

Result<std::string> bindScopedFilter(pg::StatementBuilder& statement, const json::Value* client, const json::Value& scope) {
  auto filter = buildScopedFilterSQL(client, scope, statement.next());
  // A refused filter returns before any of its values are bound.
  if (!filter) return fail(std::move(filter.error()));
  return bound(statement, std::move(*filter));
}

Result<std::string> bindFilter(pg::StatementBuilder& statement, const json::Value& filter) {
  auto compiled = buildFilterSQL(&filter, statement.next());
  if (!compiled) return fail(std::move(compiled.error()));
  return bound(statement, std::move(*compiled));
}

}  // namespace kv::kb
