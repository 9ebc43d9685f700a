// POST /kb/documents: stores a whole document under the caller's doc_id, replacing every earlier
// chunk of that doc_id in the collection (kb/document_replace).
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "chunking/chunker.hpp"
#include "db/session.hpp"
#include "embedding/embedder.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_table.hpp"
#include "kb/document_replace.hpp"
#include "kb/document_route.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/row_batch.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// The request as decoded. The chunk size and overlap go through applyChunkSettings before anything
// reads them, and the count check and the split then use the same two members, so the chunks that
// are counted are the chunks that are made.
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

// Both the count and the ids are taken from the stored rows, so chunks equals the length of ids.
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

// The request's body, checked in the fixed order of its rules, with its stamped metadata.
struct CheckedDocument {
  KbDocumentRequest body;
  std::string metadata;
};

// Takes the body by value and hands it back with the metadata text. The first rule broken decides
// the message: a request with a bad collection and no doc_id hears about the collection.
// Reordering the tests changes what clients see.
Result<CheckedDocument, frame::Refusal> check(KbDocumentRequest body, const std::vector<std::string>& users,
                                              std::int64_t maxChunks) {
  const auto invalid = [](const Error& e) { return frame::refuseInvalid(e.message); };
  if (auto ok = checkContent(body.content); !ok) return invalid(ok.error());
  if (auto ok = checkCollection(body.collection); !ok) return invalid(ok.error());
  if (auto ok = applyChunkSettings(body.chunkSize, body.chunkOverlap); !ok) return invalid(ok.error());
  // Tested apart from the uuid rule so that a blank doc_id is reported as missing and not as
  // malformed.
  if (isBlank(body.docID)) return frame::refuseInvalid("doc_id is required");
  if (!parseUUID(body.docID)) return frame::refuseInvalid("doc_id must be uuid");
  if (auto ok = validateChunkWrite(body.collection, body.content, body.metadata); !ok) return invalid(ok.error());
  // Moves the metadata out of the body, so the NUL check above has to run first and nothing may
  // read body.metadata afterwards. The stamped text is what gets stored.
  auto metadata = stampMetadata(std::move(body.metadata), body.collection, users);
  if (!metadata) return invalid(metadata.error());
  // Needs the settled chunk settings, and runs before any embedding, so an oversized document
  // costs no embedder call.
  if (auto ok = checkChunkCount(body.content, body.chunkSize, body.chunkOverlap, maxChunks); !ok) return invalid(ok.error());
  return CheckedDocument{std::move(body), std::move(*metadata)};
}

// The whole request: its checks, the foreign-chunk check, the embedding calls and the replace.
awaitable<Result<KbDocumentResponse, frame::Refusal>> store(const embedding::EmbeddingSource& embeddings, std::int64_t maxChunks,
                                                           db::Session& session, http::Request& req) {
  // The result holds a pointer to the user list, hence the double dereference further down.
  // Admission comes before the body is read.
  auto users = admitPost(req);
  if (!users) co_return unexpected(std::move(users.error()));
  KbDocumentRequest request;
  auto decoded = co_await frame::readJSON(req, request);
  if (!decoded) co_return unexpected(std::move(decoded.error()));
  auto checked = check(std::move(request), **users, maxChunks);
  if (!checked) co_return unexpected(std::move(checked.error()));
  auto& body = checked->body;
  const auto& metadata = checked->metadata;
  // Called once, after the checks, so that the dimension and the embedder come from the same
  // reading of the settings and a refused request does not ask for them.
  const auto [dim, embedder] = embeddings();

  auto texts = chunking::splitIntoChunks(body.content, body.chunkSize, body.chunkOverlap);
  std::vector<BatchRow> rows;
  rows.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each chunk gets a fresh id and its position from 0: three chunks are stored as 0, 1 and 2
    // under one doc_id, with identical metadata. The vector starts empty and is computed during
    // the replace.
    rows.push_back(BatchRow{generateUUID(), body.docID, static_cast<std::int64_t>(i), std::move(texts[i]), metadata, {}});
  }
  // Needs a name of its own: the target keeps references to this string and to members of body,
  // and all of them must live until the replace has finished.
  const std::string scopeUsers = usersJSON(**users);
  const DocumentTarget target{"kb.documents", body.collection, body.docID, scopeUsers};
  auto stored = co_await replaceDocumentChunks(session, *embedder, dim, target, rows);
  if (!stored) co_return unexpected(std::move(stored.error()));
  KbDocumentResponse out{body.docID, static_cast<std::int64_t>(rows.size()), {}};
  out.ids.reserve(rows.size());
  // Ids are moved out only after the replace has succeeded, since the rows are written with them.
  // They are listed in the order of the rows.
  for (auto& row : rows) out.ids.push_back(std::move(row.id));
  co_return out;
}

// Writes to the response only here: store returns either a refusal or an answer, so its many early
// exits cannot leave a half-written response.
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
