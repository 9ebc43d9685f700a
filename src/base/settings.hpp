#pragma once
// Reading settings from the process environment.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace kv {

// The variable's value exactly as set, or the empty text when unset.
std::string envRaw(const char* name);

// The variable's value without surrounding Unicode white space.
std::string envTrimmed(const char* name);

// The longest duration a setting stands for: a deadline that far ahead still fits the steady
// clock's nanoseconds (about 292 years from its start), and a bound that long means no bound.
// Longer settings are taken as this.
inline constexpr std::chrono::seconds kLongestSetting = std::chrono::hours(24 * 365 * 100);

// A count, or a duration in whole seconds (at most kLongestSetting), written as a plain positive
// decimal integer; target is left as it is when the variable is unset or blank. Anything else
// fails with "NAME must be a positive integer, got \"value\"".
template <class T>
Result<void> readPositive(const char* name, T& target) {
  const std::string text = envTrimmed(name);
  if (text.empty()) return {};
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(std::string(name) + " must be a positive integer, got \"" + text + "\"");
  }
  if constexpr (std::is_same_v<T, std::chrono::seconds>) {
    target = std::min(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n)), kLongestSetting);
  } else {
    target = static_cast<T>(n);
  }
  return {};
}

}  // namespace kv
