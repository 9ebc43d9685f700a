// POST /kb/delete: removes the rows of one collection chosen by ids, by doc_id or by a metadata
// filter, among those the key can see, in one statement, and answers how many went. Rows the key
// cannot see are never removed nor counted; ids that match nothing are not an error.
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_table.hpp"
#include "kb/deleted_count.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "pg/text_array.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// $1 collection, $2 the ids (a uuid array literal), $3 the key's users as a JSON array.
constexpr auto kDeleteByIds = pg::Statement::prepared(R"sql(
WITH gone AS (
  DELETE FROM kb_doc_chunks
  WHERE collection = $1 AND id = ANY($2::uuid[])
    AND metadata #> '{permissions,users}' @> $3::jsonb
  RETURNING 1
)
SELECT count(*) FROM gone
)sql");

// $1 collection, $2 doc_id, $3 the key's users as a JSON array.
constexpr auto kDeleteByDocId = pg::Statement::prepared(R"sql(
WITH gone AS (
  DELETE FROM kb_doc_chunks
  WHERE collection = $1 AND doc_id = $2::uuid
    AND metadata #> '{permissions,users}' @> $3::jsonb
  RETURNING 1
)
SELECT count(*) FROM gone
)sql");

// kDeleteByFilterHead, the client's filter joined with the user scope, kDeleteByFilterTail.
constexpr std::string_view kDeleteByFilterHead = R"sql(
WITH gone AS (
  DELETE FROM kb_doc_chunks
  WHERE collection = $collection AND )sql";
constexpr std::string_view kDeleteByFilterTail = R"sql(
  RETURNING 1
)
SELECT count(*) FROM gone
)sql";

struct KbDeleteRequest {
  std::string collection;
  std::vector<std::string> ids;
  std::string docID;
  std::optional<json::Object> filter;
  static constexpr std::string_view jsonName = "KbDeleteRequest";
  static constexpr auto jsonFields() {
    using R = KbDeleteRequest;
    return std::make_tuple(json::field("collection", &R::collection), json::field("ids", &R::ids),
                           json::field("doc_id", &R::docID), json::field("filter", &R::filter));
  }
};

awaitable<void> deleteChunks(db::Session& session, http::Request& req, http::Response& res) {
  KbDeleteRequest body;
  const auto* users = co_await admitCollectionRequest(req, res, body);
  if (!users) co_return;
  const bool byIds = !body.ids.empty();
  const bool byDoc = !isBlank(body.docID);
  const bool byFilter = body.filter && !body.filter->empty();
  if (byIds + byDoc + byFilter != 1) {
    co_return frame::writeInvalidRequest(res, "exactly one of ids, doc_id or filter is required");
  }

  // The fixed statements' parameters: the collection, what names the rows, the key's users.
  const auto fixed = [&](pg::Param rows) {
    std::vector<pg::Param> params;
    params.push_back(pg::Param::text(body.collection));
    params.push_back(std::move(rows));
    params.push_back(pg::Param::text(usersJSON(*users)));
    return params;
  };
  std::vector<pg::Param> params;
  pg::Statement statement = kDeleteByIds;
  if (byIds) {
    if (auto ok = checkIdList(body.ids); !ok) co_return frame::writeInvalidRequest(res, ok.error().message);
    params = fixed(pg::Param::text(pg::textArrayLiteral(body.ids)));
  } else if (byDoc) {
    if (!parseUUID(body.docID)) co_return frame::writeInvalidRequest(res, "doc_id must be uuid");
    statement = kDeleteByDocId;
    params = fixed(pg::Param::text(body.docID));
  } else {
    const json::Value scope = userScopeFilter(*users);
    const json::Value client(std::move(*body.filter));
    if (auto one = checkOneOperatorPerNode(client); !one) co_return frame::writeInvalidRequest(res, one.error().message);
    pg::StatementBuilder built;
    built.bind("collection", pg::Param::text(body.collection));
    auto condition = bindScopedFilter(built, &client, scope);
    if (!condition) co_return frame::writeInvalidRequest(res, condition.error().message);
    built.append(kDeleteByFilterHead).append(*condition).append(kDeleteByFilterTail);
    std::tie(statement, params) = built.take();
  }

  co_await answerDeletedCount(session, res, statement, std::move(params), "kb.delete", "failed to delete chunks");
}

}  // namespace

frame::DatabaseHandler handleKbDelete() { return deleteChunks; }

}  // namespace kv::kb
