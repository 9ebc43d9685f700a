/*
 * Checks the conversion between PostgreSQL's timestamp text and microseconds counted from the Unix
 * epoch, negative before 1970. Parsing is tested over offsets, fractions and BC years, and
 * formatting is tested by exact text and then by parsing its own output again. One reference
 * instant, kBase, lets most parsing rows state their result as a small difference.
 */
#include "pg/timestamp.hpp"

#include <gtest/gtest.h>

namespace kv::pg {
namespace {

// 2024-05-06 07:08:09 UTC
constexpr std::int64_t kBase = 1714979289LL * 1'000'000;

TEST(ParseTimestamp, ReadsAnyOffsetAndFraction) {
  struct Case {
    const char* text;
    std::int64_t micros;
  };
  // The offset is subtracted from the local time: 12:38:09.25 at +05:30 is 07:08:09.25 UTC, and
  // 23:08:09 at -08 is 07:08:09 the next day. Fraction digits count by position, so .5 is 500000
  // microseconds and not 5.
  const Case cases[] = {
      {"2024-05-06 07:08:09+00", kBase},
      {"2024-05-06 07:08:09.123456+00", kBase + 123456},
      {"2024-05-06 07:08:09.5+00", kBase + 500000},
      {"2024-05-06 07:08:09.000001+00", kBase + 1},
      {"2024-05-06 12:38:09.25+05:30", kBase + 250000},
      {"2024-05-05 23:08:09-08", kBase},
      {"2024-05-06 03:38:09-03:30", kBase},
      {"2024-05-06 07:08:09.1234567+00", kBase + 123456},  // digits past the sixth add nothing
      {"2024-05-06T07:08:09+00", kBase},
      {"2024-05-06 07:08:09+00:00:30", kBase - 30'000'000},
      {"1970-01-01 00:00:00+00", 0},
      {"1969-12-31 23:59:59.999999+00", -1},
      {"0001-01-01 00:00:00+00", -62135596800LL * 1'000'000},
      {"0001-12-31 00:00:00+00 BC", (-62135596800LL - 86400) * 1'000'000},  // year 0, the day before 1 AD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parseTimestamp(c.text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->micros, c.micros);
  }
}

TEST(ParseTimestamp, RefusesOtherText) {
  // An offset is required, since without one the text names no single instant. The first moment of
  // year 294247 would still fit in 64-bit microseconds, so its refusal is a range limit; year
  // 999999999 would overflow them.
  for (const char* text : {"", "infinity", "-infinity", "2024-05-06", "2024-05-06 07:08:09", "2024-13-01 00:00:00+00",
                           "2024-02-30 00:00:00+00", "2024-05-06 24:00:00+00", "2024-05-06 07:08:09.+00",
                           "2024-05-06 07:08:09+5", "2024-05-06 07:08:09+00 AD", "05/06/2024 07:08:09 UTC",
                           "294247-01-01 00:00:00+00", "4715-01-01 00:00:00+00 BC", "999999999-01-01 00:00:00+00"}) {
    SCOPED_TRACE(text);
    const auto t = parseTimestamp(text);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message.find("as a timestamp with time zone"), std::string::npos);
  }
}

TEST(FormatTimestamp, WritesUtcWithMicroseconds) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  // The output has six fraction digits and a +00:00 offset even when both are zero. Negative
  // values round down to the second: -1 is second -1 plus 999999 microseconds, which prints as
  // 23:59:59.999999.
  const Case cases[] = {
      {kBase, "2024-05-06 07:08:09.000000+00:00"},
      {kBase + 123456, "2024-05-06 07:08:09.123456+00:00"},
      {0, "1970-01-01 00:00:00.000000+00:00"},
      {-1, "1969-12-31 23:59:59.999999+00:00"},
      {(-62135596800LL - 86400) * 1'000'000, "0001-12-31 00:00:00.000000+00:00 BC"},
      {-210866803200LL * 1'000'000, "4714-11-24 00:00:00.000000+00:00 BC"},  // the server's first day
      {9223371244800LL * 1'000'000 - 1, "294246-12-31 23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatTimestamp({c.micros}), c.text);
    // Reading the text back shows that both range ends, and the BC suffix, are accepted by the
    // parser as well.
    const auto back = parseTimestamp(formatTimestamp({c.micros}));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->micros, c.micros);
  }
}

TEST(Timestamp, ConvertsToAndFromTimePoints) {
  // The fraction 654321 uses all six digits, so a conversion through whole seconds or milliseconds
  // would lose part of it and fail.
  const Timestamp t{kBase + 654321};
  EXPECT_EQ(Timestamp::fromTimePoint(t.toTimePoint()), t);
}

}  // namespace
}  // namespace kv::pg
