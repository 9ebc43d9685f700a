/*
 * Pins how a JSON filter tree compiles to a PostgreSQL condition, its parameters and the next free
 * placeholder number. In the table tests, check parses a filter's text, hands it to buildFilterSQL
 * and compares either the error message or the exact SQL, parameters and number. Other tests build
 * their input themselves where the table does not fit: paths with odd bytes, nesting at the limit,
 * a scope joined to a client's filter, NUL characters, the placeholder limit and direct calls of
 * buildSimpleOp. The tests share no mutable state, so their order does not matter.
 */
#include "kb/filter.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace kv::kb {

// GoogleTest finds PrintTo through the argument's namespace, so these overloads must stay outside
// the unnamed namespace below. The leading word tells apart parameters of different kinds that
// hold the same characters, such as text 1 and json 1.
void PrintTo(const TextParam& p, std::ostream* os) { *os << "text " << p.text; }
void PrintTo(const TextListParam& p, std::ostream* os) {
  *os << "list";
  // The brackets make empty items and items with spaces visible in a failure message.
  for (const auto& s : p.items) *os << " [" << s << "]";
}
void PrintTo(const JsonTextParam& p, std::ostream* os) { *os << "json " << p.json; }
void PrintTo(const JsonTextListParam& p, std::ostream* os) {
  *os << "json list";
  for (const auto& s : p.items) *os << " [" << s << "]";
}

namespace {

// These builders return FilterParam, so a table row can mix the kinds in one list. The kind is
// part of the comparison: text("1") stands for the string '1' and jsonText("1") for the number 1,
// and the two must not compare equal.
FilterParam text(std::string s) { return TextParam{std::move(s)}; }
FilterParam list(std::vector<std::string> items) { return TextListParam{std::move(items)}; }
FilterParam jsonText(std::string s) { return JsonTextParam{std::move(s)}; }
FilterParam jsonList(std::vector<std::string> items) { return JsonTextListParam{std::move(items)}; }

// Filters are written with single quotes for JSON's double quotes, to keep the table readable;
// a quote inside a path is written as \u0027.
json::Value parseFilter(std::string text) {
  // The swap happens before parsing, so an escaped quote is still six plain characters at this
  // point and passes through untouched.
  for (char& c : text) {
    if (c == '\'') c = '"';
  }
  auto v = json::parseValue(text);
  // ASSERT needs a function that returns void, so a bad filter is recorded here as a failure and
  // the test goes on with an empty value.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// One row of a table. The defaults let a row name only what matters to it, and a non-empty error
// switches check to comparing the message alone. Designated initialisers must follow the order of
// the members, so moving a field here breaks the rows that use it.
struct Case {
  const char* name;
  std::string filter;
  int start = 3;
  std::string condition = {};  // empty when an error is expected
  std::vector<FilterParam> params = {};
  int next = 0;
  std::string error = {};
};

// Also used by the placeholder test. The trace carries both the row's name and its filter, because
// some names, such as "eq number", occur twice.
void check(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.filter);
  const json::Value node = parseFilter(c.filter);
  const auto got = buildFilterSQL(&node, c.start);
  // A failed compilation has no SQL to compare, so an error row ends in this branch.
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value()) << got->condition;
    EXPECT_EQ(got.error().message, c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The SQL is compared as text, so spacing and parentheses count. Operand values do not show up
  // in it, only their placeholders; path segments are written straight into it, which is why the
  // characters of a path are restricted.
  EXPECT_EQ(got->condition, c.condition);
  // Order matters, since the first parameter belongs to placeholder start, the second to start +
  // 1, and so on.
  EXPECT_EQ(got->params, c.params);
  // The next number is start plus the count of parameters: a row that starts at 1 and has three
  // parameters must end at 4, and one without parameters hands its start back.
  EXPECT_EQ(got->next, c.next);
}

// Where one object holds several operators, a fixed precedence picks one and the others are not
// even checked, so {'or': 5, 'and': [{}]} compiles. The rows show and ahead of or and eq, eq ahead
// of in, contains ahead of exists, exists ahead of gt, ne and nin, and lte ahead of ne and nin. An
// unknown key is an error only when no known one stands beside it.
TEST(FilterCompiler, Cases) {
  // For in, strings and other values part ways: ['a', 1, true] from 1 gives $1 the text list {a},
  // compared through #>>, and $2 the JSON list {1, true}, compared through #>. With one kind
  // present, one test and one placeholder remain, and the parentheses around the OR go. For
  // contains with a string, the ILIKE pattern characters are escaped: a%b_c\d is sent as
  // a\%b\_c\\d, so that they match themselves.
  const Case cases[] = {
      {.name = "empty node", .filter = "{}", .condition = "TRUE", .next = 3},
      {.name = "json null", .filter = "null", .start = 5, .condition = "TRUE", .next = 5},
      {.name = "and of empty", .filter = "{'and': [{}]}", .condition = "(TRUE)", .next = 3},
      {.name = "and and exists",
       .filter =
           "{'and': [{'eq': {'metadata.lang': 'en'}}, {'exists': {'metadata.author': true}}]}",
       .condition = "(metadata #>> '{lang}' = $3) AND (metadata ? 'author')",
       .params = {text("en")},
       .next = 4},
      {.name = "or of in and contains",
       .filter = "{'or': [{'in': {'metadata.tag': ['a', 1, true]}}, "
                 "{'contains': {'metadata.title': 'Foo'}}]}",
       .start = 1,
       .condition = "((metadata #>> '{tag}' = ANY($1) OR metadata #> '{tag}' = ANY($2::jsonb[]))) OR "
                    "(metadata #>> '{title}' ILIKE '%' || $3 || '%')",
       .params = {list({"a"}), jsonList({"1", "true"}), text("Foo")},
       .next = 4},
      {.name = "contains array",
       .filter = "{'contains': {'metadata.tags': ['x', 'y']}}",
       .start = 1,
       .condition = "metadata #> '{tags}' @> $1::jsonb",
       .params = {jsonText(R"(["x","y"])")},
       .next = 2},
      {.name = "contains array is compact json, nested values kept",
       .filter = "{'contains': {'metadata.a': [{'k': [1, 2.5e-7]}, null, '<&>']}}",
       .condition = "metadata #> '{a}' @> $3::jsonb",
       .params = {jsonText(R"([{"k":[1,2.5e-7]},null,"\u003c\u0026\u003e"])")},
       .next = 4},
      {.name = "contains string: pattern characters escaped, quotes kept, all as a parameter",
       .filter = R"({'contains': {'metadata.t': 'a%b_c\\d\u0027 OR 1=1 --'}})",
       .condition = "metadata #>> '{t}' ILIKE '%' || $3 || '%'",
       .params = {text("a\\%b\\_c\\\\d' OR 1=1 --")},
       .next = 4},
      {.name = "exists nested",
       .filter = "{'exists': {'metadata.a.b.c': null}}",
       .condition = "(metadata #> '{a,b}') ? 'c'",
       .next = 3},
      {.name = "exists nested, last segment beyond the short-string buffer",
       .filter = "{'exists': {'metadata.a.b.last_segment_longer_than_sso': true}}",
       .condition = "(metadata #> '{a,b}') ? 'last_segment_longer_than_sso'",
       .next = 3},
      {.name = "exists two segments",
       .filter = "{'exists': {'metadata.tags.0': 'ignored'}}",
       .condition = "(metadata #> '{tags}') ? '0'",
       .next = 3},
      {.name = "array index segment",
       .filter = "{'eq': {'metadata.tags.0': 'x'}}",
       .condition = "metadata #>> '{tags,0}' = $3",
       .params = {text("x")},
       .next = 4},

      // Which key decides: the fixed order, never the order of the keys in the text.
      {.name = "unknown key beside eq ignored",
       .filter = "{'eq': {'metadata.a': 'x'}, 'foo': 2}",
       .condition = "metadata #>> '{a}' = $3",
       .params = {text("x")},
       .next = 4},
      {.name = "eq before in",
       .filter = "{'in': {'metadata.b': []}, 'eq': {'metadata.a': 'x'}}",
       .condition = "metadata #>> '{a}' = $3",
       .params = {text("x")},
       .next = 4},
      {.name = "the older operators before the comparisons and negations",
       .filter = "{'gt': 5, 'ne': 5, 'nin': 5, 'exists': {'metadata.a': 1}}",
       .condition = "metadata ? 'a'",
       .next = 3},
      {.name = "comparisons before negations",
       .filter = "{'nin': 5, 'ne': 5, 'lte': {'metadata.a': 1}}",
       .condition = "(jsonb_typeof(metadata #> '{a}') = 'number' AND metadata #> '{a}' <= $3::jsonb)",
       .params = {jsonText("1")},
       .next = 4},
      {.name = "and before eq",
       .filter = "{'eq': 5, 'and': [{}]}",
       .condition = "(TRUE)",
       .next = 3},
      {.name = "and before or",
       .filter = "{'or': 5, 'and': [{}]}",
       .condition = "(TRUE)",
       .next = 3},
      {.name = "contains before exists",
       .filter = "{'exists': 5, 'contains': {'metadata.a': 'x'}}",
       .condition = "metadata #>> '{a}' ILIKE '%' || $3 || '%'",
       .params = {text("x")},
       .next = 4},
      {.name = "unknown operator", .filter = "{'foo': 1}", .error = "unsupported filter operator"},
      {.name = "operator names are case-sensitive",
       .filter = "{'EQ': {'metadata.a': 1}}",
       .error = "unsupported filter operator"},
      {.name = "top-level string", .filter = "'eq'", .error = "unsupported filter operator"},
      {.name = "top-level array", .filter = "[{}]", .error = "unsupported filter operator"},

      // Groups.
      {.name = "and empty", .filter = "{'and': []}", .error = "and must be a non-empty array"},
      {.name = "and object", .filter = "{'and': {}}", .error = "and must be a non-empty array"},
      {.name = "or string", .filter = "{'or': 'x'}", .error = "or must be a non-empty array"},
      {.name = "or number item", .filter = "{'or': [1]}", .error = "or items must be objects"},
      {.name = "and null item",
       .filter = "{'and': [{}, null]}",
       .error = "and items must be objects"},
      {.name = "and array item", .filter = "{'and': [[{}]]}", .error = "and items must be objects"},
      {.name = "first failing element decides",
       .filter = "{'and': [{'eq': {'metadata.a': 1}}, {'foo': 1}, {'in': {'metadata.b': []}}]}",
       .error = "unsupported filter operator"},
      {.name = "inner group message",
       .filter = "{'and': [{'or': [{'and': 'x'}]}]}",
       .error = "and must be a non-empty array"},

      // Leaves.
      {.name = "eq two fields",
       .filter = "{'eq': {'metadata.a': 1, 'metadata.b': 2}}",
       .error = "eq must be an object with a single field"},
      {.name = "eq no field",
       .filter = "{'eq': {}}",
       .error = "eq must be an object with a single field"},
      {.name = "eq number",
       .filter = "{'eq': 5}",
       .error = "eq must be an object with a single field"},
      {.name = "in array",
       .filter = "{'in': [1]}",
       .error = "in must be an object with a single field"},
      {.name = "contains null",
       .filter = "{'contains': null}",
       .error = "contains must be an object with a single field"},
      {.name = "exists string",
       .filter = "{'exists': 'metadata.a'}",
       .error = "exists must be an object with a single field"},
      {.name = "in empty",
       .filter = "{'in': {'metadata.a': []}}",
       .error = "in must be a non-empty array"},
      {.name = "in string",
       .filter = "{'in': {'metadata.a': 'x'}}",
       .error = "in must be a non-empty array"},
      {.name = "contains empty array",
       .filter = "{'contains': {'metadata.a': []}}",
       .error = "contains array must be non-empty"},
      {.name = "contains number",
       .filter = "{'contains': {'metadata.a': 5}}",
       .error = "contains must be string or array"},
      {.name = "contains object",
       .filter = "{'contains': {'metadata.a': {'k': 1}}}",
       .error = "contains must be string or array"},
      {.name = "contains bool",
       .filter = "{'contains': {'metadata.a': true}}",
       .error = "contains must be string or array"},
      {.name = "path checked before operand",
       .filter = "{'in': {'bad.path': 5}}",
       .error = "filter path must start with metadata."},
      {.name = "path checked for exists",
       .filter = "{'exists': {'metadata.a;b': 1}}",
       .error = "filter path contains invalid characters"},

      // "eq" and "in": strings against the text at the path, every other value as JSON.
      {.name = "in splits strings from JSON values, each list in document order",
       .filter = "{'in': {'metadata.v': [2024, 'Mixed Case', 0.5, 1000000, 1e21, 0.00001, -3, null, "
                 "false, 'x', ['a', 1, [true, null]], {'b': 1, 'a': {'y': '<'}}, []]}}",
       .condition = "(metadata #>> '{v}' = ANY($3) OR metadata #> '{v}' = ANY($4::jsonb[]))",
       .params = {list({"Mixed Case", "x"}),
                  jsonList({"2024", "0.5", "1000000", "1e+21", "0.00001", "-3", "null", "false",
                            R"(["a",1,[true,null]])", R"({"a":{"y":"\u003c"},"b":1})", "[]"})},
       .next = 5},
      {.name = "in without strings",
       .filter = "{'in': {'metadata.v': [1, 2]}}",
       .condition = "metadata #> '{v}' = ANY($3::jsonb[])",
       .params = {jsonList({"1", "2"})},
       .next = 4},
      {.name = "eq number",
       .filter = "{'eq': {'metadata.n': 1e6}}",
       .condition = "metadata #> '{n}' = $3::jsonb",
       .params = {jsonText("1000000")},
       .next = 4},
      {.name = "eq null",
       .filter = "{'eq': {'metadata.x': null}}",
       .condition = "metadata #> '{x}' = $3::jsonb",
       .params = {jsonText("null")},
       .next = 4},
      {.name = "eq empty object",
       .filter = "{'eq': {'metadata.x': {}}}",
       .condition = "metadata #> '{x}' = $3::jsonb",
       .params = {jsonText("{}")},
       .next = 4},
      {.name = "eq string that looks like a number stays text",
       .filter = "{'eq': {'metadata.x': '1'}}",
       .condition = "metadata #>> '{x}' = $3",
       .params = {text("1")},
       .next = 4},

      // Negations: NOT of the positive form, unknown (no such path) counting as false.
      {.name = "ne string",
       .filter = "{'ne': {'metadata.lang': 'en'}}",
       .condition = "NOT coalesce(metadata #>> '{lang}' = $3, false)",
       .params = {text("en")},
       .next = 4},
      {.name = "ne number",
       .filter = "{'ne': {'metadata.a.b': 2}}",
       .condition = "NOT coalesce(metadata #> '{a,b}' = $3::jsonb, false)",
       .params = {jsonText("2")},
       .next = 4},
      {.name = "nin mixed",
       .filter = "{'nin': {'metadata.v': ['a', true]}}",
       .condition = "NOT coalesce((metadata #>> '{v}' = ANY($3) OR metadata #> '{v}' = ANY($4::jsonb[])), false)",
       .params = {list({"a"}), jsonList({"true"})},
       .next = 5},
      {.name = "nin empty", .filter = "{'nin': {'metadata.a': []}}", .error = "nin must be a non-empty array"},
      {.name = "nin object", .filter = "{'nin': {'metadata.a': {}}}", .error = "nin must be a non-empty array"},
      {.name = "ne two fields",
       .filter = "{'ne': {'metadata.a': 1, 'metadata.b': 1}}",
       .error = "ne must be an object with a single field"},

      // Comparisons.
      {.name = "gt number",
       .filter = "{'gt': {'metadata.year': 2020}}",
       .condition = "(jsonb_typeof(metadata #> '{year}') = 'number' AND metadata #> '{year}' > $3::jsonb)",
       .params = {jsonText("2020")},
       .next = 4},
      {.name = "gte string",
       .filter = "{'gte': {'metadata.date': '2024-01-01'}}",
       .condition = "(jsonb_typeof(metadata #> '{date}') = 'string' AND metadata #>> '{date}' >= $3 COLLATE \"C\")",
       .params = {text("2024-01-01")},
       .next = 4},
      {.name = "lt negative fraction",
       .filter = "{'lt': {'metadata.t.0': -0.25}}",
       .condition = "(jsonb_typeof(metadata #> '{t,0}') = 'number' AND metadata #> '{t,0}' < $3::jsonb)",
       .params = {jsonText("-0.25")},
       .next = 4},
      {.name = "lte string with quotes",
       .filter = "{'lte': {'metadata.v': '\\u0027 --'}}",
       .condition = "(jsonb_typeof(metadata #> '{v}') = 'string' AND metadata #>> '{v}' <= $3 COLLATE \"C\")",
       .params = {text("' --")},
       .next = 4},
      {.name = "gt bool", .filter = "{'gt': {'metadata.a': true}}", .error = "gt must be number or string"},
      {.name = "gte null", .filter = "{'gte': {'metadata.a': null}}", .error = "gte must be number or string"},
      {.name = "lt array", .filter = "{'lt': {'metadata.a': [1]}}", .error = "lt must be number or string"},
      {.name = "lte object", .filter = "{'lte': {'metadata.a': {}}}", .error = "lte must be number or string"},
      {.name = "gt path before value",
       .filter = "{'gt': {'metadata.a-b': true}}",
       .error = "filter path contains invalid characters"},
      {.name = "lt no field", .filter = "{'lt': {}}", .error = "lt must be an object with a single field"},
  };
  // The expected SQL relies on PostgreSQL's rules. A comparison with a missing path yields NULL,
  // and NOT NULL is still NULL, so coalesce is what lets rows without the path pass ne and nin.
  // Values of type jsonb have an order across types in which a boolean sorts above a number, so
  // without the jsonb_typeof test true would count as greater than 2020. COLLATE "C" makes string
  // comparisons go by bytes, whatever the database's locale.
  for (const auto& c : cases) check(c);
}

// A null pointer means no filter and gives the same result as an empty object: TRUE, no
// parameters, and the start number handed back. The caller can thus use the condition without a
// special case.
TEST(FilterCompiler, AbsentFilter) {
  const auto got = buildFilterSQL(nullptr, 7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (FilterSQL{"TRUE", {}, 7}));
}

// Placeholders follow the document order of the elements, depth first, whatever the key order.
TEST(FilterCompiler, PlaceholdersDepthFirstInDocumentOrder) {
  // In the second row the paths run from z down to v, so numbering by sorted name would show up at
  // once. From 7, z takes $7 and y takes $8, exists takes none, w takes $9 and v takes $10, which
  // leaves 11. The group members keep their own parentheses at each level, even where a group has
  // a single member.
  const Case cases[] = {
      {.name = "nested groups",
       .filter = "{'or': [{'and': [{'eq': {'metadata.a': 1}}, {'eq': {'metadata.b': '2'}}]}, "
                 "{'nin': {'metadata.c': [3]}}]}",
       .condition = "((metadata #> '{a}' = $3::jsonb) AND (metadata #>> '{b}' = $4)) OR "
                    "(NOT coalesce(metadata #> '{c}' = ANY($5::jsonb[]), false))",
       .params = {jsonText("1"), text("2"), jsonList({"3"})},
       .next = 6},
      {.name = "mixed leaves from 7, later path names sort first",
       .filter = "{'and': [{'or': [{'eq': {'metadata.z': 'z'}}, {'in': {'metadata.y': ['y']}}]}, "
                 "{'exists': {'metadata.x': 1}}, {'contains': {'metadata.w': 'w'}}, "
                 "{'and': [{'contains': {'metadata.v': ['v']}}]}]}",
       .start = 7,
       .condition = "((metadata #>> '{z}' = $7) OR (metadata #>> '{y}' = ANY($8))) AND "
                    "(metadata ? 'x') AND (metadata #>> '{w}' ILIKE '%' || $9 || '%') AND "
                    "((metadata #> '{v}' @> $10::jsonb))",
       .params = {text("z"), list({"y"}), text("w"), jsonText(R"(["v"])")},
       .next = 11},
  };
  for (const auto& c : cases) check(c);
}

// Sends each path through both buildFilterSQL and parseMetadataPath, which must agree on
// acceptance and on the message.
TEST(FilterCompiler, Paths) {
  // One segment of 100000 letters and one path of 2000 segments must both be accepted, so a length
  // limit added to the parser would fail here.
  const std::string longSegment(100000, 'a');
  std::string manySegments = "metadata";
  std::string manyJoined;
  for (int i = 0; i < 2000; ++i) {
    manySegments += ".s" + std::to_string(i);
    // Builds the SQL form alongside the dotted one; the first segment gets no comma, giving
    // s0,s1,s2 and so on.
    manyJoined += (i ? ",s" : "s") + std::to_string(i);
  }
  struct PathCase {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The first message is for text that does not begin with exactly "metadata.", the case of the
  // letters and the dot included. The second is for what comes after it: an empty segment, or a
  // character other than an ASCII letter, a digit or an underscore. So "metadata" fails with the
  // first and "metadata." with the second.
  const std::string prefix = "filter path must start with metadata.";
  const std::string invalid = "filter path contains invalid characters";
  // Two literals need care. The fullwidth stop is split from the following a because a hex escape
  // would take that letter as a digit, and the path with a NUL passes its length of 12, since it
  // would otherwise end at the NUL.
  const PathCase cases[] = {
      {"metadata.a", ""},
      {"metadata.A_z.09.tags.0", ""},
      {"metadata." + longSegment, ""},
      {manySegments, ""},
      {"meta.a", prefix},
      {"metadata", prefix},
      {"Metadata.a", prefix},
      {"metadata_a", prefix},
      {" metadata.a", prefix},
      {"", prefix},
      {"metadata\xEF\xBC\x8E"
       "a",
       prefix},                       // fullwidth full stop
      {"m\xD0\xB5tadata.a", prefix},  // Cyrillic e
      {"metadata.", invalid},
      {"metadata..a", invalid},
      {"metadata.a..b", invalid},
      {"metadata.a.", invalid},
      {"metadata.a-b", invalid},
      {"metadata.a b", invalid},
      {"metadata.\xC3\xA9", invalid},      // é
      {"metadata.\xD0\xB0", invalid},      // Cyrillic a
      {"metadata.\xEF\xBD\x81", invalid},  // fullwidth a
      {"metadata.a\xFF", invalid},         // invalid UTF-8
      {"metadata.a'b", invalid},
      {"metadata.a\"b", invalid},
      {"metadata.a\\b", invalid},
      {"metadata.a$1", invalid},
      {"metadata.a--", invalid},
      {"metadata.a;DROP", invalid},
      {"metadata.a,b", invalid},
      {"metadata.a}b", invalid},
      {"metadata.a{b", invalid},
      {"metadata.a)b", invalid},
      {"metadata.a%", invalid},
      {"metadata.a?", invalid},
      {"metadata.a\tb", invalid},
      {std::string("metadata.a\0b", 12), invalid},
      {"metadata." + longSegment + "'", invalid},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, because the longest paths would flood the output of a failure.
    SCOPED_TRACE(c.path.substr(0, 60));
    // The tree is built directly and not parsed from text: the JSON reader replaces invalid UTF-8
    // with U+FFFD, so the raw byte would never reach the path check.
    json::Value node = json::Object{{"eq", json::Object{{c.path, "v"}}}};
    const auto got = buildFilterSQL(&node, 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(parseMetadataPath(c.path).error().message, c.error);
      continue;
    }
    // Stops the test on failure, since the lines below read the result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto segments = parseMetadataPath(c.path);
    ASSERT_TRUE(segments.has_value());
    std::string joined;
    for (const auto& s : *segments) joined += (joined.empty() ? "" : ",") + s;
    // Rebuilding the path from the parsed segments ties the two functions together:
    // metadata.A_z.09.tags.0 must appear as '{A_z,09,tags,0}'.
    EXPECT_EQ(got->condition, "metadata #>> '{" + joined + "}' = $1");
  }
  EXPECT_EQ(*parseMetadataPath("metadata.a.B_1.0"), (std::vector<std::string>{"a", "B_1", "0"}));
  // The lambda is called on the spot to build the expected list of s0 to s1999.
  EXPECT_EQ(*parseMetadataPath(manySegments), [&] {
    std::vector<std::string> v;
    for (int i = 0; i < 2000; ++i) v.push_back("s" + std::to_string(i));
    return v;
  }());
  const json::Value many = json::Object{{"exists", json::Object{{manySegments, 1}}}};
  // For exists the last segment moves out of the path to the right of the ? operator. Cutting the
  // joined text at its last comma leaves s0 to s1998 inside the braces.
  EXPECT_EQ(buildFilterSQL(&many, 1)->condition,
            "(metadata #> '{" + manyJoined.substr(0, manyJoined.rfind(',')) + "}') ? 's1999'");
}

// {'and': [{'and': [ ... {'eq': ...} ... ]}]} with the given number of groups, alternating and/or.
std::string nested(int groups) {
  std::string s;
  // Even positions open an and, odd ones an or, so nested(2) is an and that holds an or that holds
  // the eq. Both kinds of group therefore count towards the depth.
  for (int i = 0; i < groups; ++i) s += i % 2 ? "{'or': [" : "{'and': [";
  s += "{'eq': {'metadata.a': 1}}";
  // Both kinds of group close with the same two characters, so the closing loop need not know
  // which one it ends.
  for (int i = 0; i < groups; ++i) s += "]}";
  return s;
}

TEST(FilterCompiler, NestingDepthBound) {
  // The limit is inclusive: exactly kMaxFilterDepth groups compile, and the eq leaf inside them
  // does not count as a level.
  const json::Value deepest = parseFilter(nested(kMaxFilterDepth));
  const auto ok = buildFilterSQL(&deepest, 3);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // A group with one member adds a pair of parentheses but no AND or OR, so the result is the bare
  // leaf inside kMaxFilterDepth pairs.
  EXPECT_EQ(ok->condition, std::string(kMaxFilterDepth, '(') + "metadata #> '{a}' = $3::jsonb" +
                               std::string(kMaxFilterDepth, ')'));
  EXPECT_EQ(ok->next, 4);

  // Tries one group past the limit and a count well beyond it. 400 groups make 800 levels of JSON
  // plus two for the leaf; the reader refuses 1001 nested arrays, so a much larger count could
  // fail in parseFilter and never reach the compiler.
  for (int groups : {kMaxFilterDepth + 1, 400}) {
    SCOPED_TRACE(groups);
    const json::Value tooDeep = parseFilter(nested(groups));
    const auto got = buildFilterSQL(&tooDeep, 3);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "filter is nested too deeply");
  }
  // An earlier sibling's failure still decides over a deeper one.
  const json::Value sibling = parseFilter("{'and': [{'foo': 1}, " + nested(kMaxFilterDepth) + "]}");
  // The outer and adds a level of its own, which makes the second element one group too deep.
  // Elements compile in order, so the unknown foo is met first.
  EXPECT_EQ(buildFilterSQL(&sibling, 3).error().message, "unsupported filter operator");
  // Deep values inside a leaf are not groups and are not bounded by it.
  const json::Value deepValue =
      parseFilter("{'eq': {'metadata.a': " + std::string(200, '[') + std::string(200, ']') + "}}");
  // The 200 nested arrays travel as one JSON parameter with their text unchanged.
  EXPECT_EQ(buildFilterSQL(&deepValue, 3)->params,
            std::vector<FilterParam>{jsonText(std::string(200, '[') + std::string(200, ']'))});
}

// The scope is the last operand of an AND, and both sides are in parentheses. Without those around
// the client's side, an or in it would bind looser than AND, and rows matching its first branch
// would pass without meeting the scope.
TEST(FilterCompiler, ScopeJoinedOutsideTheClientsFilter) {
  const json::Value scope = parseFilter("{'contains': {'metadata.permissions.users': ['a']}}");
  // Ends at the dollar sign so that each expectation can add the number it expects.
  const std::string scopeSql = "metadata #> '{permissions,users}' @> $";
  const auto alone = buildScopedFilterSQL(nullptr, scope, 3);
  // With no client filter the scope stands alone, without parentheses, and takes the start number
  // itself.
  EXPECT_EQ(*alone, (FilterSQL{scopeSql + "3::jsonb", {jsonText(R"(["a"])")}, 4}));
  const json::Value empty = json::Object{};
  // An empty client object is not treated like a null pointer: its TRUE is still joined to the
  // scope.
  EXPECT_EQ(buildScopedFilterSQL(&empty, scope, 3)->condition, "(TRUE) AND (" + scopeSql + "3::jsonb)");
  const json::Value leaf = parseFilter("{'eq': {'metadata.a': 'x'}}");
  // The client's value takes $3 and the scope's $4, so the parameters must be bound in that order
  // and the caller continues at 5.
  EXPECT_EQ(*buildScopedFilterSQL(&leaf, scope, 3),
            (FilterSQL{"(metadata #>> '{a}' = $3) AND (" + scopeSql + "4::jsonb)", {text("x"), jsonText(R"(["a"])")}, 5}));
  // The client's groups count from its own top: the scope's join is not one of them.
  const json::Value deepest = parseFilter(nested(kMaxFilterDepth));
  EXPECT_TRUE(buildScopedFilterSQL(&deepest, scope, 3).has_value());
  const json::Value tooDeep = parseFilter(nested(kMaxFilterDepth + 1));
  EXPECT_EQ(buildScopedFilterSQL(&tooDeep, scope, 3).error().message, "filter is nested too deeply");
}

// What the database cannot take is refused here, after the tree's own errors.
TEST(FilterCompiler, ValuesTheDatabaseCannotTake) {
  // PostgreSQL's text and jsonb types cannot hold a NUL character, so the check covers strings,
  // list items and the keys of nested objects. The last two rows fix the order: the tree is
  // compiled to its end first, and a structural error anywhere in it is reported ahead of the NUL.
  struct NulCase {
    const char* name;
    std::string filter;
    std::string error;
  } cases[] = {
      {"eq", R"({"eq":{"metadata.a":"x\u0000"}})", "filter values must not contain NUL characters"},
      {"in", R"({"in":{"metadata.a":["ok","\u0000"]}})", "filter values must not contain NUL characters"},
      {"contains text", R"({"contains":{"metadata.a":"\u0000"}})", "filter values must not contain NUL characters"},
      {"key inside contains", R"({"contains":{"metadata.a":[{"k\u0000":1}]}})", "filter values must not contain NUL characters"},
      {"a later tree error decides first", R"({"and":[{"eq":{"metadata.a":"\u0000"}},{"foo":1}]})",
       "unsupported filter operator"},
      {"shape before NUL", R"({"in":{"metadata.a":"\u0000"}})", "in must be a non-empty array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These filters are written with real double quotes, so they go to the parser directly and not
    // through parseFilter.
    auto node = json::parseValue(c.filter);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(buildFilterSQL(&*node, 3).error().message, c.error);
  }
  const json::Value exists = parseFilter("{'exists': {'metadata.a': 'ignored'}}");
  EXPECT_TRUE(buildFilterSQL(&exists, 3).has_value());

  // Placeholders up to 65535, with one left after them for the caller.
  auto leaves = [](int n) {
    // Gives n eq leaves under a single and. Each compares with an integer and so uses exactly one
    // placeholder, which makes n the number of placeholders too.
    json::Array items;
    for (int i = 0; i < n; ++i) items.emplace_back(json::Object{{"eq", json::Object{{"metadata.a", i}}}});
    return json::Value(json::Object{{"and", json::Value(std::move(items))}});
  };
  // Numbering starts at 3, so with a limit of 65535 there are 65532 leaves, which take 3 to 65534
  // and leave 65535 as the next number.
  const json::Value most = leaves(kMaxPlaceholder - 3);
  const auto fits = buildFilterSQL(&most, 3);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->next, kMaxPlaceholder);
  // One leaf more would take 65535 itself. That number is still within the limit, but none would
  // be left for the caller, so the filter is refused.
  const json::Value tooMany = leaves(kMaxPlaceholder - 2);
  EXPECT_EQ(buildFilterSQL(&tooMany, 3).error().message, "filter has too many values");
}

// Calls the leaf compiler without the tree around it, so the operator arrives as a plain name and
// no precedence applies.
TEST(FilterCompiler, SimpleOpDirectly) {
  const json::Value operand = json::Object{{"metadata.a.b", 1}};
  // The path is split even though no value is sent, and the number 9 comes back unused.
  EXPECT_EQ(*buildSimpleOp("exists", operand, 9), (FilterSQL{"(metadata #> '{a}') ? 'b'", {}, 9}));
  EXPECT_EQ(*buildSimpleOp("eq", operand, 9),
            (FilterSQL{"metadata #> '{a,b}' = $9::jsonb", {jsonText("1")}, 10}));
  EXPECT_EQ(buildSimpleOp("gte", operand, 9)->next, 10);
  EXPECT_EQ(buildSimpleOp("in", operand, 9).error().message, "in must be a non-empty array");
  // The names of groups are not leaf operators, so they get the same message as an unknown name.
  EXPECT_EQ(buildSimpleOp("and", operand, 9).error().message, "unsupported filter operator");
}

}  // namespace
}  // namespace kv::kb
