#pragma once
// Reading settings from the process environment.
#include <string>
#include <string_view>

namespace kv::frame {

// The variable's value exactly as set, or the empty text when unset.
std::string envRaw(const char* name);

// The variable's value without surrounding Unicode white space.
std::string envTrimmed(const char* name);

}  // namespace kv::frame
