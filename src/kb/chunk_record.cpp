/*
 * Turns rows of the chunk queries into records. Columns are read by position, and the first one
 * that fails ends the row with its own error; the record is filled once the fixed columns have all
 * been read. The embedding comes last, since its text must still be decoded into doubles.
 */
#include "kb/chunk_record.hpp"

#include "frame/local_time.hpp"
#include "kb/stored_metadata.hpp"

namespace kv::kb {

namespace {

// pgvector writes a vector as "[1,0.5,-2e-05]", which is a JSON array of numbers.
Result<std::vector<double>> readVector(const std::string& text) {
  std::vector<double> values;
  if (auto decoded = json::decode(text, values); !decoded) return fail(decoded.error());
  return values;
}

}  // namespace

Result<ChunkRecord> readChunkRecord(const pg::Row& row) {
  ChunkRecord record;
  // Positions 0 to 7 follow the select lists of kScrollHead and kGetByIds, so a column moved there
  // must move here too.
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto collection = row.text(1);
  if (!collection) return fail(collection.error());
  auto docID = row.text(2);
  if (!docID) return fail(docID.error());
  auto chunkIndex = row.int64(3);
  if (!chunkIndex) return fail(chunkIndex.error());
  auto content = row.text(4);
  if (!content) return fail(content.error());
  auto metadataText = row.json(5);
  if (!metadataText) return fail(metadataText.error());
  auto metadata = readMetadata(*metadataText);
  if (!metadata) return fail(metadata.error());
  auto updatedAt = row.timestamptz(6);
  if (!updatedAt) return fail(updatedAt.error());
  auto embedding = row.optionalText(7);
  if (!embedding) return fail(embedding.error());
  record.id = std::move(*id);
  record.collection = std::move(*collection);
  record.docID = std::move(*docID);
  record.chunkIndex = *chunkIndex;
  record.content = std::move(*content);
  record.metadata = std::move(*metadata);
  record.updatedAt = frame::localTime(*updatedAt);
  // A failed read has already returned above; a NULL column just leaves the embedding unset.
  if (*embedding) {
    auto vector = readVector(**embedding);
    if (!vector) return fail(vector.error());
    record.embedding = std::move(*vector);
  }
  return record;
}

Result<std::vector<ChunkRecord>> readChunkRecords(const pg::Rows& rows, std::size_t count) {
  std::vector<ChunkRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto record = readChunkRecord(rows[i]);
    // Records read so far are dropped, so a success holds exactly count records.
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace kv::kb
