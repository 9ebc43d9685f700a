#pragma once
// The statements of the text and hybrid searches, and the settings that every search that may use
// the HNSW index takes for its own transaction (the vector search's own statement is in
// chunk_statements.hpp). The filtered pieces go around the compiled condition; their parameters
// are pg::StatementBuilder slots.
//
// The word ranking reads the columns and statistics that db/schema.sql keeps: content_tsv (and its
// index), content_length and kb_text_stats.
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

// The word ranking as the CTE text_leg (id, score, rank from 1): kTextLegHead, the condition,
// kTextLegMiddle, the condition again, kTextLegTail. $collections the collection names (a text
// array), $config the text search configuration, $words the words that rank, $restriction the
// restriction in web-search syntax (NULL for none), $rows how many rows, $cap the candidate cap.
//
// BM25 (k1 1.2, b 0.75) with the collections' statistics of kb_text_stats: a word's weight is
// ln(1 + (N - n + 0.5) / (n + 0.5)) for N rows of which n hold it, so words that most rows hold
// weigh little in any language. The candidates are bounded by the cap, rarest words first: every
// row of the rarest words whose rows all fit (whole), then rows of the next rarest word up to
// the cap (rest); rows that hold only commoner words are not read. The scores are read from the
// stored columns, so a search costs what its candidates cost. A word's count in a row is 10 x
// ts_rank_cd of the one-word query: with unweighted positions each occurrence is a cover worth 0.1,
// and ts_rank_cd finds the word by binary search where unnesting the row's form builds every
// word's positions (measured: 1.7 ms against 12 ms per 1000 rows). The score is BM25 / (BM25 + 1),
// in [0, 1), in BM25's order; ties by id.
inline constexpr std::string_view kTextLegHead = R"sql(
WITH query_terms AS (
  SELECT unnest(tsvector_to_array(to_tsvector($config::regconfig, $words))) AS term
), totals AS (
  SELECT sum(chunks[array_position(terms, '')])::float8 AS chunks,
         sum(words)::float8 / nullif(sum(chunks[array_position(terms, '')]), 0) AS average_length
  FROM kb_text_stats WHERE collection = ANY($collections) AND bucket = kb_text_stats_bucket('')
), weights AS (
  SELECT q.term, kb_any_lexeme(ARRAY[q.term]) AS query, ln(1 + (t.chunks - s.chunks + 0.5) / (s.chunks + 0.5)) AS idf,
         sum(s.chunks) OVER (ORDER BY s.chunks, q.term) AS reach
  FROM query_terms q
  CROSS JOIN LATERAL (SELECT kb_text_stats_chunks($collections, q.term)::float8 AS chunks) s
  CROSS JOIN totals t
  WHERE s.chunks > 0
), sweep AS (
  SELECT whole, rest, CASE WHEN $restriction::text IS NULL THEN whole ELSE whole && websearch_to_tsquery($config::regconfig, $restriction) END AS whole_matching,
         CASE WHEN $restriction::text IS NULL THEN rest ELSE rest && websearch_to_tsquery($config::regconfig, $restriction) END AS rest_matching
  FROM (SELECT (SELECT kb_any_lexeme(array_agg(term)) FROM weights WHERE reach <= $cap) AS whole,
               (SELECT kb_any_lexeme(ARRAY[term]) FROM weights WHERE reach > $cap ORDER BY reach LIMIT 1) AS rest) w
), whole AS (
  SELECT id, content_tsv, content_length
  FROM kb_doc_chunks
  WHERE collection = ANY($collections) AND content_tsv @@ (SELECT whole_matching FROM sweep) AND )sql";
inline constexpr std::string_view kTextLegMiddle = R"sql(
), rest AS (
  SELECT id, content_tsv, content_length
  FROM kb_doc_chunks
  WHERE collection = ANY($collections) AND content_tsv @@ (SELECT rest_matching FROM sweep)
    AND NOT coalesce(content_tsv @@ (SELECT whole FROM sweep), false) AND )sql";
inline constexpr std::string_view kTextLegTail = R"sql(
  LIMIT greatest($cap - (SELECT count(*) FROM whole), 0)
), scored AS (
  SELECT c.id, sum(w.idf * f.tf * 2.2 / (f.tf + 1.2 * (0.25 + 0.75 * c.content_length / t.average_length))) AS bm25
  FROM (SELECT * FROM whole UNION ALL SELECT * FROM rest) c
  CROSS JOIN weights w
  CROSS JOIN LATERAL (SELECT round(10 * ts_rank_cd(c.content_tsv, w.query))::float8 AS tf) f
  CROSS JOIN totals t
  WHERE f.tf > 0
  GROUP BY c.id
), text_leg AS (
  SELECT id, bm25 / (bm25 + 1) AS score, row_number() OVER (ORDER BY bm25 DESC, id) AS rank
  FROM (SELECT id, bm25 FROM scored ORDER BY bm25 DESC, id LIMIT $rows) best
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
