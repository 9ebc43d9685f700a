#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "embedding/feature_hashing.hpp"

namespace kv::embedding {
namespace {

double dot(const Vector& a, const Vector& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

void expectUnitVector(const Vector& v, std::int64_t dim) {
  ASSERT_EQ(v.size(), static_cast<std::size_t>(dim));
  for (double x : v) ASSERT_TRUE(std::isfinite(x));
  EXPECT_NEAR(dot(v, v), 1.0, 1e-12);
}

// Stored vectors must keep matching the vectors of new queries: the same text gives these exact
// components in every process, run and build. A change here means every stored row embedded by
// the local provider has to be embedded again.
TEST(FeatureHashingEmbedding, IsPinnedAcrossProcessesAndBuilds) {
  const Vector want = {0.3503155131134022,  -0.15185863188204385, 0.093196498698629046,
                       -0.56083627817886084, 0.71269491006090468,  0.15185863188204385,
                       0,                    0};
  const Vector got = featureHashingEmbedding("The quick brown fox jumps over the lazy dog", 8);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
}

TEST(FeatureHashingEmbedding, UnitLengthInEveryDimensionForAnyText) {
  std::string everyCodePoint;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) appendUtf8(everyCodePoint, cp);
  }
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"empty", ""},
      {"one letter", "a"},
      {"sentence", "Vectors are stored in PostgreSQL."},
      {"punctuation only", "?! -- ... ()"},
      {"non-ASCII scripts", "Straße café naïve данные λόγος 知識ベース 검색 مرحبا"},
      {"decomposed accents", "e\u0301te\u0301"},
      {"emoji", "\U0001F600\u200D\U0001F4BB"},
      {"invalid UTF-8", "\xff\xfe\xc3 abc \xed\xa0\x80"},
      {"NUL bytes", std::string("a\0b\0c", 5)},
      {"every code point", everyCodePoint},
  };
  for (const std::int64_t dim : {std::int64_t{1}, std::int64_t{2}, std::int64_t{8},
                                 std::int64_t{1024}, kMaxLocalDim}) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(t.name) + ", dim " + std::to_string(dim));
      expectUnitVector(featureHashingEmbedding(t.text, dim), dim);
    }
  }
}

// Far more distinct features than the counting table holds, and one word of several MiB.
TEST(FeatureHashingEmbedding, HugeTexts) {
  std::string manyWords;
  for (std::uint32_t i = 0; manyWords.size() < (std::size_t{8} << 20); ++i) {
    manyWords += "word" + std::to_string(i * 2654435761u) + ' ';
  }
  const Vector many = featureHashingEmbedding(manyWords, 1024);
  expectUnitVector(many, 1024);
  // Counting in parts leaves the text near its own first part.
  EXPECT_GT(dot(many, featureHashingEmbedding(manyWords.substr(0, manyWords.size() / 2), 1024)),
            0.5);

  const std::string oneWord(std::size_t{4} << 20, 'x');
  expectUnitVector(featureHashingEmbedding(oneWord, 1024), 1024);
}

TEST(FeatureHashingEmbedding, SameWordsSameVector) {
  const struct {
    const char* name;
    std::string a, b;
  } cases[] = {
      {"letter case", "Search The KNOWLEDGE Base", "search the knowledge base"},
      {"non-ASCII letter case", "ÉCOLE ΔΈΛΤΑ STRASSE", "école δέλτα strasse"},
      {"punctuation and spacing", "hello, world!\n\t(again)", "hello world again"},
      {"no letters or digits is one vector", "", "?! ... --"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(featureHashingEmbedding(c.a, 256), featureHashingEmbedding(c.b, 256));
  }
  EXPECT_NE(featureHashingEmbedding("", 256), featureHashingEmbedding("a", 256));
}

// Lexical nearness: a text is nearer to a rewording that shares its words or word pieces than to
// an unrelated text, in every script.
TEST(FeatureHashingEmbedding, ParaphraseNearerThanUnrelatedText) {
  const struct {
    const char* text;
    const char* paraphrase;
    const char* unrelated;
  } cases[] = {
      {"How do I reset my password?", "steps to reset a forgotten password",
       "The weather in Lisbon is sunny today"},
      {"Invoices are sent on the first day of each month",
       "each month the invoice is sent on its first day", "Our cat sleeps all afternoon"},
      {"running the database migrations", "the database migration runs",
       "a recipe for apple pie"},
      {"Die Straße ist nass vom Regen", "Regen macht die Straße nass", "Ich esse gern Käse"},
      {"поиск текста в базе знаний", "текстовый поиск по базе знаний",
       "сегодня хорошая погода"},
      {"知識ベースで文章を検索する", "文章を知識ベースから検索", "今日は天気がいいです"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Vector text = featureHashingEmbedding(c.text, 1024);
    const double paraphrase = dot(text, featureHashingEmbedding(c.paraphrase, 1024));
    const double unrelated = dot(text, featureHashingEmbedding(c.unrelated, 1024));
    EXPECT_GT(paraphrase, unrelated + 0.1) << "paraphrase " << paraphrase << ", unrelated "
                                           << unrelated;
  }
}

}  // namespace
}  // namespace kv::embedding
