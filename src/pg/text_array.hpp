#pragma once
// The text form of PostgreSQL's one-dimensional text arrays, both ways.
#include <cstddef>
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

// The same literal written element by element into one text, for arrays whose elements are
// large (no string per element, no second pass).
class TextArrayWriter {
 public:
  explicit TextArrayWriter(std::size_t expectedSize = 0);
  void add(std::string_view element);
  // The literal, closed; the writer is spent.
  std::string finish() &&;

 private:
  std::string text_;
};

// Reads the server's output: quoted and bare elements, backslash escapes, bare NULL (any case) as
// an absent element, and an optional leading dimension decoration ("[0:1]={...}"). Nested arrays
// are refused.
Result<std::vector<std::optional<std::string>>> parseTextArray(std::string_view text);

}  // namespace kv::pg
