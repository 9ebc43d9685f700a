#pragma once
// The statements on the kb_doc_chunks table, as they are sent. A statement under a filter comes
// in pieces that go around the compiled condition (see filter.hpp), so the condition's
// placeholders follow the statement's own.
#include <string_view>

#include "pg/statement.hpp"

namespace kv::kb::sql {

// $1 id, $2 doc_id, $3 chunk_index, $4 collection, $5 content, $6 metadata (JSON text),
// $7 embedding (vector literal), $8 the writer's users as a JSON array: the conflict update
// applies only to a row whose stamped users contain them all (the read rule), so no key can
// overwrite another's chunk. No row comes back for such a chunk.
inline constexpr auto kUpsert = pg::Statement::prepared(R"sql(
INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding, updated_at)
VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::vector, now())
ON CONFLICT (id) DO UPDATE
SET doc_id = EXCLUDED.doc_id,
    chunk_index = EXCLUDED.chunk_index,
    collection = EXCLUDED.collection,
    content = EXCLUDED.content,
    metadata = EXCLUDED.metadata,
    embedding = EXCLUDED.embedding,
    updated_at = now()
WHERE kb_doc_chunks.metadata #> '{permissions,users}' @> $8::jsonb
RETURNING (xmax <> 0) AS updated
)sql");

// Search (pg::StatementBuilder slots): the query vector and one collection name or
// (kSearchCollectionsHead) a text array of names; then the condition and kSearchTail.
inline constexpr std::string_view kSearchOneCollectionHead = R"sql(
SELECT id::text, collection, content, metadata, (embedding <=> $vector) AS score
FROM kb_doc_chunks
WHERE collection = $collection AND )sql";
inline constexpr std::string_view kSearchCollectionsHead = R"sql(
SELECT id::text, collection, content, metadata, (embedding <=> $vector) AS score
FROM kb_doc_chunks
WHERE collection = ANY($collection) AND )sql";
inline constexpr std::string_view kSearchTail = R"sql(
ORDER BY embedding <=> $vector
LIMIT $limit
)sql";

// Collections with their row counts under a condition: kScopedCollectionsHead, the condition,
// kScopedCollectionsTail.
inline constexpr std::string_view kScopedCollectionsHead = R"sql(
SELECT collection, COUNT(*) AS cnt
FROM kb_doc_chunks
WHERE )sql";
inline constexpr std::string_view kScopedCollectionsTail = R"sql(
GROUP BY collection
ORDER BY collection ASC
)sql";

// Every collection with its row count.
inline constexpr pg::Statement kAllCollections = R"sql(
SELECT collection, COUNT(*) AS cnt
FROM kb_doc_chunks
GROUP BY collection
ORDER BY collection ASC
)sql";

}  // namespace kv::kb::sql
