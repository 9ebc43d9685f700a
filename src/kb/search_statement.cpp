#include "kb/search_statement.hpp"

#include <algorithm>
#include <span>

#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/request_scope.hpp"
#include "kb/search_statements.hpp"

namespace kv::kb {

namespace {

// At least twice the rows the index scan is to deliver, and never below 300: the candidate list
// bounds how many rows one scan returns, and recall grows with it, less for each candidate as the
// graph grows. Measured (bench/recall, embedding-shaped rows, top 10): at 100 000 rows recall 0.95
// at 100, 0.99 at 200; at 1 000 000 rows 0.93 at 200, 0.95 at 250, 0.965 at 300, 0.98 at 400,
// with p50 25, 34, 42 and 52 ms.
constexpr std::int64_t kMinEfSearch = 300;
std::int64_t efSearchFor(std::int64_t rows) { return std::max<std::int64_t>(kMinEfSearch, 2 * rows); }

// A scan in strict order under a filter goes on past the rows the filter rejects and leaves out
// the matches it finds only after farther ones, so it takes the most candidates pgvector allows,
// more than any top_k needs unfiltered. Measured (bench/recall, a filter that 1 % of the rows
// pass, top 10): at 100 000 rows recall 0.965 at 400, 0.987 at 800; at 1 000 000 rows 0.82 at 400,
// 0.88 at 800, 0.91 at 1000, for a fifth more time than at 400. hnsw.max_scan_tuples is not the
// limit there: 20 000, 100 000 and 200 000 gave the same answers.
constexpr std::int64_t kFilteredEfSearch = 1000;

// The collections as one text array, for the statements that take no single name.
pg::Param collectionList(const SearchQuery& query) {
  if (query.collection) return pg::Param::textArray(std::span<const std::string>(&*query.collection, 1));
  return pg::Param::textArray(std::span<const std::string>(query.collections));
}

// A score of at least minScore is a distance of at most the bound: a condition the index scan
// applies as it goes, so the limit still counts qualifying rows only. 0 leaves no row out.
bool hasDistanceBound(const SearchQuery& query) { return query.mode == SearchMode::vector && query.minScore && *query.minScore > 0; }

SearchStatement vectorStatement(const SearchQuery& query, const FilterSQL& filter) {
  SearchStatement s;
  s.sql = query.collection ? sql::kSearchOneCollectionHead : sql::kSearchCollectionsHead;
  s.params.push_back(pg::Param::text(query.vector));
  s.params.push_back(query.collection ? pg::Param::text(*query.collection)
                                      : pg::Param::textArray(std::span<const std::string>(query.collections)));
  if (hasDistanceBound(query)) {
    s.sql += sql::kSearchDistanceBound;
    s.params.push_back(pg::Param::float8(maxDistanceForScore(*query.minScore)));
  }
  s.sql += filter.condition;
  appendFilterParams(s.params, filter.params);
  s.sql += sql::kSearchTail;
  s.sql += std::to_string(filter.next);
  s.sql += '\n';
  s.params.push_back(pg::Param::int64(query.topK));
  // strict_order: the statement's ORDER BY is the index's own order, which nothing re-sorts.
  s.index = IndexSettings{query.filtered ? kFilteredEfSearch : efSearchFor(query.topK), "strict_order"};
  return s;
}

void appendTextLeg(SearchStatement& s, const SearchQuery& query, const FilterSQL& filter, std::int64_t rows) {
  s.sql += sql::kTextLegHead;
  s.sql += filter.condition;
  s.sql += sql::kTextLegTail;
  s.params.push_back(collectionList(query));
  s.params.push_back(pg::Param::text(query.textSearchConfig));
  s.params.push_back(pg::Param::text(query.text));
  s.params.push_back(pg::Param::int64(rows));
}

SearchStatement textStatement(const SearchQuery& query, const FilterSQL& filter) {
  SearchStatement s;
  appendTextLeg(s, query, filter, query.topK);
  s.sql += sql::kTextSearchSelect;
  appendFilterParams(s.params, filter.params);
  return s;
}

// Both legs under the same condition with the same placeholders, so the scope holds in each.
SearchStatement hybridStatement(const SearchQuery& query, const FilterSQL& filter) {
  const std::int64_t depth = hybridLegDepth(query.topK);
  SearchStatement s;
  appendTextLeg(s, query, filter, depth);
  s.sql += sql::kVectorLegHead;
  s.sql += filter.condition;
  s.sql += sql::kVectorLegTail;
  s.sql += sql::kHybridSelect;
  s.params.push_back(pg::Param::text(query.vector));
  s.params.push_back(pg::Param::int64(query.topK));
  appendFilterParams(s.params, filter.params);
  // relaxed_order: the vector leg's ranks are numbered by distance after the scan.
  s.index = IndexSettings{efSearchFor(depth), "relaxed_order"};
  return s;
}

}  // namespace

std::int64_t hybridLegDepth(std::int64_t topK) { return std::max<std::int64_t>(4 * topK, 40); }

int firstFilterPlaceholder(const SearchQuery& query) {
  switch (query.mode) {
    case SearchMode::vector: return hasDistanceBound(query) ? 4 : 3;
    case SearchMode::text: return 5;
    case SearchMode::hybrid: return 7;
  }
  return 3;
}

SearchStatement searchStatement(const SearchQuery& query, const FilterSQL& filter) {
  switch (query.mode) {
    case SearchMode::vector: return vectorStatement(query, filter);
    case SearchMode::text: return textStatement(query, filter);
    case SearchMode::hybrid: return hybridStatement(query, filter);
  }
  return vectorStatement(query, filter);
}

}  // namespace kv::kb
