/*
 * Reads the system clock as whole seconds plus a nanosecond remainder.
 */
#include "json/value.hpp"

#include <chrono>

namespace kv::json {

Time nowUTC() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t f = ns % 1'000'000'000;
  // Division truncates toward zero, so -1 ns gives 0 and -1, corrected here to -1 s and
  // 999'999'999 ns.
  if (f < 0) f += 1'000'000'000, --s;
  return Time{s, static_cast<std::uint32_t>(f), 0};
}

}  // namespace kv::json
