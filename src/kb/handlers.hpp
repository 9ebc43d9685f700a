#pragma once
// The knowledge-base endpoints. Each runs inside frame::withDatabase, which answers for them when
// there is no database. Those that embed texts ask their source once per request for the
// embedding settings.
#include <cstdint>

#include "embedding/embedder.hpp"
#include "files/settings.hpp"
#include "frame/with_database.hpp"
#include "kb/search_settings.hpp"

namespace kv::kb {

// A document on the chunked path that would make more than maxChunks chunks is refused before
// anything is embedded or stored.
frame::DatabaseHandler handleKbUpsert(embedding::EmbeddingSource embeddings, std::int64_t maxChunks);
frame::DatabaseHandler handleKbSearch(embedding::EmbeddingSource embeddings, SearchSettings settings);
frame::DatabaseHandler handleCollections();
frame::DatabaseHandler handleAdminCollections();

// The lifecycle of stored chunks. Reads (get, scroll) run only read statements; the others write.
frame::DatabaseHandler handleKbDelete();
frame::DatabaseHandler handleKbGet();
frame::DatabaseHandler handleKbScroll();
frame::DatabaseHandler handleKbUpsertBatch(embedding::EmbeddingSource embeddings);
// A document that would make more than maxChunks chunks is refused before anything is embedded.
frame::DatabaseHandler handleKbDocuments(embedding::EmbeddingSource embeddings, std::int64_t maxChunks);
// POST /kb/files: a file stored as a document, its extraction bounded by the limits.
frame::DatabaseHandler handleKbFiles(embedding::EmbeddingSource embeddings, std::int64_t maxChunks, files::FileLimits limits);
// DELETE /admin/collections/{name}, registered for the paths below /admin/collections/.
frame::DatabaseHandler handleAdminCollectionDelete();

}  // namespace kv::kb
