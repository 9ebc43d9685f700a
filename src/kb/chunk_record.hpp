#pragma once
// A stored chunk as /kb/get and /kb/scroll answer it, and how it is read from their rows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "pg/rows.hpp"

namespace kv::kb {

struct ChunkRecord {
  std::string id;
  std::string collection;
  std::string docID;
  std::int64_t chunkIndex = 0;
  std::string content;
  json::Value metadata;
  json::Time updatedAt;
  std::optional<std::vector<double>> embedding;  // only when the request asked for it
  static constexpr std::string_view jsonName = "ChunkRecord";
  static constexpr auto jsonFields() {
    using R = ChunkRecord;
    return std::make_tuple(json::field("id", &R::id), json::field("collection", &R::collection),
                           json::field("doc_id", &R::docID), json::field("chunk_index", &R::chunkIndex),
                           json::field("content", &R::content), json::field("metadata", &R::metadata),
                           json::field("updated_at", &R::updatedAt), json::fieldOmitEmpty("embedding", &R::embedding));
  }
};

// Reads a row whose columns are, in this order: id::text, collection, doc_id::text, chunk_index,
// content, metadata, updated_at, and the embedding as text or NULL when it was not asked for.
Result<ChunkRecord> readChunkRecord(const pg::Row& row);

// The first count rows (count at most rows.size()), each read by readChunkRecord; the first
// failure fails them all.
Result<std::vector<ChunkRecord>> readChunkRecords(const pg::Rows& rows, std::size_t count);

}  // namespace kv::kb
