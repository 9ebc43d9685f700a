// POST /kb/documents: stores a whole document under the caller's doc_id, replacing every earlier
// chunk of that doc_id in the collection. The text is split and every chunk embedded first; only
// then, in one transaction that holds a lock on the document, are the earlier chunks removed and
// the new ones written. Any failure changes nothing; two replaces of one document at once end with
// one complete set of chunks. An earlier chunk that the key cannot see refuses the whole replace,
// looked for before the embedding calls as well as inside the transaction.
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "chunking/chunker.hpp"
#include "db/session.hpp"
#include "embedding/embedder.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_table.hpp"
#include "kb/document_route.hpp"
#include "kb/embed_all.hpp"
#include "kb/foreign_rows.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/row_batch.hpp"
#include "kb/write_failure.hpp"
#include "pg/errors.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// Held until the transaction ends; replaces of other documents go on meanwhile.
constexpr auto kLockDocument = pg::Statement::prepared(
    "\nSELECT pg_advisory_xact_lock(hashtextextended($1 || '/' || $2::uuid::text, 0))\n");

// Removes the document's earlier chunks unless one of them is outside the key's scope; gives the
// number of those (nothing is removed when it is not 0) and of the removed ones.
constexpr auto kRemoveEarlierChunks = pg::Statement::prepared(
    "\nWITH earlier AS (\n"
    "  SELECT id, (metadata #> '{permissions,users}' @> $3::jsonb) IS TRUE AS visible\n"
    "  FROM kb_doc_chunks\n"
    "  WHERE collection = $1 AND doc_id = $2::uuid\n"
    "  FOR UPDATE\n"
    "), gone AS (\n"
    "  DELETE FROM kb_doc_chunks\n"
    "  WHERE id IN (SELECT id FROM earlier WHERE visible)\n"
    "    AND NOT EXISTS (SELECT 1 FROM earlier WHERE NOT visible)\n"
    "  RETURNING 1\n"
    ")\n"
    "SELECT (SELECT count(*) FROM earlier WHERE NOT visible), (SELECT count(*) FROM gone)\n");

struct KbDocumentRequest {
  std::string collection;
  std::string docID;
  std::string content;
  json::Object metadata;
  std::int64_t chunkSize = 0;
  std::int64_t chunkOverlap = 0;
  static constexpr std::string_view jsonName = "KbDocumentRequest";
  static constexpr auto jsonFields() {
    using R = KbDocumentRequest;
    return std::make_tuple(json::field("collection", &R::collection), json::field("doc_id", &R::docID),
                           json::field("content", &R::content), json::field("metadata", &R::metadata),
                           json::field("chunk_size", &R::chunkSize), json::field("chunk_overlap", &R::chunkOverlap));
  }
};

struct KbDocumentResponse {
  std::string docID;
  std::int64_t chunks = 0;
  std::vector<std::string> ids;
  static constexpr std::string_view jsonName = "KbDocumentResponse";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("doc_id", &KbDocumentResponse::docID),
                           json::field("chunks", &KbDocumentResponse::chunks), json::field("ids", &KbDocumentResponse::ids));
  }
};

enum class Replaced { done, foreign };

constexpr std::string_view kForeignDocumentMessage = "doc_id has chunks outside this key's permitted users";

unexpected<frame::Refusal> storageFailed(const Error& e) {
  return unexpected<frame::Refusal>(storageRefusal("kb.documents", "upsert_failed", "failed to store document", e));
}

unexpected<frame::Refusal> refuseForeign() { return frame::refuse(403, "forbidden", std::string(kForeignDocumentMessage)); }

// The replace itself, in one transaction; dropped without commit on every other way out.
awaitable<Result<Replaced>> replaceDocument(db::Session& session, const KbDocumentRequest& body, const std::vector<BatchRow>& rows,
                                    const std::string& scopeUsers) {
  auto transaction = co_await session.begin();
  if (!transaction) co_return fail(transaction.error());
  std::vector<pg::Param> lock;
  lock.push_back(pg::Param::text(body.collection));
  lock.push_back(pg::Param::text(body.docID));
  auto locked = co_await transaction->exec(kLockDocument, std::move(lock));
  if (!locked) co_return fail(locked.error());
  std::vector<pg::Param> earlier;
  earlier.push_back(pg::Param::text(body.collection));
  earlier.push_back(pg::Param::text(body.docID));
  earlier.push_back(pg::Param::text(scopeUsers));
  auto removed = co_await transaction->query(kRemoveEarlierChunks, std::move(earlier));
  if (!removed) co_return fail(removed.error());
  if (removed->empty()) co_return fail(pg::noRowsError());
  auto foreign = (*removed)[0].int64(0);
  if (!foreign) co_return fail(foreign.error());
  if (*foreign != 0) {
    co_await transaction->rollback();
    co_return Replaced::foreign;
  }
  auto committed = co_await commitRows(*transaction, body.collection, rows, scopeUsers);
  if (!committed) co_return fail(committed.error());
  co_return *committed ? Replaced::done : Replaced::foreign;
}

// The request's body, checked in the fixed order of its rules, with its stamped metadata.
struct CheckedDocument {
  KbDocumentRequest body;
  std::string metadata;
};

Result<CheckedDocument, frame::Refusal> check(KbDocumentRequest body, const std::vector<std::string>& users,
                                              std::int64_t maxChunks) {
  const auto invalid = [](const Error& e) { return frame::refuseInvalid(e.message); };
  if (auto ok = checkContent(body.content); !ok) return invalid(ok.error());
  if (auto ok = checkCollection(body.collection); !ok) return invalid(ok.error());
  if (auto ok = applyChunkSettings(body.chunkSize, body.chunkOverlap); !ok) return invalid(ok.error());
  if (isBlank(body.docID)) return frame::refuseInvalid("doc_id is required");
  if (!parseUUID(body.docID)) return frame::refuseInvalid("doc_id must be uuid");
  if (auto ok = validateChunkWrite(body.collection, body.content, body.metadata); !ok) return invalid(ok.error());
  auto metadata = stampMetadata(std::move(body.metadata), body.collection, users);
  if (!metadata) return invalid(metadata.error());
  if (auto ok = checkChunkCount(body.content, body.chunkSize, body.chunkOverlap, maxChunks); !ok) return invalid(ok.error());
  return CheckedDocument{std::move(body), std::move(*metadata)};
}

// The whole request: its checks, the foreign-chunk check, the embedding calls and the replace.
awaitable<Result<KbDocumentResponse, frame::Refusal>> store(const embedding::EmbeddingSource& embeddings, std::int64_t maxChunks,
                                                           db::Session& session, http::Request& req) {
  auto users = admitPost(req);
  if (!users) co_return unexpected(std::move(users.error()));
  KbDocumentRequest request;
  auto decoded = co_await frame::readJSON(req, request);
  if (!decoded) co_return unexpected(std::move(decoded.error()));
  auto checked = check(std::move(request), **users, maxChunks);
  if (!checked) co_return unexpected(std::move(checked.error()));
  auto& body = checked->body;
  const auto& metadata = checked->metadata;
  const auto [dim, embedder] = embeddings();

  auto texts = chunking::splitIntoChunks(body.content, body.chunkSize, body.chunkOverlap);
  std::vector<BatchRow> rows;
  rows.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows.push_back(BatchRow{generateUUID(), body.docID, static_cast<std::int64_t>(i), std::move(texts[i]), metadata, {}});
  }
  const std::string scopeUsers = usersJSON(**users);
  // A foreign earlier chunk refused before the embedding calls are paid for.
  auto foreign = co_await documentHasForeignChunks(session, body.collection, body.docID, scopeUsers);
  if (!foreign) co_return storageFailed(foreign.error());
  if (*foreign) co_return refuseForeign();
  auto completed = co_await completeVectors(*embedder, rows, dim);
  if (!completed) co_return frame::refuse(completed.error().status, completed.error().code, completed.error().message);

  auto replaced = co_await replaceDocument(session, body, rows, scopeUsers);
  if (!replaced) co_return storageFailed(replaced.error());
  if (*replaced == Replaced::foreign) co_return refuseForeign();
  KbDocumentResponse out{body.docID, static_cast<std::int64_t>(rows.size()), {}};
  out.ids.reserve(rows.size());
  for (auto& row : rows) out.ids.push_back(std::move(row.id));
  co_return out;
}

awaitable<void> storeDocument(const embedding::EmbeddingSource& embeddings, std::int64_t maxChunks, db::Session& session,
                              http::Request& req, http::Response& res) {
  auto answer = co_await store(embeddings, maxChunks, session, req);
  if (!answer) co_return frame::writeRefusal(res, answer.error());
  frame::writeJSON(res, 200, *answer);
}

}  // namespace

frame::DatabaseHandler handleKbDocuments(embedding::EmbeddingSource embeddings, std::int64_t maxChunks) {
  return documentHandler(storeDocument, std::move(embeddings), maxChunks);
}

}  // namespace kv::kb
