// DELETE /admin/collections/{name}: the operator removes every row of one collection, whatever
// its name (the rest of the percent-decoded path, as stored), and learns how many went.
#include "base/unicode.hpp"
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "kb/deleted_count.hpp"
#include "kb/handlers.hpp"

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

awaitable<void> deleteCollection(db::Session& session, http::Request& req, http::Response& res) {
  if (req.method != "DELETE") co_return frame::writeEmpty(res, 405);
  std::string name = req.path.substr(kPrefix.size());
  // No stored name holds what the database cannot store ("%00", "%FF").
  if (!isStorableText(name)) co_return frame::writeInvalidRequest(res, "collection is invalid");
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(std::move(name)));
  co_await answerDeletedCount(session, res, kDeleteCollection, std::move(params), "admin.collections delete",
                             "failed to delete collection");
}

}  // namespace

frame::DatabaseHandler handleAdminCollectionDelete() { return deleteCollection; }

}  // namespace kv::kb
