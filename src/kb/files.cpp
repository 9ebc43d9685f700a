// POST /kb/files: a file (PDF, HTML, Markdown or plain text) stored as a document. Its text is
// extracted in a bounded child process (files/isolated_extraction), split along its own structure
// (chunking/sections) and stored with the replace of /kb/documents (kb/document_replace): the
// same scope, stamping and all-or-nothing semantics. A file whose sha256 and metadata equal those
// of the stored document is answered at once, nothing extracted or embedded again.
//
// Checks, in order: method (405), the key's users (403), the body's size (413, before a byte of
// it is read), the form (400), the fields (400), the file's type (415), then the stored document,
// the extraction (422), the chunk bound (400), the replace.
#include <charconv>

#include "access/key_material.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "chunking/sections.hpp"
#include "files/isolated_extraction.hpp"
#include "files/settings.hpp"
#include "db/session.hpp"
#include "frame/envelope.hpp"
#include "frame/refusal.hpp"
#include "kb/chunk_rules.hpp"
#include "kb/chunk_table.hpp"
#include "kb/document_replace.hpp"
#include "kb/file_upload.hpp"
#include "kb/handlers.hpp"
#include "kb/request_scope.hpp"
#include "kb/write_failure.hpp"

namespace kv::kb {

namespace {

using boost::asio::awaitable;

// Room for a form's other fields and part headers beside a file of the largest size.
constexpr std::size_t kFormOverhead = 64 * 1024;

// Per chunk, the keys that differ between chunks of one document; the rest is the document's.
// The stored document is unchanged when every chunk can be seen by the key, carries the file's
// sha256 and holds the same document metadata as the new write would.
constexpr auto kStoredDocument = pg::Statement::prepared(R"(
SELECT id::text,
       (metadata #> '{permissions,users}' @> $3::jsonb) IS TRUE
         AND metadata ->> 'sha256' = $4
         AND metadata - 'title' - 'heading_path' - 'page' - 'pages' = $5::jsonb - 'title' - 'heading_path' - 'page' - 'pages',
       metadata ->> 'title'
FROM kb_doc_chunks
WHERE collection = $1 AND doc_id = $2::uuid
ORDER BY chunk_index
)");

struct KbFileResponse {
  std::string docID;
  std::int64_t chunks = 0;
  std::vector<std::string> ids;
  std::int64_t pages = 0;
  std::string title;
  bool unchanged = false;
  static constexpr std::string_view jsonName = "KbFileResponse";
  static constexpr auto jsonFields() {
    using R = KbFileResponse;
    return std::make_tuple(json::field("doc_id", &R::docID), json::field("chunks", &R::chunks), json::field("ids", &R::ids),
                           json::fieldOmitEmpty("pages", &R::pages), json::fieldOmitEmpty("title", &R::title),
                           json::fieldOmitEmpty("unchanged", &R::unchanged));
  }
};

struct Settings {
  embedding::EmbeddingSource embeddings;
  std::int64_t maxChunks;
  files::FileLimits limits;
};

// The fields of the upload as the route applies them.
struct FileRequest {
  std::string collection;
  std::string docId;
  json::Object metadata;
  std::int64_t chunkSize = 0;
  std::int64_t chunkOverlap = 0;
};

Result<std::int64_t> integerField(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return 0;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return fail(std::string(name) + " must be an integer");
  return n;
}

// The doc_id of a file posted without one: the same file in the same collection is the same
// document. A UUID of version 8 (RFC 9562) from the SHA-256 of both.
std::string derivedDocId(const std::string& collection, const std::string& sha256) {
  const std::string h = access::hashKey(collection + "\n" + sha256);
  const char variant = kLowerHexDigits[8 | (std::string_view(kLowerHexDigits).find(h[16]) & 3)];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-8" + h.substr(13, 3) + "-" + variant + h.substr(17, 3) + "-" + h.substr(20, 12);
}

Result<FileRequest> applyFields(const FileUpload& upload) {
  FileRequest out;
  out.collection = upload.collection;
  if (auto ok = checkCollection(out.collection); !ok) return fail(ok.error());
  auto size = integerField(upload.chunkSize, "chunk_size");
  if (!size) return fail(size.error());
  auto overlap = integerField(upload.chunkOverlap, "chunk_overlap");
  if (!overlap) return fail(overlap.error());
  out.chunkSize = *size;
  out.chunkOverlap = *overlap;
  if (auto ok = applyChunkSettings(out.chunkSize, out.chunkOverlap); !ok) return fail(ok.error());
  out.docId = upload.docId;
  if (!isBlank(out.docId) && !parseUUID(out.docId)) return fail("doc_id must be uuid");
  if (upload.metadata && !isBlank(*upload.metadata)) {
    auto value = json::parseValue(*upload.metadata);
    if (!value || !value->isObject()) return fail("metadata must be a JSON object");
    out.metadata = std::move(value->asObject());
  }
  if (auto ok = validateChunkWrite(out.collection, "", out.metadata); !ok) return fail(ok.error());
  return out;
}

// The metadata every chunk of the file carries, before the chunk's own and the client's.
json::Object fileMetadata(const FileUpload& upload, files::Format format, const std::string& sha256) {
  json::Object m{{"content_type", std::string(files::mediaTypeOf(format))},
                 {"bytes", static_cast<double>(upload.content.size())},
                 {"sha256", sha256}};
  if (!upload.filename.empty()) m.emplace("filename", upload.filename);
  return m;
}

// The client's metadata over ours: theirs win on a clash.
json::Object mergedUnder(json::Object ours, const json::Object& theirs) {
  for (const auto& [k, v] : theirs) ours.insert_or_assign(k, v);
  return ours;
}

// The stored document's answer when it is unchanged, else none.
awaitable<Result<std::optional<KbFileResponse>>> storedUnchanged(db::Session& session, const FileRequest& file,
                                                                  const std::string& scopeUsers, const std::string& sha256,
                                                                  const std::string& documentMetadata) {
  std::vector<pg::Param> params;
  params.push_back(pg::Param::text(file.collection));
  params.push_back(pg::Param::text(file.docId));
  params.push_back(pg::Param::text(scopeUsers));
  params.push_back(pg::Param::text(sha256));
  params.push_back(pg::Param::text(documentMetadata));
  auto rows = co_await session.query(kStoredDocument, std::move(params));
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return std::nullopt;
  KbFileResponse out{file.docId, static_cast<std::int64_t>(rows->size()), {}, 0, {}, true};
  for (const auto row : *rows) {
    auto id = row.text(0);
    auto same = row.boolean(1);
    auto title = row.optionalText(2);
    if (!id || !same || !title) co_return fail(!id ? id.error() : !same ? same.error() : title.error());
    if (!*same) co_return std::nullopt;
    out.ids.push_back(std::move(*id));
    if (title->has_value() && out.title.empty()) out.title = std::move(**title);
  }
  co_return out;
}

std::vector<BatchRow> rowsOf(std::vector<chunking::SectionChunk> chunks, const json::Object& documentMetadata,
                             const json::Object& clientMetadata, const std::string& title, const FileRequest& file,
                             const std::vector<std::string>& users, bool paged) {
  std::vector<BatchRow> rows;
  rows.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto& chunk = chunks[i];
    json::Object m = documentMetadata;
    if (!title.empty()) m.insert_or_assign("title", title);
    m.insert_or_assign("heading_path", json::Array(chunk.headingPath.begin(), chunk.headingPath.end()));
    if (paged) {
      m.insert_or_assign("page", static_cast<double>(chunk.firstPage));
      m.insert_or_assign("pages", json::Array{static_cast<double>(chunk.firstPage), static_cast<double>(chunk.lastPage)});
    }
    // Stamping cannot fail here: the client's metadata was checked by the same rules.
    auto stamped = stampMetadata(mergedUnder(std::move(m), clientMetadata), file.collection, users);
    rows.push_back(BatchRow{generateUUID(), file.docId, static_cast<std::int64_t>(i), std::move(chunk.text),
                            stamped.value_or("{}"), {}});
  }
  return rows;
}

// The whole request, its refusals as values: the checks in their order, the stored document,
// the extraction, the chunks and the replace.
awaitable<Result<KbFileResponse, frame::Refusal>> store(const Settings& settings, db::Session& session, http::Request& req) {
  auto users = admitPost(req);
  if (!users) co_return unexpected(std::move(users.error()));
  const std::size_t maxFile = settings.limits.maxFileBytes;
  req.bodyLimit = maxFile + kFormOverhead;
  const auto tooLarge = [&] {
    return frame::refuse(413, "file_too_large", "file is larger than MAX_FILE_BYTES (" + std::to_string(maxFile) + " bytes)");
  };
  const auto invalid = [](const Error& e) { return frame::refuseInvalid(e.message); };
  const auto unsupported = [](const Error& e) { return frame::refuse(415, "unsupported_media_type", e.message); };
  // A body that could not be read, or a client gone: the connection answers for itself.
  const auto unanswered = [] { return unexpected(frame::Refusal{0, {}, {}, frame::Refusal::Form::unanswered}); };
  const http::BodyRead read = co_await req.readBody();
  if (read == http::BodyRead::failed) co_return unanswered();
  if (read == http::BodyRead::tooLarge) co_return tooLarge();
  auto upload = readFileUpload(req);
  if (!upload) co_return invalid(upload.error());
  if (upload->content.size() > maxFile) co_return tooLarge();
  auto file = applyFields(*upload);
  if (!file) co_return invalid(file.error());

  const auto declared = files::parseContentType(upload->contentType);
  auto format = files::detectFormat(declared, upload->filename, upload->content);
  if (!format) co_return unsupported(format.error());
  std::string text;  // the text formats' content as UTF-8
  if (*format != files::Format::pdf) {
    auto utf8 = files::textAsUtf8(upload->content, declared.charset);
    if (!utf8) co_return unsupported(utf8.error());
    text = std::move(*utf8);
  }

  const std::string sha256 = access::hashKey(upload->content);  // the SHA-256 of the file's bytes
  if (isBlank(file->docId)) file->docId = derivedDocId(file->collection, sha256);
  const json::Object documentMetadata = fileMetadata(*upload, *format, sha256);
  const std::string scopeUsers = usersJSON(**users);
  auto stampedDocument = stampMetadata(mergedUnder(documentMetadata, file->metadata), file->collection, **users);
  if (!stampedDocument) co_return invalid(stampedDocument.error());
  auto unchanged = co_await storedUnchanged(session, *file, scopeUsers, sha256, *stampedDocument);
  if (!unchanged) co_return unexpected(storageRefusal("kb.files", "upsert_failed", "failed to store document", unchanged.error()));
  if (*unchanged) co_return std::move(**unchanged);

  const std::string_view input = *format == files::Format::pdf ? upload->content : std::string_view(text);
  auto extracted = co_await files::extractIsolated(*format, input, settings.limits.extraction);
  if (!extracted && extracted.error().is(ErrorKind::cancelled)) co_return unanswered();
  if (!extracted && extracted.error().is(ErrorKind::invalid)) co_return frame::refuse(422, "unprocessable_file", extracted.error().message);
  if (!extracted) {
    logLine("kb.files extraction failed: " + extracted.error().message);
    co_return frame::refuse(500, "extraction_failed", "failed to extract file: " + extracted.error().message);
  }
  auto chunks = chunking::splitSections(extracted->blocks, file->chunkSize, file->chunkOverlap);
  if (static_cast<std::int64_t>(chunks.size()) > settings.maxChunks) {
    co_return frame::refuseInvalid("file would make more than " + std::to_string(settings.maxChunks) + " chunks");
  }
  const bool paged = *format == files::Format::pdf;
  auto rows = rowsOf(std::move(chunks), documentMetadata, file->metadata, extracted->title, *file, **users, paged);

  const auto [dim, embedder] = settings.embeddings();
  const DocumentTarget target{"kb.files", file->collection, file->docId, scopeUsers};
  auto stored = co_await replaceDocumentChunks(session, *embedder, dim, target, rows);
  if (!stored) co_return unexpected(std::move(stored.error()));
  KbFileResponse out{file->docId, static_cast<std::int64_t>(rows.size()), {}, extracted->pages, extracted->title, false};
  out.ids.reserve(rows.size());
  for (auto& row : rows) out.ids.push_back(std::move(row.id));
  co_return out;
}

awaitable<void> storeFile(const Settings& settings, db::Session& session, http::Request& req, http::Response& res) {
  auto answer = co_await store(settings, session, req);
  if (!answer) co_return frame::writeRefusal(res, answer.error());
  frame::writeJSON(res, 200, *answer);
}

}  // namespace

frame::DatabaseHandler handleKbFiles(embedding::EmbeddingSource embeddings, std::int64_t maxChunks, files::FileLimits limits) {
  auto settings = std::make_shared<const Settings>(Settings{std::move(embeddings), maxChunks, limits});
  return [settings](db::Session& session, http::Request& req, http::Response& res) {
    return storeFile(*settings, session, req, res);
  };
}

}  // namespace kv::kb
