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

// The vector search through a quantized index (db/hnsw.sql's halfvec and bit variants): the same
// columns and slots as chunk_statements.hpp's statement, over a subquery of candidates in the
// index's order. The head, the distance bound if any, the condition, the candidates' order and
// limit (search_statement.cpp), then kSearchTail: the candidates ordered by their full vectors.
inline constexpr std::string_view kCandidatesOneCollectionHead = R"sql(
SELECT id::text, collection, content, metadata, (embedding <=> $vector) AS score
FROM (SELECT id, collection, content, metadata, embedding
      FROM kb_doc_chunks
      WHERE collection = $collection AND )sql";
inline constexpr std::string_view kCandidatesCollectionsHead = R"sql(
SELECT id::text, collection, content, metadata, (embedding <=> $vector) AS score
FROM (SELECT id, collection, content, metadata, embedding
      FROM kb_doc_chunks
      WHERE collection = ANY($collection) AND )sql";

// The vector search's end on the exact path: an order that no index serves, so the planner reads
// the rows that pass (through the collection's, the scope's or the filter's indexes) and sorts
// them. "+ 0" leaves every distance as it is, and so the answer that of the statement without an
// HNSW index.
inline constexpr std::string_view kExactSearchTail = R"sql(
ORDER BY (embedding <=> $vector) + 0
LIMIT $limit
)sql";

// The rows a vector ranking would rank, counted up to a bound: kProbeHead, the condition,
// kProbeTail. $collections the collection names (a text array), $bound the most rows counted. It
// stops at the bound, so a filter that most rows pass costs a bounded scan.
inline constexpr std::string_view kProbeHead = R"sql(
SELECT count(*) FROM (SELECT FROM kb_doc_chunks WHERE collection = ANY($collections) AND )sql";
inline constexpr std::string_view kProbeTail = R"sql(
LIMIT $bound) probe
)sql";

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
// The vector leg through a quantized index: kVectorLegCandidatesHead, the condition, the
// candidates' order and limit (search_statement.cpp), kVectorLegTail. On the exact path
// kExactVectorLegTail ends kVectorLegHead's leg instead, in an order no index serves.
inline constexpr std::string_view kVectorLegCandidatesHead = R"sql(, vector_leg AS (
  SELECT id, row_number() OVER (ORDER BY distance, id) AS rank
  FROM (SELECT id, embedding <=> $vector AS distance
        FROM (SELECT id, embedding
              FROM kb_doc_chunks
              WHERE collection = ANY($collections) AND )sql";
inline constexpr std::string_view kExactVectorLegTail = R"sql(
        ORDER BY (embedding <=> $vector) + 0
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
