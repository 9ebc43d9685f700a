// POST /kb/upsert-batch: up to 1000 chunks of one collection, each checked and stamped as the
// single upsert does, the missing vectors computed a few at a time, then all rows written in one
// transaction: all or nothing. An id naming a row that the key cannot see writes nothing (403),
// and is looked for before any vector is computed.
#include <algorithm>
#include <map>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "db/session.hpp"
#include "embedding/embedder.hpp"
#include "frame/envelope.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_table.hpp"
#include "kb/embed_all.hpp"
#include "kb/foreign_rows.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/row_batch.hpp"
#include "kb/write_failure.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

struct BatchChunk {
  std::string id;
  std::string content;
  std::vector<double> embedding;
  json::Object metadata;
  std::string docID;
  std::int64_t chunkIndex = 0;
  static constexpr std::string_view jsonName = "BatchChunk";
  static constexpr auto jsonFields() {
    using R = BatchChunk;
    return std::make_tuple(json::field("id", &R::id), json::field("content", &R::content),
                           json::field("embedding", &R::embedding), json::field("metadata", &R::metadata),
                           json::field("doc_id", &R::docID), json::field("chunk_index", &R::chunkIndex));
  }
};

struct KbUpsertBatchRequest {
  std::string collection;
  std::vector<BatchChunk> chunks;
  static constexpr std::string_view jsonName = "KbUpsertBatchRequest";
  static constexpr auto jsonFields() {
    using R = KbUpsertBatchRequest;
    return std::make_tuple(json::field("collection", &R::collection), json::field("chunks", &R::chunks));
  }
};

struct KbUpsertBatchResponse {
  std::vector<std::string> ids;
  std::int64_t count = 0;
  static constexpr std::string_view jsonName = "KbUpsertBatchResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("ids", &KbUpsertBatchResponse::ids),
                           json::field("count", &KbUpsertBatchResponse::count));
  }
};

std::string itemPrefix(std::size_t i) { return "chunks[" + std::to_string(i) + "]: "; }

// Uuids compare without regard to letter case, as the database does.
std::string idKey(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

// Checks one chunk by the single upsert's rules and makes its row (vector still missing when
// none was sent); fails with the message for the client, without the item's prefix.
Result<BatchRow> prepareRow(BatchChunk& chunk, const std::string& collection, const std::vector<std::string>& users,
                            std::int64_t dim) {
  if (auto ok = checkContent(chunk.content); !ok) return fail(ok.error());
  if (auto ok = resolveDocId(chunk.docID); !ok) return fail(ok.error());
  if (auto ok = checkChunkIndex(chunk.chunkIndex); !ok) return fail(ok.error());
  if (isBlank(chunk.id)) {
    chunk.id = generateUUID();
  } else if (auto ok = checkChunkId(chunk.id); !ok) {
    return fail(ok.error());
  }
  if (!chunk.embedding.empty()) {
    if (auto ok = checkVectorLength(chunk.embedding, dim); !ok) return fail(ok.error());
    if (auto ok = validateVectorValues(chunk.embedding, "embedding"); !ok) return fail(ok.error());
  }
  if (auto ok = validateChunkWrite(collection, chunk.content, chunk.metadata); !ok) return fail(ok.error());
  auto metadata = stampMetadata(std::move(chunk.metadata), collection, users);
  if (!metadata) return fail(metadata.error());
  return BatchRow{chunk.id, chunk.docID, chunk.chunkIndex, std::move(chunk.content), std::move(*metadata),
                  std::move(chunk.embedding)};
}

void writeStorageFailed(http::Response& res, const Error& e) {
  writeUpsertFailure(res, "kb.upsert-batch", "failed to upsert chunks", e);
}

// Writes the rows in one transaction; answers a failure or the foreign id itself.
awaitable<bool> store(db::Session& session, const std::string& collection, const std::vector<BatchRow>& rows,
                      const std::string& scopeUsers, http::Response& res) {
  auto storageFailed = [&](const Error& e) {
    writeStorageFailed(res, e);
    return false;
  };
  auto transaction = co_await session.begin();
  if (!transaction) co_return storageFailed(transaction.error());
  auto committed = co_await commitRows(*transaction, collection, rows, scopeUsers);
  if (!committed) co_return storageFailed(committed.error());
  if (!*committed) frame::writeError(res, 403, "forbidden", kForeignChunkMessage);
  co_return *committed;
}

awaitable<void> upsertBatch(const embedding::EmbeddingSource& embeddings, db::Session& session, http::Request& req,
                            http::Response& res) {
  KbUpsertBatchRequest body;
  const auto* users = co_await admitCollectionRequest(req, res, body);
  if (!users) co_return;
  if (body.chunks.empty() || body.chunks.size() > kMaxItems) {
    co_return frame::writeInvalidRequest(res, "chunks must hold 1 to " + std::to_string(kMaxItems) + " items");
  }
  const auto [dim, embedder] = embeddings();

  std::vector<BatchRow> rows;
  rows.reserve(body.chunks.size());
  std::map<std::string, std::size_t> positions;  // of each id, to refuse repeats
  for (std::size_t i = 0; i < body.chunks.size(); ++i) {
    auto row = prepareRow(body.chunks[i], body.collection, *users, dim);
    if (!row) co_return frame::writeInvalidRequest(res, itemPrefix(i) + row.error().message);
    const auto [earlier, fresh] = positions.emplace(idKey(row->id), i);
    if (!fresh) {
      co_return frame::writeInvalidRequest(res,
                                           itemPrefix(i) + "id repeats chunks[" + std::to_string(earlier->second) + "]");
    }
    rows.push_back(std::move(*row));
  }

  const std::string scopeUsers = usersJSON(*users);
  const bool embeds = std::any_of(rows.begin(), rows.end(), [](const BatchRow& row) { return row.vector.empty(); });
  if (embeds) {  // a foreign id refused before the calls are paid for
    auto foreign = co_await anyForeignId(session, rows, scopeUsers);
    if (!foreign) co_return writeStorageFailed(res, foreign.error());
    if (*foreign) co_return frame::writeError(res, 403, "forbidden", kForeignChunkMessage);
  }
  auto completed = co_await completeVectors(*embedder, rows, dim);
  if (!completed) {
    const VectorFailure& failure = completed.error();
    co_return frame::writeError(res, 400, failure.code, itemPrefix(failure.index) + failure.message);
  }

  const bool stored = co_await store(session, body.collection, rows, scopeUsers, res);
  if (!stored) co_return;
  KbUpsertBatchResponse out;
  out.ids.reserve(rows.size());
  for (auto& row : rows) out.ids.push_back(std::move(row.id));
  out.count = static_cast<std::int64_t>(out.ids.size());
  frame::writeJSON(res, 200, out);
}

}  // namespace

frame::DatabaseHandler handleKbUpsertBatch(embedding::EmbeddingSource embeddings) {
  return [embeddings = std::move(embeddings)](db::Session& session, http::Request& req, http::Response& res) {
    return upsertBatch(embeddings, session, req, res);
  };
}

}  // namespace kv::kb
