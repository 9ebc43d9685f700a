/*
 * Checks what a caller supplies for a key before a store keeps it. Each function returns the first
 * failure it meets, or an empty Result when there is none, so a store can pass the error on as it
 * is.
 */
#include "access/key_store.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace kv::access {

Result<void> validateLabel(std::string_view label) {
  if (isBlank(label)) return fail(invalidInput("label is required"));
  if (holdsNul(label)) return fail(invalidInput("label must not contain NUL characters"));
  return {};
}

Result<void> validateUsers(const std::vector<std::string>& users) {
  // Needs its own check, because any_of is false for an empty list.
  if (users.empty()) return fail(invalidInput("permissions_users is required"));
  if (std::any_of(users.begin(), users.end(), [](const std::string& u) { return isBlank(u); })) {
    return fail(invalidInput("permissions_users must not contain blank users"));
  }
  if (std::any_of(users.begin(), users.end(), [](const std::string& u) { return holdsNul(u); })) {
    return fail(invalidInput("permissions_users must not contain NUL characters"));
  }
  return {};
}

Result<void> validateNewKey(std::string_view label, const std::vector<std::string>& users) {
  if (auto ok = validateLabel(label); !ok) return ok;
  return validateUsers(users);
}

Result<void> validateLimits(const std::optional<RateLimit>& rate, const std::optional<std::int64_t>& maxConcurrency) {
  // Both ends count: 1 and 1000000 pass, 0 and 1000001 fail. So 0 cannot mean "no limit"; an unset
  // optional does, and the checks below skip it.
  auto within = [](std::int64_t n) { return n >= 1 && n <= kMaxLimit; };
  const std::string range = " must be between 1 and " + std::to_string(kMaxLimit);
  if (rate && !within(rate->perSecond)) return fail(invalidInput("rate_limit.per_second" + range));
  if (rate && !within(rate->burst)) return fail(invalidInput("rate_limit.burst" + range));
  if (maxConcurrency && !within(*maxConcurrency)) return fail(invalidInput("max_concurrency" + range));
  return {};
}

}  // namespace kv::access
