#include "kb/row_batch.hpp"

#include <charconv>

#include "kb/chunk_table.hpp"
#include "pg/binary_array.hpp"
#include "pg/errors.hpp"
#include "pg/text_array.hpp"

namespace kv::kb {

namespace {

// The arrays travel untyped, read by the casts: array literals, and the vectors in the binary form,
// which the server reads many times faster than their text. A conflicting row that the writer
// cannot see is skipped by the WHERE and so missing from the count.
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

// The binary form names its element type by OID, which the extension got when it was created in
// this database: looked up in the writing transaction itself, so it is always this database's.
constexpr auto kVectorType = pg::Statement::prepared("SELECT 'vector'::regtype::oid::bigint");

// Each column's array written in one pass over the rows: no string per element, and each vector
// written straight into its place in the binary array.
struct Columns {
  Columns(const std::vector<BatchRow>& rows, pg::Oid vectorType) {
    std::size_t vectorBytes = 0, contentText = 2, metadataText = 2;
    for (const auto& row : rows) {
      vectorBytes += 4 + vectorBinarySize(row.vector);
      contentText += row.content.size() + 3;
      metadataText += row.metadata.size() + 8;
    }
    pg::TextArrayWriter idColumn(rows.size() * 39 + 2), docIdColumn(rows.size() * 39 + 2),
        indexColumn(rows.size() * 8 + 2), contentColumn(contentText), metadataColumn(metadataText);
    pg::BinaryArrayWriter vectorColumn(vectorType, rows.size(), vectorBytes);
    char digits[24];
    for (const auto& row : rows) {
      idColumn.add(row.id);
      docIdColumn.add(row.docID);
      indexColumn.add(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, row.chunkIndex).ptr));
      contentColumn.add(row.content);
      metadataColumn.add(row.metadata);
      writeVectorBinary(vectorColumn.addElement(vectorBinarySize(row.vector)), row.vector);
    }
    ids = std::move(idColumn).finish();
    docIds = std::move(docIdColumn).finish();
    indexes = std::move(indexColumn).finish();
    contents = std::move(contentColumn).finish();
    metadata = std::move(metadataColumn).finish();
    vectors = std::move(vectorColumn).finish();
  }

  std::string ids, docIds, indexes, contents, metadata, vectors;
};

}  // namespace

boost::asio::awaitable<Result<bool>> writeRows(pg::Transaction& transaction, const std::string& collection,
                                               const std::vector<BatchRow>& rows, const std::string& usersJSON) {
  auto vectorType = co_await transaction.query(kVectorType);
  if (!vectorType) co_return fail(vectorType.error());
  if (vectorType->empty()) co_return fail(pg::noRowsError());
  auto vectorOid = (*vectorType)[0].int64(0);
  if (!vectorOid) co_return fail(vectorOid.error());
  Columns columns(rows, static_cast<pg::Oid>(*vectorOid));
  std::vector<pg::Param> params;
  params.reserve(8);
  params.push_back(pg::Param::text(collection));
  params.push_back(pg::Param::text(std::move(columns.ids)));
  params.push_back(pg::Param::text(std::move(columns.docIds)));
  params.push_back(pg::Param::text(std::move(columns.indexes)));
  params.push_back(pg::Param::text(std::move(columns.contents)));
  params.push_back(pg::Param::text(std::move(columns.metadata)));
  params.push_back(pg::Param::binary(std::move(columns.vectors)));
  params.push_back(pg::Param::text(usersJSON));
  auto result = co_await transaction.query(kWriteRows, std::move(params));
  if (!result) co_return fail(result.error());
  if (result->empty()) co_return fail(pg::noRowsError());
  auto written = (*result)[0].int64(0);
  if (!written) co_return fail(written.error());
  co_return *written == static_cast<std::int64_t>(rows.size());
}

boost::asio::awaitable<Result<bool>> commitRows(pg::Transaction& transaction, const std::string& collection,
                                                const std::vector<BatchRow>& rows, const std::string& usersJSON) {
  auto written = co_await writeRows(transaction, collection, rows, usersJSON);
  if (!written) co_return fail(written.error());
  if (!*written) {
    co_await transaction.rollback();
    co_return false;
  }
  auto committed = co_await transaction.commit();
  if (!committed) co_return fail(committed.error());
  co_return true;
}

}  // namespace kv::kb
