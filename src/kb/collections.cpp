// GET /collections (the rows the key may see) and GET /admin/collections (all rows): names with
// their chunk counts, in ascending order of name.
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// One element of the answer's list. The names given in jsonFields are the keys of the JSON object,
// so renaming a member leaves the answer unchanged while renaming a string there changes it.
struct CollectionItem {
  std::string name;
  std::int64_t count = 0;
  static constexpr std::string_view jsonName = "CollectionItem";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &CollectionItem::name), json::field("count", &CollectionItem::count));
  }
};

struct CollectionsResponse {
  std::vector<CollectionItem> items;
  static constexpr std::string_view jsonName = "CollectionsResponse";
  static constexpr auto jsonFields() { return std::make_tuple(json::field("items", &CollectionsResponse::items)); }
};

// Both routes end here, so they share one answer shape and one error code. The statement must
// select the name as column 0 and the count as column 1. Rows are answered in the order the
// statement gives them; nothing is sorted here.
awaitable<void> list(db::Session& session, pg::Statement sql, std::vector<pg::Param> params,
                     http::Response& res) {
  auto rows = co_await session.query(sql.reading(), std::move(params));
  if (!rows) {
    co_return frame::writeError(res, 500, "collections_failed", "failed to list collections: " + rows.error().message);
  }
  CollectionsResponse out;
  out.items.reserve(rows->size());
  for (const auto& row : *rows) {
    auto name = row.text(0);
    auto count = row.int64(1);
    // One unreadable row fails the whole request. Nothing has been written to res by then, so a
    // partial list never goes out.
    if (!name || !count) co_return frame::writeError(res, 500, "collections_failed", "failed to read collections");
    out.items.push_back({std::move(*name), *count});
  }
  frame::writeJSON(res, 200, out);
}

awaitable<void> collections(db::Session& session, http::Request& req, http::Response& res) {
  if (req.method != "GET") co_return frame::writeEmpty(res, 405);
  // A null pointer ends the request here, before userScopeFilter dereferences it to build the
  // condition.
  const auto* users = permittedUsers(req);
  if (!users) co_return writeForbiddenNoUsers(res);
  const json::Value scope = userScopeFilter(*users);
  pg::StatementBuilder statement;
  // The filter's values are bound in the same builder that then receives the text, so the
  // placeholders in the condition and the parameters given by take() belong together.
  auto condition = bindFilter(statement, scope);
  if (!condition) co_return frame::writeInvalidRequest(res, condition.error().message);
  statement.append(sql::kScopedCollectionsHead).append(*condition).append(sql::kScopedCollectionsTail);
  auto [sql, params] = statement.take();
  co_await list(session, sql, std::move(params), res);
}

awaitable<void> adminCollections(db::Session& session, http::Request& req, http::Response& res) {
  if (req.method != "GET") co_return frame::writeEmpty(res, 405);
  // The fixed statement has no placeholders, hence the empty parameter list.
  std::vector<pg::Param> none;
  co_await list(session, sql::kAllCollections, std::move(none), res);
}

}  // namespace

frame::DatabaseHandler handleCollections() { return collections; }

frame::DatabaseHandler handleAdminCollections() { return adminCollections; }

}  // namespace kv::kb
