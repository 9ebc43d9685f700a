/*
 * Splits a microsecond count into seconds and a non-negative fraction, and adds the local zone's
 * offset at that moment.
 */
#include "frame/local_time.hpp"

#include <cstdint>
#include <ctime>

namespace kv::frame {

json::Time localTime(pg::Timestamp t) {
  std::int64_t seconds = t.micros / 1'000'000;
  std::int64_t micros = t.micros % 1'000'000;
  // Division rounds toward zero: -1 gives 0 and -1, corrected to -1 s and 999999.
  if (micros < 0) micros += 1'000'000, --seconds;
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&tt, &local);
  return json::Time{seconds, static_cast<std::uint32_t>(micros * 1000), static_cast<std::int32_t>(local.tm_gmtoff)};
}

}  // namespace kv::frame
