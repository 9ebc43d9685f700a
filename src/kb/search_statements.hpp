#pragma once
// The statements of the text and hybrid searches, and the settings that every search that may use
// the HNSW index takes for its own transaction (the vector search's own statement is in
// chunk_statements.hpp). The filtered pieces go around the compiled condition, whose placeholders
// follow the statement's own.
//
// The full-text ranking: rows whose to_tsvector(<configuration>, content) matches
// websearch_to_tsquery(<configuration>, query), by ts_rank_cd normalised into [0, 1) (option 32,
// rank / (rank + 1), which keeps the order), ties by id. The expression is exactly that of the
// index of db/schema.sql, so the planner can use it.
#include <string_view>

#include "pg/statement.hpp"

namespace kv::kb::sql {

// The vector search with a score threshold (chunk_statements.hpp's head, this, the condition, the
// tail): $3 the largest distance that still scores the threshold, the condition's placeholders
// from 4.
inline constexpr std::string_view kSearchDistanceBound = "(embedding <=> $1) <= $3 AND ";

// $1 hnsw.ef_search, $2 hnsw.iterative_scan, both for the rest of the transaction only (as SET
// LOCAL sets them): nothing reaches the next statement of the connection.
inline constexpr auto kSearchIndexSettings = pg::Statement::prepared(R"sql(
SELECT set_config('hnsw.ef_search', $1, true), set_config('hnsw.iterative_scan', $2, true)
)sql");

// The text ranking as the CTE text_leg (id, score, rank from 1): kTextLegHead, the condition,
// kTextLegTail. $1 the collection names (a text array), $2 the text search configuration, $3 the
// query text, $4 how many rows.
inline constexpr std::string_view kTextLegHead = R"sql(
WITH text_leg AS (
  SELECT id, score, row_number() OVER (ORDER BY score DESC, id) AS rank
  FROM (SELECT id, ts_rank_cd(to_tsvector($2::regconfig, content), websearch_to_tsquery($2::regconfig, $3), 32) AS score
        FROM kb_doc_chunks
        WHERE collection = ANY($1) AND )sql";
inline constexpr std::string_view kTextLegTail = R"sql(
          AND to_tsvector($2::regconfig, content) @@ websearch_to_tsquery($2::regconfig, $3)
        ORDER BY score DESC, id
        LIMIT $4) matched
))sql";

// Text mode: the text leg (with $4 the top_k), then this. The condition's placeholders from $5.
inline constexpr std::string_view kTextSearchSelect = R"sql(
SELECT c.id::text, c.collection, c.content, c.metadata, t.score, NULL::bigint AS vector_rank, t.rank AS text_rank
FROM text_leg t JOIN kb_doc_chunks c ON c.id = t.id
ORDER BY t.rank
)sql";

// Hybrid mode: the text leg (with $4 the depth of each leg), kVectorLegHead, the condition again,
// kVectorLegTail, then kHybridSelect. $5 the query vector, $6 the top_k; the condition's
// placeholders from $7. Reciprocal rank fusion: a row's score is the sum of 1 / (60 + rank) over
// the legs it is in; ties by the better of its ranks, then by id.
inline constexpr std::string_view kVectorLegHead = R"sql(, vector_leg AS (
  SELECT id, row_number() OVER (ORDER BY distance, id) AS rank
  FROM (SELECT id, embedding <=> $5 AS distance
        FROM kb_doc_chunks
        WHERE collection = ANY($1) AND )sql";
inline constexpr std::string_view kVectorLegTail = R"sql(
        ORDER BY embedding <=> $5
        LIMIT $4) nearest
))sql";
inline constexpr std::string_view kHybridSelect = R"sql(, fused AS (
  SELECT coalesce(v.id, t.id) AS id, v.rank AS vector_rank, t.rank AS text_rank,
         coalesce(1 / (60 + v.rank)::float8, 0) + coalesce(1 / (60 + t.rank)::float8, 0) AS score
  FROM vector_leg v FULL OUTER JOIN text_leg t ON t.id = v.id
)
SELECT c.id::text, c.collection, c.content, c.metadata, f.score, f.vector_rank, f.text_rank
FROM fused f JOIN kb_doc_chunks c ON c.id = f.id
ORDER BY f.score DESC, least(f.vector_rank, f.text_rank), c.id
LIMIT $6
)sql";

}  // namespace kv::kb::sql
