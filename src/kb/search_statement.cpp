#include "kb/search_statement.hpp"

#include <algorithm>
#include <span>

#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/request_scope.hpp"
#include "kb/search_statements.hpp"
#include "kb/text_query.hpp"
#include "pg/statement_builder.hpp"

namespace kv::kb {

namespace {

// pgvector takes no larger candidate list; an iterative scan still delivers more rows than that.
constexpr std::int64_t kMaxEfSearch = 1000;

// At least twice the rows the index scan is to deliver (up to pgvector's most), and otherwise as
// many candidates as buy a recall@10 of about 0.96 at the table's size, no more: recall grows with
// the candidate list, less for each candidate as the graph grows, and the planner's cost of the
// index scan grows with it too, so that a flat 300 made it pass over the index at 10 000 rows (a
// sequential scan of 76 ms against 21 ms through the index at 100). Measured (bench/recall and
// bench/indexes, embedding-shaped rows, top 10): at 10 000 rows recall 0.99 at 100; at 100 000
// rows 0.95 at 100, 0.99 at 200; at 1 000 000 rows 0.93 at 200, 0.95 at 250, 0.965 at 300, 0.98
// at 400, with p50 25, 34, 42 and 52 ms. A table never counted (0 rows) takes the 300 that serves
// a million.
std::int64_t candidatesForTable(std::int64_t tableRows) {
  if (tableRows <= 0) return 300;
  if (tableRows <= 20000) return 100;
  if (tableRows <= 200000) return 200;
  if (tableRows <= 2000000) return 300;
  return 400;
}
std::int64_t efSearchFor(std::int64_t rows, std::int64_t tableRows) {
  return std::min(kMaxEfSearch, std::max<std::int64_t>(candidatesForTable(tableRows), 2 * rows));
}

// A scan in strict order under a filter goes on past the rows the filter rejects and leaves out
// the matches it finds only after farther ones, so it takes the most candidates pgvector allows,
// more than any top_k needs unfiltered. Measured (bench/recall, a filter that 1 % of the rows
// pass, top 10): at 100 000 rows recall 0.965 at 400, 0.987 at 800; at 1 000 000 rows 0.82 at 400,
// 0.88 at 800, 0.91 at 1000, for a fifth more time than at 400. hnsw.max_scan_tuples is not the
// limit there: 20 000, 100 000 and 200 000 gave the same answers.
constexpr std::int64_t kFilteredEfSearch = kMaxEfSearch;

// The collections as one text array, for the statements that take no single name.
pg::Param collectionList(const SearchQuery& query) {
  if (query.collection) return pg::Param::textArray(std::span<const std::string>(&*query.collection, 1));
  return pg::Param::textArray(std::span<const std::string>(query.collections));
}

// A score of at least minScore is a distance of at most the bound: a condition the index scan
// applies as it goes, so the limit still counts qualifying rows only. 0 leaves no row out.
bool hasDistanceBound(const SearchQuery& query) { return query.mode == SearchMode::vector && query.minScore && *query.minScore > 0; }

SearchStatement taken(pg::StatementBuilder& statement, std::optional<IndexSettings> index) {
  auto [sql, params] = statement.take();
  return SearchStatement{std::move(sql), std::move(params), index};
}

bool quantized(const SearchQuery& query) { return query.path == VectorPath::halfvec || query.path == VectorPath::bit; }

// The quantized index's own order over the candidates: its expression exactly as db/hnsw.sql
// builds the index on, so that the planner matches the two.
std::string quantizedOrder(const SearchQuery& query) {
  const std::string dim = std::to_string(query.dim);
  if (query.path == VectorPath::halfvec) return "embedding::halfvec(" + dim + ") <=> $vector::vector::halfvec(" + dim + ")";
  return "binary_quantize(embedding)::bit(" + dim + ") <~> binary_quantize($vector::vector)::bit(" + dim + ")";
}

// The candidates' subquery's end: its order, its limit (the slot `limit` times the oversampling)
// and its name.
std::string candidatesTail(const SearchQuery& query, std::string_view limit) {
  return "\nORDER BY " + quantizedOrder(query) + "\nLIMIT " + std::string(limit) + " * " +
         std::to_string(query.oversample) + ") candidates";
}

// The settings of a scan through the index, for `rows` ranked rows: a quantized scan is ordered
// again by the full vectors, so its order may be relaxed; none for the exact path.
std::optional<IndexSettings> indexSettings(const SearchQuery& query, std::int64_t rows, std::string_view order) {
  if (query.path == VectorPath::exact) return std::nullopt;
  if (quantized(query)) return IndexSettings{efSearchFor(rows * query.oversample, query.tableRows), "relaxed_order"};
  return IndexSettings{efSearchFor(rows, query.tableRows), order};
}

Result<SearchStatement> vectorStatement(const SearchQuery& query, const json::Value* client, const json::Value& scope) {
  pg::StatementBuilder s;
  s.bind("vector", pg::Param::text(query.vector));
  s.bind("collection", query.collection ? pg::Param::text(*query.collection)
                                        : pg::Param::textArray(std::span<const std::string>(query.collections)));
  if (hasDistanceBound(query)) s.bind("max_distance", pg::Param::float8(maxDistanceForScore(*query.minScore)));
  auto condition = bindScopedFilter(s, client, scope);
  if (!condition) return fail(std::move(condition.error()));
  s.bind("limit", pg::Param::int64(query.topK));
  if (quantized(query)) {
    s.append(query.collection ? sql::kCandidatesOneCollectionHead : sql::kCandidatesCollectionsHead);
  } else {
    s.append(query.collection ? sql::kSearchOneCollectionHead : sql::kSearchCollectionsHead);
  }
  if (hasDistanceBound(query)) s.append(sql::kSearchDistanceBound);
  s.append(*condition);
  if (quantized(query)) s.append(candidatesTail(query, "$limit"));
  s.append(query.path == VectorPath::exact ? sql::kExactSearchTail : sql::kSearchTail);
  // strict_order: the statement's ORDER BY is the index's own order, which nothing re-sorts.
  if (query.filtered && query.path == VectorPath::full) return taken(s, IndexSettings{kFilteredEfSearch, "strict_order"});
  return taken(s, indexSettings(query, query.topK, "strict_order"));
}

void bindTextLeg(pg::StatementBuilder& s, const SearchQuery& query, std::int64_t rows) {
  TextQuery text = splitTextQuery(query.text);
  s.bind("collections", collectionList(query));
  s.bind("config", pg::Param::text(query.textSearchConfig));
  s.bind("words", pg::Param::text(std::move(text.rankingWords)));
  s.bind("restriction", text.restriction ? pg::Param::text(std::move(*text.restriction)) : pg::Param::null());
  s.bind("rows", pg::Param::int64(rows));
  s.bind("cap", pg::Param::int64(std::max(query.textCandidates, rows)));
}

// The condition holds in both scans of the candidates.
void appendTextLeg(pg::StatementBuilder& s, const std::string& condition) {
  s.append(sql::kTextLegHead).append(condition).append(sql::kTextLegMiddle).append(condition).append(sql::kTextLegTail);
}

Result<SearchStatement> textStatement(const SearchQuery& query, const json::Value* client, const json::Value& scope) {
  pg::StatementBuilder s;
  bindTextLeg(s, query, query.topK);
  auto condition = bindScopedFilter(s, client, scope);
  if (!condition) return fail(std::move(condition.error()));
  appendTextLeg(s, *condition);
  s.append(sql::kTextSearchSelect);
  return taken(s, std::nullopt);
}

// Both legs under the same condition with the same placeholders, so the scope holds in each.
Result<SearchStatement> hybridStatement(const SearchQuery& query, const json::Value* client, const json::Value& scope) {
  const std::int64_t depth = hybridLegDepth(query.topK);
  pg::StatementBuilder s;
  bindTextLeg(s, query, depth);
  s.bind("vector", pg::Param::text(query.vector));
  s.bind("top_k", pg::Param::int64(query.topK));
  auto condition = bindScopedFilter(s, client, scope);
  if (!condition) return fail(std::move(condition.error()));
  appendTextLeg(s, *condition);
  s.append(quantized(query) ? sql::kVectorLegCandidatesHead : sql::kVectorLegHead).append(*condition);
  if (quantized(query)) s.append(candidatesTail(query, "$rows"));
  s.append(query.path == VectorPath::exact ? sql::kExactVectorLegTail : sql::kVectorLegTail);
  s.append(sql::kHybridSelect);
  // relaxed_order: the vector leg's ranks are numbered by distance after the scan.
  return taken(s, indexSettings(query, depth, "relaxed_order"));
}

}  // namespace

std::int64_t hybridLegDepth(std::int64_t topK) { return std::max<std::int64_t>(4 * topK, 40); }

Result<SearchStatement> selectivityProbe(const SearchQuery& query, const json::Value* client, const json::Value& scope,
                                         std::int64_t bound) {
  pg::StatementBuilder s;
  s.bind("collections", collectionList(query));
  auto condition = bindScopedFilter(s, client, scope);
  if (!condition) return fail(std::move(condition.error()));
  s.bind("bound", pg::Param::int64(bound));
  s.append(sql::kProbeHead).append(*condition).append(sql::kProbeTail);
  return taken(s, std::nullopt);
}

Result<SearchStatement> searchStatement(const SearchQuery& query, const json::Value* client, const json::Value& scope) {
  switch (query.mode) {
    case SearchMode::vector: return vectorStatement(query, client, scope);
    case SearchMode::text: return textStatement(query, client, scope);
    case SearchMode::hybrid: return hybridStatement(query, client, scope);
  }
  return vectorStatement(query, client, scope);
}

}  // namespace kv::kb
