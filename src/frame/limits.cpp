#include "frame/limits.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <type_traits>

#include "frame/settings.hpp"

namespace kv::frame {

namespace {

// Leaves target as it is when the variable is unset or blank.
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
    target = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
  } else {
    target = static_cast<T>(n);
  }
  return {};
}

}  // namespace

Result<Limits> readLimits() {
  Limits limits;
  for (auto r : {readPositive("DATABASE_POOL_WAIT", limits.poolWait),
                 readPositive("MAX_CHUNKS", limits.maxChunks)}) {
    if (!r) return fail(std::move(r.error()));
  }
  return limits;
}

}  // namespace kv::frame
