#include "kb/search_statement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kv::kb {
namespace {

// The HNSW settings each search runs under: a filtered vector search takes the most candidates
// pgvector allows; a hybrid search's vector leg is re-ranked and keeps its own; text mode reads no
// vector index.
TEST(SearchStatement, IndexSettingsFollowModeRowsAndFilter) {
  struct Case {
    SearchMode mode;
    std::int64_t topK;
    bool filtered;
    std::optional<std::int64_t> efSearch;  // none: no index settings
    std::string iterativeScan;
  };
  const Case cases[] = {
      {SearchMode::vector, 5, false, 300, "strict_order"},    {SearchMode::vector, 50, false, 300, "strict_order"},
      {SearchMode::vector, 10, true, 1000, "strict_order"},   {SearchMode::vector, 50, true, 1000, "strict_order"},
      {SearchMode::hybrid, 10, true, 300, "relaxed_order"},   {SearchMode::hybrid, 50, false, 400, "relaxed_order"},
      {SearchMode::text, 10, true, std::nullopt, ""},
  };
  const json::Value scope;
  for (const Case& c : cases) {
    SearchQuery query;
    query.mode = c.mode;
    query.topK = c.topK;
    query.filtered = c.filtered;
    query.collection = "notes";
    const auto built = searchStatement(query, nullptr, scope);
    ASSERT_TRUE(built) << built.error().message;
    const SearchStatement& statement = *built;
    SCOPED_TRACE(statement.sql.text());
    ASSERT_EQ(statement.index.has_value(), c.efSearch.has_value());
    if (!statement.index) continue;
    EXPECT_EQ(statement.index->efSearch, *c.efSearch);
    EXPECT_EQ(statement.index->iterativeScan, c.iterativeScan);
  }
}

}  // namespace
}  // namespace kv::kb
