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

// A /kb/scroll page (pg::StatementBuilder slots): kScrollHead, the client's filter joined with the
// user scope, kScrollTail. $after is the id the page starts after (NULL for the first page). The
// order names the table's key: a bare "id" would be the output column id::text, which no index
// serves, so every page sorted the whole collection (214 ms a page at 100 000 rows, 0.6 ms by the
// key).
inline constexpr std::string_view kScrollHead = R"sql(
SELECT id::text, collection, doc_id::text, chunk_index, content, metadata, updated_at,
       CASE WHEN $embedding THEN embedding::text END
FROM kb_doc_chunks
WHERE collection = $collection AND ($after::uuid IS NULL OR id > $after::uuid) AND )sql";
inline constexpr std::string_view kScrollTail = R"sql(
ORDER BY kb_doc_chunks.id
LIMIT $limit
)sql";

// /kb/get: $1 collection, $2 the ids (a uuid array literal), $3 whether to give the embedding,
// $4 the key's users as a JSON array. A repeated id keeps its first position.
inline constexpr auto kGetByIds = pg::Statement::prepared(R"sql(
SELECT c.id::text, c.collection, c.doc_id::text, c.chunk_index, c.content, c.metadata, c.updated_at,
       CASE WHEN $3 THEN c.embedding::text END
FROM (SELECT id, min(position) AS position
      FROM unnest($2::uuid[]) WITH ORDINALITY AS asked(id, position)
      GROUP BY id) AS asked
JOIN kb_doc_chunks AS c ON c.id = asked.id
WHERE c.collection = $1 AND c.metadata #> '{permissions,users}' @> $4::jsonb
ORDER BY asked.position
)sql");

}  // namespace kv::kb::sql
