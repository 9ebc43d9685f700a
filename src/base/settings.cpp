/*
 * Reads environment variables as text; an unset one and an empty one look alike to callers.
 */
#include "base/settings.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace kv {

std::string envRaw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envTrimmed(const char* name) { return std::string(trimSpace(envRaw(name))); }

}  // namespace kv
