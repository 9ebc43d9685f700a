/*
 * Covers both directions of PostgreSQL's text array form: building a literal from strings, in one
 * call or element by element, and parsing array text back into optional strings. The writing side
 * quotes every element, while the parser also has to accept the bare elements, NULLs and dimension
 * prefixes that a server may send. A round trip ties the two together.
 */
#include "pg/text_array.hpp"

#include <gtest/gtest.h>

namespace kv::pg {
namespace {

using Elements = std::vector<std::optional<std::string>>;

TEST(TextArrayLiteral, QuotesEveryElement) {
  struct Case {
    const char* name;
    std::vector<std::string> elements;
    const char* literal;
  };
  // Quoting everything avoids deciding which strings need it: an empty string, the word NULL,
  // commas and outer spaces would all be misread if left bare. Inside the quotes only the quote
  // and the backslash get a backslash, so a\b becomes "a\\b", while control characters pass
  // through raw.
  const Case cases[] = {
      {"empty list", {}, "{}"},
      {"plain", {"a", "bc"}, R"({"a","bc"})"},
      {"empty string", {""}, R"({""})"},
      {"NULL-looking text", {"NULL", "null"}, R"({"NULL","null"})"},
      {"quote and backslash", {R"(say "hi")", R"(a\b)"}, R"({"say \"hi\"","a\\b"})"},
      {"comma, braces, spaces", {"a,b", "{x}", " padded "}, R"({"a,b","{x}"," padded "})"},
      {"UTF-8 and control characters", {"é\n\t"}, "{\"é\n\t\"}"},
      {"escapes in a row and at the ends", {R"("")", R"(\)", R"(a")", R"("a\\b)"}, R"({"\"\"","\\","a\"","\"a\\\\b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textArrayLiteral(c.elements), c.literal);
  }
}

TEST(TextArrayWriter, WritesTheLiteralElementByElement) {
  TextArrayWriter mixed;
  mixed.add("[1,2]");
  mixed.add("x\"y");
  mixed.add("");
  // finish is called on the writer as an rvalue, so the writer is treated as spent afterwards.
  EXPECT_EQ(std::move(mixed).finish(), R"({"[1,2]","x\"y",""})");
  EXPECT_EQ(TextArrayWriter().finish(), "{}");
}

TEST(ParseTextArray, ReadsServerOutput) {
  struct Case {
    const char* name;
    const char* text;
    Elements elements;
  };
  // Only a bare, unescaped NULL becomes nullopt; quotes or a single backslash turn it into the
  // four-letter text. Spaces around an element are dropped, those within quotes are kept, and a
  // prefix such as [0:1]= is skipped without affecting the elements.
  const Case cases[] = {
      {"empty", "{}", {}},
      {"bare elements", "{a,bc,d1}", {"a", "bc", "d1"}},
      {"quoted elements", R"({"a b","c,d","{e}",""})", {"a b", "c,d", "{e}", ""}},
      {"escapes in quotes", R"({"say \"hi\"","a\\b"})", {R"(say "hi")", R"(a\b)"}},
      {"escapes in bare elements", R"({a\,b,c\\d})", {"a,b", R"(c\d)"}},
      {"NULL element, any case", "{NULL,null,x}", {std::nullopt, std::nullopt, "x"}},
      {"quoted NULL is text", R"({"NULL"})", {"NULL"}},
      {"escaped NULL is text", R"({\NULL})", {"NULL"}},
      {"white space around elements", "{ a , \"b\" }", {"a", "b"}},
      {"dimension decoration", "[0:1]={x,y}", {"x", "y"}},
      {"UTF-8", "{é,\"ü ß\"}", {"é", "ü ß"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseTextArray(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.elements);
  }
}

TEST(ParseTextArray, RoundTripsTheLiteral) {
  const std::vector<std::string> awkward = {"", "NULL", R"("quoted")", R"(back\slash)", "a,b", "{}", " ", "\\"};
  const auto parsed = parseTextArray(textArrayLiteral(awkward));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), awkward.size());
  // An element that came back as nullopt would compare unequal to its string, so this also catches
  // the text "NULL" turning into a null. The size check above keeps the indexing in range.
  for (std::size_t i = 0; i < awkward.size(); ++i) EXPECT_EQ((*parsed)[i], awkward[i]);
}

TEST(ParseTextArray, RefusesMalformedText) {
  // Among the refusals are a missing element on either side of a comma, nested arrays, text after
  // the closing brace, a quote inside a bare element, and a dimension prefix with no array behind
  // it.
  for (const char* text : {"", "a,b", "{a", "{\"a}", "{a,}", "{,a}", "{{a},{b}}", "{a} x", "{a\"b}", "[1:2]"}) {
    SCOPED_TRACE(text);
    const auto parsed = parseTextArray(text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message.find("as a text array"), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace kv::pg
