// /kb/upsert: one chunk under the client's id, or a document split into chunks under fresh ids,
// each row stamped with its collection and the calling key's users. An existing row is
// overwritten only when the calling key could read it; otherwise nothing changes and the answer
// is 403. There is no transaction around the chunks of one document: rows written before a
// failing chunk stay.
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "chunking/chunker.hpp"
#include "db/session.hpp"
#include "embedding/embedder.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/document_route.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/write_failure.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

struct KbUpsertRequest {
  // The row's id for a single chunk; the chunked path gives each row a fresh one and never reads
  // this.
  std::string id;
  std::string docID;
  // Stored for a single chunk; a split document numbers its rows from 0 instead.
  std::int64_t chunkIndex = 0;
  std::string collection;
  std::string content;
  json::Object metadata;
  std::vector<double> embedding;
  bool autoChunk = false;
  std::int64_t chunkSize = 0;
  std::int64_t chunkOverlap = 0;
  static constexpr std::string_view jsonName = "KbUpsertRequest";
  static constexpr auto jsonFields() {
    using R = KbUpsertRequest;
    return std::make_tuple(json::field("id", &R::id), json::field("doc_id", &R::docID),
                           json::field("chunk_index", &R::chunkIndex), json::field("collection", &R::collection),
                           json::field("content", &R::content), json::field("metadata", &R::metadata),
                           json::field("embedding", &R::embedding), json::field("auto_chunk", &R::autoChunk),
                           json::field("chunk_size", &R::chunkSize), json::field("chunk_overlap", &R::chunkOverlap));
  }
};

struct ChunkRef {
  std::string id;
  std::int64_t chunkIndex = 0;
  static constexpr std::string_view jsonName = "ChunkRef";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &ChunkRef::id), json::field("chunk_index", &ChunkRef::chunkIndex));
  }
};

// `updated` is true when at least one row was overwritten. `chunks` stays empty for a single row
// and is then left out; for a split document `id` is that of its first chunk.
struct KbUpsertResponse {
  std::string id;
  std::string docID;
  bool updated = false;
  std::vector<ChunkRef> chunks;
  static constexpr std::string_view jsonName = "KbUpsertResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &KbUpsertResponse::id), json::field("doc_id", &KbUpsertResponse::docID),
                           json::field("updated", &KbUpsertResponse::updated),
                           json::fieldOmitEmpty("chunks", &KbUpsertResponse::chunks));
  }
};

// One row to write; what every row of a request shares is in the request.
struct RowWrite {
  std::string id;
  std::int64_t chunkIndex;
  std::string content;
  std::vector<double> vector;
};

enum class WriteOutcome { inserted, updated, foreign };

// Runs the upsert for one row and reads its outcome from the boolean it returns, true for an
// overwritten row. Of `req` only the doc id and the collection are read, so the caller may have
// moved its metadata and embedding out.
awaitable<Result<WriteOutcome>> writeRow(db::Session& session, const KbUpsertRequest& req,
                                         const std::string& metadata, const std::string& scopeUsers, const RowWrite& row) {
  std::vector<pg::Param> params;
  params.reserve(8);
  // Bound by position: the order has to stay that of the placeholders in sql::kUpsert.
  params.push_back(pg::Param::text(row.id));
  params.push_back(pg::Param::text(req.docID));
  params.push_back(pg::Param::int64(row.chunkIndex));
  params.push_back(pg::Param::text(req.collection));
  params.push_back(pg::Param::text(row.content));
  params.push_back(pg::Param::text(metadata));
  params.push_back(pg::Param::text(vectorLiteral(row.vector)));
  params.push_back(pg::Param::text(scopeUsers));
  auto result = co_await session.queryRow(sql::kUpsert, std::move(params));
  if (!result) {
    // No row back means that the id belongs to a chunk the calling key could not read; that is an
    // outcome with its own answer, not an error.
    if (result.error().is(ErrorKind::no_rows)) co_return WriteOutcome::foreign;
    co_return fail(result.error());
  }
  auto updated = result->boolean(0);
  if (!updated) co_return fail(updated.error());
  co_return *updated ? WriteOutcome::updated : WriteOutcome::inserted;
}

// Answers the failure of a row write; true when the write succeeded.
bool answerWrite(const Result<WriteOutcome>& outcome, http::Response& res) {
  if (!outcome) {
    writeUpsertFailure(res, "kb.upsert", "failed to upsert document", outcome.error());
    return false;
  }
  if (*outcome == WriteOutcome::foreign) {
    frame::writeError(res, 403, "forbidden", kForeignChunkMessage);
    return false;
  }
  return true;
}

// Checks and defaults in their fixed order; nothing, or the refusal.
Result<void, frame::Refusal> prepare(KbUpsertRequest& body) {
  // The first failure decides the answer, so the later steps run only once the content has passed.
  // The defaults are written into the body, which is why this comes before the collection and the
  // chunk size are used.
  auto checked = checkContent(body.content);
  if (checked) {
    defaultCollection(body.collection);
    checked = applyChunkSettings(body.chunkSize, body.chunkOverlap);
  }
  if (!checked) return frame::refuseInvalid(std::move(checked.error().message));
  return {};
}

// The checks of the body come before any embedding or write; then the content takes one of two
// paths: a single row under the client's id, or a loop that embeds and writes chunk after chunk. A
// refusal on the way is written to `res` and ends the coroutine.
awaitable<void> upsert(const embedding::EmbeddingSource& embeddings, std::int64_t maxChunks, db::Session& session,
                       http::Request& req, http::Response& res) {
  const auto* users = permittedUsers(req);
  if (!users) co_return writeForbiddenNoUsers(res);
  KbUpsertRequest body;
  const bool decoded = co_await frame::decodeJSON(req, res, body);
  if (!decoded) co_return;
  if (auto prepared = prepare(body); !prepared) co_return frame::writeRefusal(res, prepared.error());
  // Asked once per request, so that the length check and the embedding use the same pair of
  // dimension and embedder.
  const auto [dim, embedder] = embeddings();
  if (!body.embedding.empty() && body.autoChunk) {
    co_return frame::writeInvalidRequest(res, "embedding cannot be provided when auto_chunk is true");
  }
  if (auto ok = resolveDocId(body.docID); !ok) co_return frame::writeInvalidRequest(res, ok.error().message);
  if (auto ok = checkChunkIndex(body.chunkIndex); !ok) co_return frame::writeInvalidRequest(res, ok.error().message);
  if (!body.autoChunk) {
    if (auto ok = checkChunkId(body.id); !ok) co_return frame::writeInvalidRequest(res, ok.error().message);
  }

  if (auto storable = validateChunkWrite(body.collection, body.content, body.metadata); !storable) {
    co_return frame::writeInvalidRequest(res, storable.error().message);
  }

  // Takes the metadata out of the body. The stamped text and the users are made once and shared by
  // each row of the request.
  auto metadata = stampMetadata(std::move(body.metadata), body.collection, *users);
  if (!metadata) co_return frame::writeInvalidRequest(res, metadata.error().message);
  const std::string scopeUsers = usersJSON(*users);

  // auto_chunk splits even short content; otherwise the length decides, in code points and not
  // bytes. With a chunk size of 1000, content of 1000 stays one row and 1001 takes the chunked
  // path.
  const bool chunked =
      body.autoChunk || static_cast<std::int64_t>(countCodePoints(body.content)) > body.chunkSize;
  if (!chunked) {
    // Kept before the embedder fills body.embedding, after which its vector would look like one
    // the client sent.
    const bool sent = !body.embedding.empty();
    if (!sent) {
      auto vector = co_await embedder->embed(body.content);
      if (!vector) co_return frame::writeError(res, 400, "embedding_failed", vector.error().message);
      body.embedding = std::move(*vector);
    }
    if (auto ok = checkVectorLength(body.embedding, dim); !ok) {
      co_return frame::writeInvalidRequest(res, ok.error().message);
    }
    // Values are a reason to refuse only a vector from the client; one from the embedder goes on
    // to the write.
    if (auto range = validateVectorValues(body.embedding, "embedding"); sent && !range) {
      co_return frame::writeInvalidRequest(res, range.error().message);
    }
    // Named, not a temporary: g++ 12 mishandles brace-initialised temporaries in co_await.
    const RowWrite row{body.id, body.chunkIndex, body.content, std::move(body.embedding)};
    auto outcome = co_await writeRow(session, body, *metadata, scopeUsers, row);
    if (!answerWrite(outcome, res)) co_return;
    co_return frame::writeJSON(res, 200, KbUpsertResponse{body.id, body.docID, *outcome == WriteOutcome::updated, {}});
  }

  // Comes before the split, so a document over the limit costs no embedding and leaves no row.
  if (auto ok = checkChunkCount(body.content, body.chunkSize, body.chunkOverlap, maxChunks); !ok) {
    co_return frame::writeInvalidRequest(res, ok.error().message);
  }
  KbUpsertResponse out{{}, body.docID, false, {}};
  const auto texts = chunking::splitIntoChunks(body.content, body.chunkSize, body.chunkOverlap);
  // One chunk is embedded and written before the next is embedded: if the vector for i = 2 fails,
  // the answer is an error while rows 0 and 1 are stored.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Vectors on this path are not checked against the dimension: the column refuses others.
    auto vector = co_await embedder->embed(texts[i]);
    if (!vector) co_return frame::writeError(res, 400, "embedding_failed", vector.error().message);
    RowWrite row{generateUUID(), static_cast<std::int64_t>(i), texts[i], std::move(*vector)};
    auto outcome = co_await writeRow(session, body, *metadata, scopeUsers, row);
    if (!answerWrite(outcome, res)) co_return;
    out.updated = out.updated || *outcome == WriteOutcome::updated;
    out.chunks.push_back(ChunkRef{row.id, row.chunkIndex});
  }
  // front() needs a non-empty list: content let through by the checks has to give at least one
  // chunk.
  out.id = out.chunks.front().id;
  frame::writeJSON(res, 200, out);
}

}  // namespace

// Binds the first two arguments of upsert(); the session, request and response come with each
// call.
frame::DatabaseHandler handleKbUpsert(embedding::EmbeddingSource embeddings, std::int64_t maxChunks) {
  return documentHandler(upsert, std::move(embeddings), maxChunks);
}

}  // namespace kv::kb
