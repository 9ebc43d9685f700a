#include "kb/search_statement.hpp"

#include <algorithm>
#include <span>

#include "kb/chunk_statements.hpp"
#include "kb/chunk_table.hpp"
#include "kb/request_scope.hpp"
#include "kb/search_statements.hpp"

namespace kv::kb {

namespace {

// At least twice the rows the index scan is to deliver, and never below 200: the candidate list
// bounds how many rows one scan returns, and recall grows with it. Measured (bench/recall, 100 000
// embedding-shaped rows, top 10): recall 0.95 at 100, 0.99 at 200, for twice the time.
constexpr std::int64_t kMinEfSearch = 200;
std::int64_t efSearchFor(std::int64_t rows) { return std::max<std::int64_t>(kMinEfSearch, 2 * rows); }

// A scan in strict order under a filter goes on past the rows the filter rejects and leaves out
// the matches it finds only after farther ones, so it needs more candidates for the same recall.
// Measured (bench/recall, a filter that 1 % of 100 000 rows pass, top 10): recall 0.945 at 200,
// 0.965 at 400, 0.986 at 800; each doubling about a fifth more time.
constexpr std::int64_t kFilteredEfFactor = 2;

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
  const std::int64_t efSearch = efSearchFor(query.topK) * (query.filtered ? kFilteredEfFactor : 1);
  s.index = IndexSettings{efSearch, "strict_order"};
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
