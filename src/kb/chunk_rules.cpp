/*
 * Checks request fields and fills in their defaults. Functions taking a non-const reference write
 * into the caller's value, so later steps must use that value: chunk settings, for one, are
 * applied before the chunk count is checked with them. The last two functions build the JSON text
 * for a row's metadata and for the user scope.
 */
#include "kb/chunk_rules.hpp"

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "chunking/chunker.hpp"
#include "json/codec.hpp"
#include "kb/chunk_table.hpp"

namespace kv::kb {

Result<void> checkIdList(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxItems) return fail("ids must hold 1 to " + std::to_string(kMaxItems) + " items");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index counts from 0, so a bad third id gives "ids[2] must be uuid". Repeated ids pass.
    if (!parseUUID(ids[i])) return fail("ids[" + std::to_string(i) + "] must be uuid");
  }
  return {};
}

Result<void> checkContent(const std::string& content) {
  if (isBlank(content)) return fail("content is required");
  return {};
}

void defaultCollection(std::string& collection) {
  if (isBlank(collection)) collection = "default";
}

Result<void> checkCollection(std::string& collection) {
  defaultCollection(collection);
  if (!validateCollection(collection)) return fail("collection is invalid");
  return {};
}

Result<void> applyChunkSettings(std::int64_t& size, std::int64_t& overlap) {
  // Zeros are replaced before the ranges are checked: 0 and 0 become 800 and 100. With size 200,
  // overlap 199 passes and 200 fails.
  if (size == 0) size = kDefaultChunkSize;
  if (overlap == 0) overlap = kDefaultChunkOverlap;
  if (size < kMinChunkSize) return fail("chunk_size is too small");
  if (overlap < 0 || overlap >= size) return fail("chunk_overlap must be between 0 and chunk_size-1");
  return {};
}

Result<void> checkChunkCount(const std::string& content, std::int64_t size, std::int64_t overlap, std::int64_t maxChunks) {
  // Exactly maxChunks chunks still pass. maxChunks must not be negative, as the cast would make it
  // a huge limit.
  if (chunking::countChunks(content, size, overlap) > static_cast<std::uint64_t>(maxChunks)) {
    return fail("content would make more than " + std::to_string(maxChunks) + " chunks");
  }
  return {};
}

Result<void> resolveDocId(std::string& docID) {
  if (isBlank(docID)) {
    docID = generateUUID();
  } else if (!parseUUID(docID)) {
    return fail("doc_id must be uuid");
  }
  return {};
}

Result<void> checkChunkIndex(std::int64_t chunkIndex) {
  if (chunkIndex < 0) return fail("chunk_index must be >= 0");
  return {};
}

Result<void> checkChunkId(const std::string& id) {
  if (isBlank(id)) return fail("id is required");
  if (!parseUUID(id)) return fail("id must be uuid");
  return {};
}

Result<void> checkVectorLength(const std::vector<double>& vector, std::int64_t dim) {
  if (static_cast<std::int64_t>(vector.size()) != dim) return fail("embedding must be length " + std::to_string(dim));
  return {};
}

Result<std::string> stampMetadata(json::Object metadata, const std::string& collection,
                                  const std::vector<std::string>& users) {
  metadata.insert_or_assign("collection", json::Value(collection));
  json::Array userValues(users.begin(), users.end());
  // The whole member is replaced, so nothing the client put under "permissions" survives; the
  // scope conditions in the statements match on these users. Users a and b give
  // {"users":["a","b"]}.
  metadata.insert_or_assign("permissions", json::Value(json::Object{{"users", json::Value(std::move(userValues))}}));
  auto text = json::encode(metadata);
  if (!text) return fail("metadata must be valid object");
  return text;
}

std::string usersJSON(const std::vector<std::string>& users) {
  json::Array values(users.begin(), users.end());
  // The array holds only strings, so the NaN or infinity that fails the writer cannot occur and
  // the result is taken unchecked.
  return json::encode(json::Value(std::move(values))).value();
}

}  // namespace kv::kb
