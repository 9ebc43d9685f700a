#include <gtest/gtest.h>

#include "base/civil_date.hpp"

namespace kv {
namespace {

TEST(CivilDate, DaysAndDatesAgreeAcrossEraBoundariesAndLeapYears) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {11016, {2000, 2, 29}},          // a leap day of a year divisible by 400
      {-25508, {1900, 3, 1}},          // 1900 is no leap year
      {-719468, {0, 3, 1}},            // the start of the era the algorithm counts from
      {-719528, {0, 1, 1}},            // 1 BC
      {2932896, {9999, 12, 31}},
      {106751991, {294247, 1, 10}},    // near the end of the microsecond range
      {-2440588, {-4713, 11, 24}},     // the start of the Julian day count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    const CivilDate date = civilFromDays(c.days);
    EXPECT_EQ(date.year, c.date.year);
    EXPECT_EQ(date.month, c.date.month);
    EXPECT_EQ(date.day, c.date.day);
    EXPECT_EQ(daysFromCivil(c.date), c.days);
  }
}

TEST(CivilDate, ValidDates) {
  EXPECT_TRUE(isValidDate({2024, 2, 29}));
  EXPECT_TRUE(isValidDate({2000, 2, 29}));
  EXPECT_FALSE(isValidDate({1900, 2, 29}));
  EXPECT_FALSE(isValidDate({2023, 2, 29}));
  EXPECT_FALSE(isValidDate({2024, 4, 31}));
  EXPECT_FALSE(isValidDate({2024, 13, 1}));
  EXPECT_FALSE(isValidDate({2024, 0, 1}));
  EXPECT_FALSE(isValidDate({2024, 1, 0}));
  EXPECT_TRUE(isValidDate({0, 2, 29}));  // 1 BC was a leap year
}

}  // namespace
}  // namespace kv
