#pragma once
// The text form of PostgreSQL's one-dimensional text arrays, both ways.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::pg {

// {"a","b c","say \"hi\""}: every element quoted, so that commas, braces, spaces, backslashes,
// empty strings and texts such as NULL all arrive as written.
std::string textArrayLiteral(std::span<const std::string> elements);

// Reads the server's output: quoted and bare elements, backslash escapes, bare NULL (any case) as
// an absent element, and an optional leading dimension decoration ("[0:1]={...}"). Nested arrays
// are refused.
Result<std::vector<std::optional<std::string>>> parseTextArray(std::string_view text);

}  // namespace kv::pg
