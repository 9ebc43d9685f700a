#include "kb/row_batch.hpp"

#include "kb/chunk_table.hpp"
#include "pg/text_array.hpp"

namespace kv::kb {

namespace {

// The arrays travel as untyped array literals that the casts read directly. A conflicting row
// that the writer cannot see is skipped by the WHERE and so missing from the count.
constexpr auto kWriteRows = pg::Statement::prepared(
    "\nWITH written AS (\n"
    "  INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding, updated_at)\n"
    "  SELECT id, doc_id, chunk_index, $1, content, metadata, embedding, now()\n"
    "  FROM unnest($2::uuid[], $3::uuid[], $4::bigint[], $5::text[], $6::jsonb[], $7::vector[])\n"
    "    AS chunk(id, doc_id, chunk_index, content, metadata, embedding)\n"
    "  ON CONFLICT (id) DO UPDATE\n"
    "  SET doc_id = EXCLUDED.doc_id,\n"
    "      chunk_index = EXCLUDED.chunk_index,\n"
    "      collection = EXCLUDED.collection,\n"
    "      content = EXCLUDED.content,\n"
    "      metadata = EXCLUDED.metadata,\n"
    "      embedding = EXCLUDED.embedding,\n"
    "      updated_at = now()\n"
    "  WHERE kb_doc_chunks.metadata #> '{permissions,users}' @> $8::jsonb\n"
    "  RETURNING 1\n"
    ")\n"
    "SELECT count(*) FROM written\n");

pg::Param arrayParam(const std::vector<std::string>& elements) {
  return pg::Param::text(pg::textArrayLiteral(elements));
}

}  // namespace

boost::asio::awaitable<Result<bool>> writeRows(pg::Transaction& transaction, const std::string& collection,
                                               const std::vector<BatchRow>& rows, const std::string& usersJSON) {
  std::vector<std::string> ids, docIds, indexes, contents, metadata, vectors;
  for (auto* column : {&ids, &docIds, &indexes, &contents, &metadata, &vectors}) column->reserve(rows.size());
  for (const auto& row : rows) {
    ids.push_back(row.id);
    docIds.push_back(row.docId);
    indexes.push_back(std::to_string(row.chunkIndex));
    contents.push_back(row.content);
    metadata.push_back(row.metadata);
    vectors.push_back(vectorLiteral(row.vector));
  }
  std::vector<pg::Param> params;
  params.reserve(8);
  params.push_back(pg::Param::text(collection));
  params.push_back(arrayParam(ids));
  params.push_back(arrayParam(docIds));
  params.push_back(arrayParam(indexes));
  params.push_back(arrayParam(contents));
  params.push_back(arrayParam(metadata));
  params.push_back(arrayParam(vectors));
  params.push_back(pg::Param::text(usersJSON));
  auto result = co_await transaction.query(kWriteRows, std::move(params));
  if (!result) co_return fail(result.error());
  if (result->empty()) co_return fail(Error{"no rows in result set"});
  auto written = (*result)[0].int64(0);
  if (!written) co_return fail(written.error());
  co_return *written == static_cast<std::int64_t>(rows.size());
}

}  // namespace kv::kb
