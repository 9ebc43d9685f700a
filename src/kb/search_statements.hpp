#pragma once
// The statements of the text and hybrid searches, and the settings that every search that may use
// the HNSW index takes for its own transaction (the vector search's own statement is in
// chunk_statements.hpp). The filtered pieces go around the compiled condition; their parameters
// are pg::StatementBuilder slots.
//
// The full-text ranking: rows whose to_tsvector(<configuration>, content) matches
// websearch_to_tsquery(<configuration>, query), by ts_rank_cd normalised into [0, 1) (option 32,
// rank / (rank + 1), which keeps the order), ties by id. The expression is exactly that of the
// index of db/schema.sql, so the planner can use it.
#include <string_view>

#include "pg/statement.hpp"

namespace kv::kb::sql {

// The vector search with a score threshold (chunk_statements.hpp's head, this, the condition, the
// tail): $max_distance the largest distance that still scores the threshold.
inline constexpr std::string_view kSearchDistanceBound = "(embedding <=> $vector) <= $max_distance AND ";

// $1 hnsw.ef_search, $2 hnsw.iterative_scan, both for the rest of the transaction only (as SET
// LOCAL sets them): nothing reaches the next statement of the connection.
inline constexpr auto kSearchIndexSettings = pg::Statement::prepared(R"sql(
SELECT set_config('hnsw.ef_search', $1, true), set_config('hnsw.iterative_scan', $2, true)
)sql");

// The text ranking as the CTE text_leg (id, score, rank from 1): kTextLegHead, the condition,
// kTextLegTail. $collections the collection names (a text array), $config the text search
// configuration, $query the query text, $rows how many rows.
inline constexpr std::string_view kTextLegHead = R"sql(
WITH text_leg AS (
  SELECT id, score, row_number() OVER (ORDER BY score DESC, id) AS rank
  FROM (SELECT id, ts_rank_cd(to_tsvector($config::regconfig, content), websearch_to_tsquery($config::regconfig, $query), 32) AS score
        FROM kb_doc_chunks
        WHERE collection = ANY($collections) AND )sql";
inline constexpr std::string_view kTextLegTail = R"sql(
          AND to_tsvector($config::regconfig, content) @@ websearch_to_tsquery($config::regconfig, $query)
        ORDER BY score DESC, id
        LIMIT $rows) matched
))sql";

// Text mode: the text leg (with $rows the top_k), then this.
inline constexpr std::string_view kTextSearchSelect = R"sql(
SELECT c.id::text, c.collection, c.content, c.metadata, t.score, NULL::bigint AS vector_rank, t.rank AS text_rank
FROM text_leg t JOIN kb_doc_chunks c ON c.id = t.id
ORDER BY t.rank
)sql";

// Hybrid mode: the text leg (with $rows the depth of each leg), kVectorLegHead, the condition
// again, kVectorLegTail, then kHybridSelect. $vector the query vector, $top_k the top_k. Reciprocal rank fusion: a row's score is the sum of 1 / (60 + rank) over
// the legs it is in; ties by the better of its ranks, then by id.
inline constexpr std::string_view kVectorLegHead = R"sql(, vector_leg AS (
  SELECT id, row_number() OVER (ORDER BY distance, id) AS rank
  FROM (SELECT id, embedding <=> $vector AS distance
        FROM kb_doc_chunks
        WHERE collection = ANY($collections) AND )sql";
inline constexpr std::string_view kVectorLegTail = R"sql(
        ORDER BY embedding <=> $vector
        LIMIT $rows) nearest
))sql";
inline constexpr std::string_view kHybridSelect = R"sql(, fused AS (
  SELECT coalesce(v.id, t.id) AS id, v.rank AS vector_rank, t.rank AS text_rank,
         coalesce(1 / (60 + v.rank)::float8, 0) + coalesce(1 / (60 + t.rank)::float8, 0) AS score
  FROM vector_leg v FULL OUTER JOIN text_leg t ON t.id = v.id
)
SELECT c.id::text, c.collection, c.content, c.metadata, f.score, f.vector_rank, f.text_rank
FROM fused f JOIN kb_doc_chunks c ON c.id = f.id
ORDER BY f.score DESC, least(f.vector_rank, f.text_rank), c.id
LIMIT $top_k
)sql";

}  // namespace kv::kb::sql
