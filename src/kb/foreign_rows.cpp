/*
 * Answers with one EXISTS query whether stored chunks lie outside a user list. Both entry points
 * pack their arguments into positional parameters and hand them with a prepared statement to
 * exists, which turns the single row into a bool or passes the error on. Nothing is written.
 */
#include "kb/foreign_rows.hpp"

#include "pg/text_array.hpp"

namespace kv::kb {

namespace {

// A row without a stamped user list is outside every scope, as the writes' own tests take it.
constexpr auto kForeignIds = pg::Statement::prepared(R"(
SELECT EXISTS (
  SELECT 1 FROM kb_doc_chunks
  WHERE id = ANY($1::uuid[]) AND (metadata #> '{permissions,users}' @> $2::jsonb) IS NOT TRUE
)
)");

// The stored list must contain all the given users: a chunk stamped ["a","b"] passes for ["a"] but
// counts as foreign for ["a","c"]. With no stamped list the containment is NULL, which IS NOT TRUE
// turns into a match.
constexpr auto kForeignChunksOfDocument = pg::Statement::prepared(R"(
SELECT EXISTS (
  SELECT 1 FROM kb_doc_chunks
  WHERE collection = $1 AND doc_id = $2::uuid AND (metadata #> '{permissions,users}' @> $3::jsonb) IS NOT TRUE
)
)");

boost::asio::awaitable<Result<bool>> exists(db::Session& session, pg::Statement sql,
                                            std::vector<pg::Param> params) {
  auto row = co_await session.queryRow(sql, std::move(params));
  if (!row) co_return fail(row.error());
  co_return row->boolean(0);
}

}  // namespace

boost::asio::awaitable<Result<bool>> anyForeignId(db::Session& session,
                                                  const std::vector<BatchRow>& rows, const std::string& usersJSON) {
  // With no rows the array is empty, ANY matches nothing and the answer is false.
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(pg::textArrayLiteral(ids)));
  params.push_back(pg::Param::text(usersJSON));
  co_return co_await exists(session, kForeignIds, std::move(params));
}

boost::asio::awaitable<Result<bool>> documentHasForeignChunks(db::Session& session,
                                                              const std::string& collection, const std::string& docID,
                                                              const std::string& usersJSON) {
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(collection));
  params.push_back(pg::Param::text(docID));
  params.push_back(pg::Param::text(usersJSON));
  co_return co_await exists(session, kForeignChunksOfDocument, std::move(params));
}

}  // namespace kv::kb
