/*
 * Checks labels and user lists before a store accepts them, returning the first broken rule as an
 * error of kind invalid, or an empty success.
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
  if (users.empty()) return fail(invalidInput("permissions_users is required"));
  // any_of is false for an empty list, which is why emptiness is tested separately above. Blanks
  // are sought through the whole list before NULs, so a list with both reports the blank user.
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

}  // namespace kv::access
