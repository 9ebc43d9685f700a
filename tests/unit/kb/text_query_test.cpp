#include "kb/text_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::kb {
namespace {

// What ranks and what restricts, by the web-search syntax; the restriction is handed to
// websearch_to_tsquery, so it keeps that syntax.
TEST(TextQuery, SplitsRankingWordsFromRestrictions) {
  struct Case {
    std::string query, words;
    std::optional<std::string> restriction;
  } cases[] = {
      {"how can I list directory contents?", "how can I list directory contents?", std::nullopt},
      {"  gateway\tE1042 \n", "gateway E1042", std::nullopt},
      {"\"first program\" engine", "first program engine", "\"first program\""},
      {"gateway -upgrade", "gateway", "-upgrade"},
      {"gateway -\"after the upgrade\"", "gateway", "-\"after the upgrade\""},
      {"e-mail co-op", "e-mail co-op", std::nullopt},  // a dash inside a word is the word's
      {"hopper or lovelace", "hopper lovelace", std::nullopt},
      {"hopper OR lovelace Or grace", "hopper lovelace grace", std::nullopt},
      {"\"actual bug\" or relay engine", "actual bug relay engine", "\"actual bug\" or relay"},
      {"relay or -bug", "relay", "relay or -bug"},
      {"or relay or", "relay", std::nullopt},  // a dangling or joins nothing
      {"\"or\"", "or", "\"or\""},             // quoted, it is a word
      {"\"unclosed phrase", "unclosed phrase", "\"unclosed phrase\""},
      {"a\"b c\"d", "a b c d", "\"b c\""},
      {"- dash", "- dash", std::nullopt},  // a lone dash excludes nothing
      {"-only -exclusions", "", "-only -exclusions"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const TextQuery split = splitTextQuery(c.query);
    EXPECT_EQ(split.rankingWords, c.words);
    EXPECT_EQ(split.restriction, c.restriction);
  }
}

}  // namespace
}  // namespace kv::kb
