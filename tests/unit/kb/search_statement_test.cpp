#include "kb/search_statement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kb/chunk_table.hpp"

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

// Every placeholder of each mode's statement, under a score threshold and a filter, names the
// value meant for it, and every value is named: the statement is built so, whatever the order its
// parts are bound in.
TEST(SearchStatement, EveryPlaceholderNamesItsValue) {
  const json::Value client(json::Object{{"eq", json::Value(json::Object{{"metadata.lang", json::Value("xx")}})}});
  const json::Value scope = userScopeFilter({"alice"});
  const std::string distance = pg::Param::float8(maxDistanceForScore(0.5)).value();
  struct Case {
    SearchMode mode;
    std::string before;  // a pattern of the text right before the placeholder
    std::string value;   // the value every such placeholder names
  };
  const Case cases[] = {
      {SearchMode::vector, R"(<=> )", "[9,9,9]"},
      {SearchMode::vector, R"(collection = )", "notes"},
      {SearchMode::vector, R"(\) <= )", distance},
      {SearchMode::vector, R"(LIMIT )", "7"},
      {SearchMode::vector, R"(metadata #>> '\{lang\}' = )", "xx"},
      {SearchMode::text, R"(websearch_to_tsquery\(\$\d+::regconfig, )", "words"},
      {SearchMode::text, R"(to_tsvector\()", "simple"},
      {SearchMode::text, R"(LIMIT )", "7"},
      {SearchMode::text, R"(metadata #>> '\{lang\}' = )", "xx"},
      {SearchMode::hybrid, R"(<=> )", "[9,9,9]"},
      {SearchMode::hybrid, R"(websearch_to_tsquery\(\$\d+::regconfig, )", "words"},
      {SearchMode::hybrid, R"(LIMIT )", "40"},  // each leg's depth, and the top_k last
      {SearchMode::hybrid, R"(metadata #>> '\{lang\}' = )", "xx"},
  };
  for (const SearchMode mode : {SearchMode::vector, SearchMode::text, SearchMode::hybrid}) {
    SearchQuery query;
    query.mode = mode;
    query.text = "words";
    query.vector = "[9,9,9]";
    query.collection = "notes";
    query.topK = 7;
    if (mode == SearchMode::vector) query.minScore = 0.5;
    query.filtered = true;
    query.textSearchConfig = "simple";
    const auto built = searchStatement(query, &client, scope);
    ASSERT_TRUE(built) << built.error().message;
    const std::string sql(built->sql.text());
    SCOPED_TRACE(sql);
    const auto& params = built->params;

    std::vector<bool> named(params.size(), false);
    const std::regex placeholder(R"(\$(\d+))");
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), placeholder); it != std::sregex_iterator(); ++it) {
      const std::size_t n = std::stoul((*it)[1]);
      ASSERT_TRUE(n >= 1 && n <= params.size()) << "$" << n << " of " << params.size();
      named[n - 1] = true;
    }
    EXPECT_EQ(std::count(named.begin(), named.end(), false), 0) << "a value no placeholder names";

    for (const Case& c : cases) {
      if (c.mode != mode) continue;
      const std::regex at(c.before + R"(\$(\d+))");
      int seen = 0;
      for (auto it = std::sregex_iterator(sql.begin(), sql.end(), at); it != std::sregex_iterator(); ++it) {
        const std::size_t n = std::stoul((*it)[1]);
        const bool last = mode == SearchMode::hybrid && c.before == "LIMIT " && it->suffix().str() == "\n";
        EXPECT_EQ(params[n - 1].value(), last ? "7" : c.value) << c.before << "$" << n;
        ++seen;
      }
      EXPECT_GT(seen, 0) << c.before << " is not in the statement";
    }
  }
}

}  // namespace
}  // namespace kv::kb
