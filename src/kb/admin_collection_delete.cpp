// DELETE /admin/collections/{name}: the operator removes every row of one collection, whatever
// its name (the rest of the percent-decoded path, as stored), and learns how many went.
#include "base/log.hpp"
#include "frame/envelope.hpp"
#include "kb/handlers.hpp"
#include "frame/database.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// The route takes only paths below it, so a name follows.
constexpr std::string_view kPrefix = "/admin/collections/";

// $1 the collection name, as stored.
constexpr pg::Statement kDeleteCollection = R"sql(
WITH gone AS (
  DELETE FROM kb_doc_chunks
  WHERE collection = $1
  RETURNING 1
)
SELECT count(*) FROM gone
)sql";

struct CollectionDeleteResponse {
  std::int64_t deleted = 0;
  static constexpr std::string_view jsonName = "CollectionDeleteResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("deleted", &CollectionDeleteResponse::deleted));
  }
};

awaitable<void> deleteCollection(frame::Database& db, http::Request& req, http::Response& res) {
  if (req.method != "DELETE") co_return frame::writeEmpty(res, 405);
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(req.path.substr(kPrefix.size())));
  auto row = co_await db.queryRow(req, kDeleteCollection, std::move(params));
  auto deleted = row ? row->int64(0) : Result<std::int64_t>(fail(row.error()));
  if (!deleted) {
    logLine("admin.collections delete failed: " + deleted.error().message);
    co_return frame::writeError(res, 500, "delete_failed", "failed to delete collection: " + deleted.error().message);
  }
  frame::writeJSON(res, 200, CollectionDeleteResponse{*deleted});
}

}  // namespace

frame::DatabaseHandler handleAdminCollectionDelete() { return deleteCollection; }

}  // namespace kv::kb
