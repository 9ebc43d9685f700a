#include "access/key_store.hpp"

#include "base/unicode.hpp"

namespace kv::access {

Result<void> validateNewKey(std::string_view label, const std::vector<std::string>& users) {
  if (isBlank(label)) return fail("label is required");
  if (users.empty()) return fail("permissions_users is required");
  return {};
}

}  // namespace kv::access
