/*
 * Checks the JSON codec in both directions: the exact text the writer produces, the errors the
 * reader gives for bad syntax, and the rules for decoding into records. Sample, Inner and Stamped
 * are the records under test; each lists its members in jsonFields, and jsonName is the type name
 * that decoding errors print. Messages follow the wording of Go's encoding/json and are compared
 * whole, so they act as part of the interface. Decoding writes into an existing record and can
 * keep what it already holds, which is why most cases start from a fresh one.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>

#include "json/codec.hpp"

namespace kv::json {
namespace {

struct Inner {
  std::string name;
  std::int64_t count = 0;
  static constexpr std::string_view jsonName = "Inner";
  static constexpr auto jsonFields() {
    return std::make_tuple(field("name", &Inner::name), field("count", &Inner::count));
  }
};

// Covers the member shapes that the decoder tells apart. Errors give them Go type names: top_k is
// "int", vec is "[]float64" and metadata is "map[string]interface {}".
struct Sample {
  std::string query;
  std::int64_t top_k = 0;
  std::vector<double> vec;
  Object metadata;
  std::optional<Object> filter;
  std::optional<std::string> label;
  bool flag = false;
  std::vector<Inner> items;
  std::vector<std::string> names;
  static constexpr std::string_view jsonName = "Sample";
  static constexpr auto jsonFields() {
    // With field, an unset optional is still written, as null; with fieldOmitEmpty, an empty list
    // leaves its key out altogether.
    return std::make_tuple(field("query", &Sample::query), field("top_k", &Sample::top_k),
                           field("vec", &Sample::vec), field("metadata", &Sample::metadata),
                           field("filter", &Sample::filter), field("label", &Sample::label),
                           field("flag", &Sample::flag), fieldOmitEmpty("items", &Sample::items),
                           fieldOmitEmpty("names", &Sample::names));
  }
};

// Times are only ever written, so they sit in a record that is never decoded.
struct Stamped {
  std::string name;
  std::optional<Time> when;
  static constexpr std::string_view jsonName = "Stamped";
  static constexpr auto jsonFields() {
    return std::make_tuple(field("name", &Stamped::name), fieldOmitEmpty("when", &Stamped::when));
  }
};

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad\xFFx\xC3", R"("bad\ufffdx\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD stays as it is
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The rows sit on both sides of the switch to exponent form: 1e-6 and 1e20 are written out in
// full, 1e-7 and 1e21 are not. Negative zero keeps its sign, and the last two rows are the
// smallest and largest positive doubles.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},         {1, "1"},          {0.5, "0.5"},        {-3, "-3"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},  {1.5e-9, "1.5e-9"},  {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1.234e25, "1.234e+25"}, {0.1, "0.1"},  {123456789.125, "123456789.125"},
      {-0.0, "-0"},     {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(formatNumber(c.in), c.out);
  }
}

// The three numbers are seconds since 1970, nanoseconds and the zone's offset in seconds. Trailing
// zeros of the fraction are dropped, so 589793000 ns becomes .589793. Nanoseconds count forward
// even when the seconds are negative, and years are padded to four digits but may grow to five.
TEST(JsonWriter, Times) {
  EXPECT_EQ(formatTime({1741944413, 589793000, 0}), "2025-03-14T09:26:53.589793Z");
  EXPECT_EQ(formatTime({1741944413, 0, 0}), "2025-03-14T09:26:53Z");
  EXPECT_EQ(formatTime({1741944413, 100, 9 * 3600}), "2025-03-14T18:26:53.0000001+09:00");
  EXPECT_EQ(formatTime({0, 500000000, -(5 * 3600 + 30 * 60)}), "1969-12-31T18:30:00.5-05:30");
  EXPECT_EQ(formatTime({-61114927911, 1, 0}), "0033-05-06T07:08:09.000000001Z");
  EXPECT_EQ(formatTime({253402300800, 0, 0}), "10000-01-01T00:00:00Z");
}

TEST(JsonWriter, RecordsInDeclarationOrderWithSortedFreeFormKeys) {
  Sample s;
  s.query = "q";
  s.vec = {1, 0.25};
  // Inserted as z, a, B and written as B, a, z: free-form keys sort by byte value, capitals first.
  s.metadata = {{"z", 1}, {"a", Array{true, nullptr}}, {"B", "x"}};
  s.items = {{"n", 3}};
  auto text = encode(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"query":"q","top_k":0,"vec":[1,0.25],"metadata":{"B":"x","a":[true,null],"z":1},)"
            R"("filter":null,"label":null,"flag":false,"items":[{"name":"n","count":3}]})");
  s.items.clear();
  EXPECT_EQ(encode(s)->find("items"), std::string::npos);

  Stamped stamped{"n", Time{0, 0, 0}};
  EXPECT_EQ(encode(stamped).value(), R"({"name":"n","when":"1970-01-01T00:00:00Z"})");
  stamped.when.reset();
  EXPECT_EQ(encode(stamped).value(), R"({"name":"n"})");
}

// JSON has no literal for these values, so both routes must fail: a record's number list and a
// generic value.
TEST(JsonWriter, NaNAndInfinityFailTheEncoding) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Sample s;
    s.vec = {1, d};
    EXPECT_FALSE(encode(s));
    EXPECT_FALSE(encode(Value(Object{{"x", d}})));
  }
}

// Blank input is "EOF", while input that stops inside a value is "unexpected EOF". In "[01]" the 0
// is already a complete number, so the error falls on the 1 after it. The 1001 nested arrays are
// all closed, which leaves depth as the only thing wrong with them.
TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"query":"abc)", "unexpected EOF"},
      {R"({"query":)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{query:1}", "invalid character 'q' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":\"\n\"}", "invalid character '\\n' in string literal"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul'", "invalid character '\\'' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal"},
      {"[01]", "invalid character '1' after array element"},
      {std::string(1001, '[') + std::string(1001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseFirst(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(JsonReader, FirstValueOnlyAndStringDecoding) {
  auto v = parseValue(R"({"a":"x\u00e9\ud83d\ude00\ud800\u0041\udc00"} trailing garbage {)");
  ASSERT_TRUE(v);
  // The literal is split before "A" because A is a hex digit and would otherwise be taken into the
  // \xBD escape.
  EXPECT_EQ(v->asObject().at("a").asString(), "x\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD" "A\xEF\xBF\xBD");
  // \xC3 opens a two-byte sequence, but the byte after it is the closing quote, which must still
  // end the string.
  auto bad = parseValue("\"a\xFF\xC3\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->asString(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(parseValue("123abc"));
  auto big = parseValue("[1e400]");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "json: cannot unmarshal number 1e400 into Go value of type float64");
  // Too small for a double is read as zero, whereas too large, as in 1e400 above, is an error.
  auto tiny = parseValue("[1e-400, 0.1, -2.5e3]");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, Value(Array{0.0, 0.1, -2500.0}));
}

// A wrong element is reported with the element's type (float64), a wrong container with the list's
// ([]float64). An error inside a nested record names that record, Inner.count, not the path from
// Sample. For an int the literal itself must be an integer in range: 1e2 is refused although it
// equals 100, and 9223372036854775808 is one past the largest int64.
TEST(JsonDecode, RecordRules) {
  struct Case {
    std::string name, in, error;
  } cases[] = {
      {"unknown member", R"({"query":"a","chunkSize":1})", R"(json: unknown field "chunkSize")"},
      {"unknown key quoted", "{\"a\\\"b\\n\":1}", R"(json: unknown field "a\"b\n")"},
      {"string for int", R"({"top_k":"5"})",
       "json: cannot unmarshal string into Go struct field Sample.top_k of type int"},
      {"fraction for int", R"({"top_k":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Sample.top_k of type int"},
      {"exponent for int", R"({"top_k":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Sample.top_k of type int"},
      {"int out of range", R"({"top_k":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.top_k of type int"},
      {"array for object", R"({"metadata":[1]})",
       "json: cannot unmarshal array into Go struct field Sample.metadata of type map[string]interface {}"},
      {"string in number list", R"({"vec":[1,"x"]})",
       "json: cannot unmarshal string into Go struct field Sample.vec of type float64"},
      {"number out of range in number list", R"({"vec":[1, 1e400]})",
       "json: cannot unmarshal number 1e400 into Go struct field Sample.vec of type float64"},
      {"numbers for strings", R"({"names":[1,2]})",
       "json: cannot unmarshal number into Go struct field Sample.names of type string"},
      {"numbers for records", R"({"items":[3]})",
       "json: cannot unmarshal number into Go struct field Sample.items of type Inner"},
      {"object for list", R"({"vec":{}})",
       "json: cannot unmarshal object into Go struct field Sample.vec of type []float64"},
      {"number for string", R"({"label":5})",
       "json: cannot unmarshal number into Go struct field Sample.label of type string"},
      {"nested record", R"({"items":[{"count":"x"}]})",
       "json: cannot unmarshal string into Go struct field Inner.count of type int"},
      {"top level array", "[]", "json: cannot unmarshal array into Go value of type Sample"},
      {"first error wins", R"({"top_k":"x","zzz":1})",
       "json: cannot unmarshal string into Go struct field Sample.top_k of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    auto r = decode(c.in, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Arrays of numbers only are held without a node per element; they must read exactly like any
// other array, spacing, nesting and the generic value included.
TEST(JsonDecode, NumberArrays) {
  Sample s;
  ASSERT_TRUE(decode(" {\"vec\" : [ 1 ,-2.5e1,\n0.125\t] ,\"metadata\":{\"a\":[1,[2, 3]],\"b\":[]}}", s));
  EXPECT_EQ(s.vec, (std::vector<double>{1, -25, 0.125}));
  EXPECT_EQ(encode(Value(s.metadata)).value(), R"({"a":[1,[2,3]],"b":[]})");
  auto v = parseValue("[0.5,-0 , 1e-400,3]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Array{0.5, -0.0, 0.0, 3.0}));
  // The list still holds three numbers from the first decode; an empty array has to replace them.
  EXPECT_TRUE(decode(R"({"vec":[]})", s));
  EXPECT_TRUE(s.vec.empty());

  // Numbers of every written form between every kind of separator, each read as its own text is.
  std::mt19937_64 random(3);
  const char* const separators[] = {",", " ,", ", ", "\n,\t", "\r\n , "};
  std::string text = "{\"vec\":[ ";
  std::vector<double> expected;
  for (int i = 0; i < 5000; ++i) {
    // Random bits reinterpreted as a double reach every magnitude and both signs. Shifting by 2
    // clears the sign bit and the top exponent bit, so every third draw lies between 0 and 2.
    const double d = std::bit_cast<double>(random() >> (i % 3 == 0 ? 2 : 0));
    if (!std::isfinite(d)) continue;
    char literal[64];
    const char* format = i % 4 == 0 ? "%.17g" : i % 4 == 1 ? "%.3e" : i % 4 == 2 ? "%.8f" : "%.0f";
    // Taking every fifth value modulo 1e6 keeps it short enough for the fixed-point formats; a
    // large double printed by "%.0f" can run to over 300 digits.
    std::snprintf(literal, sizeof literal, format, i % 5 == 0 ? std::fmod(d, 1e6) : d);
    // snprintf cuts a long number to 63 characters, which would be a different number. Any literal
    // over 40 is therefore printed again as "%.17g", which always fits.
    if (std::strlen(literal) > 40) std::snprintf(literal, sizeof literal, "%.17g", d);
    // Tests expected rather than i, since the first draws may have been skipped as not finite and
    // a leading comma would be a syntax error.
    if (!expected.empty()) text += separators[i % 5];
    text += literal;
    // Taken from the literal and not from d, because formats such as "%.3e" round the value.
    expected.push_back(std::strtod(literal, nullptr));
  }
  text += " \t]}";
  ASSERT_TRUE(decode(text, s));
  ASSERT_EQ(s.vec.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Comparing bits allows no rounding difference and tells -0 from 0, which == would not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s.vec[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
  }
}

// An integer of a free-form value that a double would round is refused with its path, wherever
// it sits; one that a double holds, and any literal with a fraction or exponent, reads as ever.
TEST(JsonDecode, FreeFormIntegersAreHeldExactlyOrRefused) {
  // Past 2^53 doubles are 2 apart and past 2^54 they are 4 apart. So 9007199254740993 (2^53 + 1)
  // is refused, while 18014398509481988 (2^54 + 4) and 10^21 are held exactly. In the path, list
  // positions count from 0, and a key with a dot in it, such as "metadata.n", is joined as it
  // stands. The last row passes because a fraction, an exponent or quotes take a number out of
  // this check.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"metadata":{"order_id":9007199254740993}})",
       "metadata.order_id: integer 9007199254740993 cannot be held exactly (beyond 2^53 only some can); send it as a string"},
      {R"({"metadata":{"a":{"b":[1,2,-123456789012345678901]}}})",
       "metadata.a.b.2: integer -123456789012345678901 cannot be held exactly (beyond 2^53 only some can); send it as a string"},
      {R"({"metadata":{"a":[{"x":1},{"y":[0,9007199254740995]}],"z":9007199254740993}})",
       "metadata.a.1.y.1: integer 9007199254740995 cannot be held exactly (beyond 2^53 only some can); send it as a string"},
      {R"({"filter":{"eq":{"metadata.n":18014398509481985}}})",
       "filter.eq.metadata.n: integer 18014398509481985 cannot be held exactly (beyond 2^53 only some can); send it as a string"},
      {R"({"metadata":{"n":9007199254740992,"m":-9007199254740992,"p":18014398509481988,"q":1000000000000000000000}})", ""},
      {R"({"metadata":{"n":9007199254740993.0,"m":9007199254740993e0,"s":"9007199254740993"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sample s;
    auto decoded = decode(c.text, s);
    // A success is turned into an empty string, so one comparison serves both kinds of row.
    EXPECT_EQ(decoded ? std::string() : decoded.error().message, c.error);
  }
  // Stored values are read back as they are.
  EXPECT_TRUE(parseValue(R"({"n":9007199254740993})"));
}

TEST(JsonDecode, MatchingDuplicatesAndNull) {
  Sample s;
  // Keys match whatever their case, and a later duplicate overrides an earlier one, so "query"
  // replaces the value from "QUERY".
  ASSERT_TRUE(decode(R"({"QUERY":"a","query":"b","Top_K":3,"label":"x",)"
                     R"("metadata":{"a":1,"b":{"x":1}},"metadata":{"b":{"y":2},"c":3},)"
                     R"("filter":{},"flag":true,"flag":null,"vec":null} tail)",
                     s));
  EXPECT_EQ(s.query, "b");
  EXPECT_EQ(s.top_k, 3);
  EXPECT_EQ(s.label, "x");
  EXPECT_TRUE(s.flag);  // null leaves the earlier value
  // A repeated object is merged at its top level only: "a" survives from the first, but "b" is
  // replaced whole and loses its "x".
  EXPECT_EQ(encode(Value(s.metadata)).value(), R"({"a":1,"b":{"y":2},"c":3})");
  // An empty object sets the optional, unlike an absent filter or a null document, which leave it
  // unset.
  ASSERT_TRUE(s.filter.has_value());
  EXPECT_TRUE(s.filter->empty());

  Sample kelvin;
  ASSERT_TRUE(decode("{\"top_\xE2\x84\xAA\":7}", kelvin));  // KELVIN SIGN folds to k
  EXPECT_EQ(kelvin.top_k, 7);

  Sample zero;
  // A null document succeeds and leaves the record as it was.
  ASSERT_TRUE(decode("null", zero));
  EXPECT_EQ(zero.query, "");
  EXPECT_FALSE(zero.filter.has_value());

  Sample unknownAllowed;
  // With unknown fields allowed, the value of "other" is skipped and the members after it are
  // still read.
  EXPECT_TRUE(decode(R"({"other":1,"query":"q"})", unknownAllowed, {.allowUnknownFields = true}));
  EXPECT_EQ(unknownAllowed.query, "q");
}

}  // namespace
}  // namespace kv::json
