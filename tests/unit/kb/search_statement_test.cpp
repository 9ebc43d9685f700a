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

// The HNSW settings each search runs under: the candidate list by the table's size unless the
// rows to deliver need more; a filtered vector search through the full index takes the most
// pgvector allows; a hybrid search's vector leg and a quantized index's candidates are re-ranked
// and keep their own order; the exact path and text mode read no vector index.
TEST(SearchStatement, IndexSettingsFollowModePathRowsAndFilter) {
  struct Case {
    SearchMode mode;
    VectorPath path;
    std::int64_t topK, tableRows;
    bool filtered;
    std::optional<std::int64_t> efSearch;  // none: no index settings
    std::string iterativeScan;
  };
  constexpr auto vector = SearchMode::vector, hybrid = SearchMode::hybrid;
  constexpr auto full = VectorPath::full, halfvec = VectorPath::halfvec, bit = VectorPath::bit;
  const Case cases[] = {
      {vector, full, 5, 0, false, 300, "strict_order"},          // never counted
      {vector, full, 50, 0, false, 300, "strict_order"},
      {vector, full, 10, 10000, false, 100, "strict_order"},     // a small table needs few candidates
      {vector, full, 10, 100000, false, 200, "strict_order"},
      {vector, full, 10, 1000000, false, 300, "strict_order"},
      {vector, full, 10, 5000000, false, 400, "strict_order"},
      {vector, full, 50, 10000, false, 100, "strict_order"},
      {vector, full, 10, 10000, true, 1000, "strict_order"},     {vector, full, 50, 0, true, 1000, "strict_order"},
      {vector, halfvec, 10, 10000, true, 100, "relaxed_order"},  // 20 candidates
      {vector, bit, 50, 10000, false, 400, "relaxed_order"},     // 200 candidates
      {vector, VectorPath::exact, 10, 1000000, true, std::nullopt, ""},
      {hybrid, full, 10, 0, true, 300, "relaxed_order"},         {hybrid, full, 50, 10000, false, 400, "relaxed_order"},
      {hybrid, bit, 10, 10000, false, 320, "relaxed_order"},     // 4 x the leg's 40
      {hybrid, bit, 50, 10000, false, 1000, "relaxed_order"},    // pgvector's most, not 2 x 800
      {hybrid, VectorPath::exact, 10, 10000, true, std::nullopt, ""},
      {SearchMode::text, full, 10, 0, true, std::nullopt, ""},
  };
  const json::Value scope;
  for (const Case& c : cases) {
    SearchQuery query;
    query.mode = c.mode;
    query.path = c.path;
    query.topK = c.topK;
    query.tableRows = c.tableRows;
    query.filtered = c.filtered;
    query.collection = "notes";
    query.dim = 3;
    query.oversample = c.path == bit ? 4 : 2;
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
      {SearchMode::text, R"(to_tsvector\(\$\d+::regconfig, )", "words"},
      {SearchMode::text, R"(websearch_to_tsquery\(\$\d+::regconfig, )", "-excluded"},
      {SearchMode::text, R"(to_tsvector\()", "simple"},
      {SearchMode::text, R"(reach <= )", "1000"},
      {SearchMode::text, R"(LIMIT )", "7"},
      {SearchMode::text, R"(metadata #>> '\{lang\}' = )", "xx"},
      {SearchMode::hybrid, R"(<=> )", "[9,9,9]"},
      {SearchMode::hybrid, R"(to_tsvector\(\$\d+::regconfig, )", "words"},
      {SearchMode::hybrid, R"(websearch_to_tsquery\(\$\d+::regconfig, )", "-excluded"},
      {SearchMode::hybrid, R"(reach <= )", "1000"},
      {SearchMode::hybrid, R"(LIMIT )", "40"},  // each leg's depth, and the top_k last
      {SearchMode::hybrid, R"(metadata #>> '\{lang\}' = )", "xx"},
  };
  // Each mode on each path its vector ranking may take (text mode has the one).
  std::vector<std::pair<SearchMode, VectorPath>> statements = {{SearchMode::text, VectorPath::full}};
  for (const SearchMode mode : {SearchMode::vector, SearchMode::hybrid}) {
    for (const VectorPath path : {VectorPath::full, VectorPath::exact, VectorPath::halfvec, VectorPath::bit}) {
      statements.emplace_back(mode, path);
    }
  }
  for (const auto& [mode, path] : statements) {
    SearchQuery query;
    query.mode = mode;
    query.path = path;
    query.dim = 3;
    query.oversample = 4;
    query.text = "words -excluded";
    query.vector = "[9,9,9]";
    query.collection = "notes";
    query.topK = 7;
    if (mode == SearchMode::vector) query.minScore = 0.5;
    query.filtered = true;
    query.textSearchConfig = "simple";
    query.textCandidates = 1000;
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
