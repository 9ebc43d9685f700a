#pragma once
// The upsert's rules for what a chunk must be and what it carries, shared by every route that
// writes rows (and, for the collection, by every route of the lifecycle). Each check fails with
// the message the client is shown (400 "invalid_request"). Pure functions: thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kv::kb {

inline constexpr std::int64_t kDefaultChunkSize = 800;
inline constexpr std::int64_t kDefaultChunkOverlap = 100;
inline constexpr std::int64_t kMinChunkSize = 200;

// The 403 "forbidden" of a write naming an existing row that the key cannot see.
inline constexpr std::string_view kForeignChunkMessage = "id belongs to a chunk outside this key's permitted users";

// The most ids, chunks or rows that one lifecycle request may name or ask for.
inline constexpr std::size_t kMaxItems = 1000;

// 1 to kMaxItems ids, each a uuid: "ids must hold 1 to 1000 items", "ids[%d] must be uuid".
Result<void> checkIdList(const std::vector<std::string>& ids);

// "content is required" unless the text holds a character other than white space.
Result<void> checkContent(const std::string& content);

// Blank becomes "default", as the upsert stores it.
void defaultCollection(std::string& collection);

// The collection of a lifecycle route: blank is "default"; any other name must pass
// validateCollection, else "collection is invalid".
Result<void> checkCollection(std::string& collection);

// 0 means 800 and 100; then "chunk_size is too small" below 200, and the overlap must lie in
// 0 .. size-1.
Result<void> applyChunkSettings(std::int64_t& size, std::int64_t& overlap);

// "content would make more than %d chunks" when splitting the content (by applied settings) would
// make more than maxChunks chunks. Counted without making them: one request must not buy
// unbounded work.
Result<void> checkChunkCount(const std::string& content, std::int64_t size, std::int64_t overlap, std::int64_t maxChunks);

// Blank becomes a fresh id; anything else must be a uuid ("doc_id must be uuid").
Result<void> resolveDocId(std::string& docID);

// "chunk_index must be >= 0".
Result<void> checkChunkIndex(std::int64_t chunkIndex);

// "id is required" when blank, "id must be uuid" when not of the uuid shape.
Result<void> checkChunkId(const std::string& id);

// "embedding must be length %d" unless the vector has dim components.
Result<void> checkVectorLength(const std::vector<double>& vector, std::int64_t dim);

// The client's metadata with "collection" set to the collection and "permissions" replaced by
// {"users": users}, as JSON text; "metadata must be valid object" when it cannot be written.
Result<std::string> stampMetadata(json::Object metadata, const std::string& collection,
                                  const std::vector<std::string>& users);

// The users as a JSON array: the parameter of the scope condition
// metadata #> '{permissions,users}' @> $n::jsonb.
std::string usersJSON(const std::vector<std::string>& users);

}  // namespace kv::kb
