#include "kb/chunk_table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kb/filter.hpp"

namespace kv::kb {
namespace {

TEST(ChunkTable, ValidateCollection) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"default", ""},
      {"a", ""},
      {"docs_2024_v1", ""},
      {"_", ""},
      {std::string(50, 'z'), ""},
      {"", "invalid length"},
      {std::string(51, 'a'), "invalid length"},
      {std::string(51, '-'), "invalid length"},  // length is tested first
      {"Docs", "invalid character"},
      {"a-b", "invalid character"},
      {"a b", "invalid character"},
      {"a.b", "invalid character"},
      {"caf\xC3\xA9", "invalid character"},
      {"\xD0\xB0", "invalid character"},  // Cyrillic a
      {"a\xFF", "invalid character"},     // invalid UTF-8
      {std::string("a\0b", 3), "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = validateCollection(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ChunkTable, VectorLiteral) {
  EXPECT_EQ(vectorLiteral({0.25, -1, 3.000000004}), "[0.25000000,-1.00000000,3.00000000]");
  EXPECT_EQ(vectorLiteral({0.000000001}), "[0.00000000]");
  EXPECT_EQ(vectorLiteral({}), "[]");
  EXPECT_EQ(vectorLiteral({-0.0, -0.000000001}), "[-0.00000000,-0.00000000]");
  EXPECT_EQ(vectorLiteral({1e20}), "[100000000000000000000.00000000]");

  // Each component reads exactly as C's "%.8f": exact ties, rounding carries, huge magnitudes.
  const double cases[] = {0.001953125,  // 2^-9: a tie, to even
                          0.005859375,  // 3 * 2^-9: a tie, to even (up)
                          0.999999995,
                          -123.456789125,
                          1e-300,
                          std::numeric_limits<double>::denorm_min(),
                          1e300,
                          -std::numeric_limits<double>::max(),
                          0.1,
                          12345678.123456789};
  for (double d : cases) {
    SCOPED_TRACE(d);
    char buf[400];
    std::snprintf(buf, sizeof buf, "[%.8f]", d);
    const std::string got = vectorLiteral({d});
    EXPECT_EQ(got, buf);
    EXPECT_EQ(got.find('e'), std::string::npos);
  }

  // Random components of every scale, and random bit patterns, against C's own text.
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-40, 12);
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 5; ++i) {
    double d = normal(random) * std::pow(10.0, exponent(random));
    if (i % 4 == 0) d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    char buf[400];
    std::snprintf(buf, sizeof buf, "[%.8f]", d);
    const std::string got = vectorLiteral({d});
    if (got != buf) ++mismatches;
    EXPECT_EQ(got, buf) << std::hexfloat << d;
  }

  // Components next to a tie of the 8th decimal, a few doubles either side of it, where a product
  // rounded in double arithmetic could land on the wrong side.
  std::uniform_int_distribution<std::int64_t> units(0, 1'000'000'000'000);
  for (int i = 0; i < 20000 && mismatches < 5; ++i) {
    double d = (static_cast<double>(units(random)) + 0.5) / 1e8;
    for (int step = i % 7; step > 0; --step) d = std::nextafter(d, i % 2 ? 0.0 : 1e300);
    if (i % 3 == 0) d = -d;
    char buf[400];
    std::snprintf(buf, sizeof buf, "[%.8f]", d);
    const std::string got = vectorLiteral({d});
    if (got != buf) ++mismatches;
    EXPECT_EQ(got, buf) << std::hexfloat << d;
  }

  // Long components between ordinary ones, and the text appended after what is there.
  const std::vector<double> mixed = {0.5, 1e300, -0.25, 1e20, 3, -std::numeric_limits<double>::max(), 1e-9};
  std::string joined = "[";
  for (double d : mixed) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.8f,", d);
    joined += buf;
  }
  joined.back() = ']';
  EXPECT_EQ(vectorLiteral(mixed), joined);
  std::string appended = "{\"";
  appendVectorLiteral(appended, mixed);
  EXPECT_EQ(appended, "{\"" + joined);

  // Callers never pass these; they must still come back as text.
  const std::string odd = vectorLiteral({std::nan(""), std::numeric_limits<double>::infinity()});
  EXPECT_EQ(odd.front(), '[');
  EXPECT_EQ(odd.back(), ']');
}

// The floats of pgvector's binary form, read back.
std::vector<float> floatsOfBinary(const std::vector<double>& values) {
  std::string bytes(vectorBinarySize(values), '\0');
  writeVectorBinary(bytes.data(), values);
  auto read32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return __builtin_bswap32(v);
  };
  EXPECT_EQ(bytes.size(), 4 + 4 * values.size());
  EXPECT_EQ(read32(0), values.size() << 16);  // the dimension, then a zero
  std::vector<float> out;
  for (std::size_t at = 4; at < bytes.size(); at += 4) out.push_back(std::bit_cast<float>(read32(at)));
  return out;
}

// The floats that the database reads from the literal's components, with the C library's strtof.
std::vector<float> floatsOfLiteral(const std::vector<double>& values) {
  const std::string literal = vectorLiteral(values);
  std::vector<float> out;
  for (const char* p = literal.c_str() + 1; *p != '\0' && *p != ']';) {
    char* end = nullptr;
    out.push_back(std::strtof(p, &end));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

void expectSameFloats(const std::vector<double>& values) {
  const auto binary = floatsOfBinary(values), text = floatsOfLiteral(values);
  ASSERT_EQ(binary.size(), text.size());
  for (std::size_t i = 0; i < binary.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(binary[i]), std::bit_cast<std::uint32_t>(text[i]))
        << std::hexfloat << values[i] << " gives " << binary[i] << " in binary, " << text[i] << " as text";
  }
}

TEST(ChunkTable, VectorBinaryHoldsTheFloatsOfTheLiteral) {
  // Signs of zero, values that round to zero, ties of the 8 decimals, decimals halfway between two
  // floats (to even, down and up), magnitudes past the fast path, and the largest values that a
  // column takes.
  expectSameFloats({0.0, -0.0, 1e-9, -1e-9, 0.000000005, -0.000000015, 0.001953125, 0.1, -0.999999995, 1, 3.5,
                    65536.00390625, 65536.01171875, -65536.01171875, 16777217, 16777219,
                    90071992.54740993, 1e10, 123456789012.5, -3.4028234e38, 0x1.fffffep+127, 0x1.ffffefp+127});

  // Random components of every scale that a column takes, and random bit patterns within it.
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-12, 36);
  for (int round = 0; round < 100; ++round) {
    std::vector<double> values;
    while (values.size() < 1000) {
      double d = values.size() % 4 == 0 ? std::bit_cast<double>(random()) : normal(random) * std::pow(10.0, exponent(random));
      if (validateVectorValues({d}, "embedding")) values.push_back(d);
    }
    expectSameFloats(values);
  }
}

TEST(ChunkTable, DistanceToSimilarity) {
  const std::pair<double, double> cases[] = {
      {0, 1}, {1, 0.5}, {2, 0}, {2.5, 0}, {-0.2, 1}, {0.5, 0.75}, {1.5, 0.25},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(d);
    EXPECT_EQ(distanceToSimilarity(d), want);
  }
  EXPECT_TRUE(std::isnan(distanceToSimilarity(std::nan(""))));
}

// The bound is exact: the distance itself still scores minScore or more, the next double above it
// no longer does.
TEST(ChunkTable, MaxDistanceForScoreIsTheLastQualifyingDistance) {
  const double cases[] = {1, 0.9, 0.75, 0.5, 0.3, 0.1, 1e-9, 5e-324, std::nextafter(1.0, 0.0), 0.8000000119209290};
  for (double minScore : cases) {
    SCOPED_TRACE(minScore);
    const double bound = maxDistanceForScore(minScore);
    EXPECT_GE(distanceToSimilarity(bound), minScore);
    EXPECT_LT(distanceToSimilarity(std::nextafter(bound, 3.0)), minScore);
    EXPECT_GE(bound, 0);
    EXPECT_LE(bound, 2);
  }
  EXPECT_NEAR(maxDistanceForScore(0.5), 1, 1e-15);
  EXPECT_NEAR(maxDistanceForScore(0.75), 0.5, 1e-15);
  EXPECT_LT(maxDistanceForScore(1), 1e-15);  // scores that round to 1 still count
}

TEST(ChunkTable, UserScopeFilterCompiles) {
  const json::Value scope = userScopeFilter({"u1", "o'brien", "a\"b", "<x>"});
  for (int start : {1, 3}) {
    SCOPED_TRACE(start);
    const auto got = buildFilterSQL(&scope, start);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->condition,
              "metadata #> '{permissions,users}' @> $" + std::to_string(start) + "::jsonb");
    EXPECT_EQ(got->params, std::vector<FilterParam>{
                               JsonTextParam{R"(["u1","o'brien","a\"b","\u003cx\u003e"])"}});
    EXPECT_EQ(got->next, start + 1);
  }

  // Joined with a client filter the way the search does it, the scope takes the later number.
  const json::Value client = json::Object{{"eq", json::Object{{"metadata.lang", "en"}}}};
  const json::Value joined = json::Object{{"and", json::Array{client, userScopeFilter({"u"})}}};
  const auto got = buildFilterSQL(&joined, 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->condition,
            "(metadata #>> '{lang}' = $3) AND (metadata #> '{permissions,users}' @> $4::jsonb)");
  EXPECT_EQ(got->params, (std::vector<FilterParam>{TextParam{"en"}, JsonTextParam{R"(["u"])"}}));
}

}  // namespace
}  // namespace kv::kb
