// GET /collections (the rows the key may see) and GET /admin/collections (all rows): names with
// their chunk counts, in ascending order of name.
#include "frame/envelope.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "frame/database.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

struct CollectionItem {
  std::string name;
  std::int64_t count = 0;
  static constexpr std::string_view jsonName = "CollectionItem";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &CollectionItem::name), json::field("count", &CollectionItem::count));
  }
};

// The body both routes send, for example {"items":[{"name":"default","count":3}]}.
struct CollectionsResponse {
  std::vector<CollectionItem> items;
  static constexpr std::string_view jsonName = "CollectionsResponse";
  static constexpr auto jsonFields() { return std::make_tuple(json::field("items", &CollectionsResponse::items)); }
};

// The statement text must stay valid until the listing ends.
awaitable<void> list(frame::Database& db, pg::Statement sql, std::vector<pg::Param> params, http::Request& req,
                     http::Response& res) {
  // Both routes end here, so their statements must select the collection first and the count
  // second. The order of names comes from the statement's ORDER BY; rows are copied as they
  // arrive.
  auto rows = co_await db.query(req, sql.reading(), std::move(params));
  if (!rows) {
    co_return frame::writeError(res, 500, "collections_failed", "failed to list collections: " + rows.error().message);
  }
  CollectionsResponse out;
  out.items.reserve(rows->size());
  for (const auto& row : *rows) {
    auto name = row.text(0);
    auto count = row.int64(1);
    // The answer is written only after the last row has been read, so a bad row gives a plain 500
    // and never a partial list. No rows at all give a 200 with empty items.
    if (!name || !count) co_return frame::writeError(res, 500, "collections_failed", "failed to read collections");
    out.items.push_back({std::move(*name), *count});
  }
  frame::writeJSON(res, 200, out);
}

awaitable<void> collections(frame::Database& db, http::Request& req, http::Response& res) {
  if (req.method != "GET") co_return frame::writeEmpty(res, 405);
  // A null pointer ends the request before any SQL is built, so the scope below always comes from
  // a user list.
  const auto* users = permittedUsers(req);
  if (!users) co_return writeForbiddenNoUsers(res);
  const json::Value scope = userScopeFilter(*users);
  auto filter = buildFilterSQL(&scope, 1);
  if (!filter) co_return frame::writeInvalidRequest(res, filter.error().message);
  // Head and tail hold no placeholders of their own, so the condition's start at $1 and its
  // parameters make up the whole list.
  std::string sql(sql::kScopedCollectionsHead);
  sql += filter->condition;
  sql += sql::kScopedCollectionsTail;
  std::vector<pg::Param> params;
  appendFilterParams(params, filter->params);
  // sql lives in this coroutine's frame, and awaiting list here keeps it alive until the query is
  // done. Returning the awaitable unawaited would leave the statement pointing at a destroyed
  // string.
  co_await list(db, sql, std::move(params), req, res);
}

// No user condition applies here, so a collection's count can be higher than the one collections
// gives for the same name.
awaitable<void> adminCollections(frame::Database& db, http::Request& req, http::Response& res) {
  if (req.method != "GET") co_return frame::writeEmpty(res, 405);
  std::vector<pg::Param> none;
  co_await list(db, sql::kAllCollections, std::move(none), req, res);
}

}  // namespace

frame::DatabaseHandler handleCollections() { return collections; }

frame::DatabaseHandler handleAdminCollections() { return adminCollections; }

}  // namespace kv::kb
