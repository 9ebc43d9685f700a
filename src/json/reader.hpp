#pragma once
// The JSON reader: parses the first JSON value of a text into a syntax tree that keeps what the
// binding rules need (number literals as written, object members in order with duplicates).
// Number literals are views of the parsed text, which must outlive the tree: a vector of a
// thousand numbers then costs no allocation per number. An array of numbers only (an embedding)
// is kept as one view of its text with a count, not a node per element: decoding fills the
// destination vector from it, so a large vector costs the vector and little more.
// Syntax errors carry the messages clients see ("EOF", "unexpected EOF", "invalid character ...").
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kv::json {

// Nesting beyond this depth is refused with "exceeded max depth".
inline constexpr std::size_t kMaxDepth = 1000;

struct Member;

struct Node {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;          // the decoded string
  std::string_view literal;  // the number as written; for a packed array, the text inside its brackets
  std::vector<Node> items;   // empty for a packed array
  bool packed = false;       // an array of numbers only, held in literal
  std::size_t packedCount = 0;
  std::vector<Member> members;

  // Out of line, where Member is complete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

struct Member {
  std::string first;  // the key
  Node second;        // the value
};

// Calls f with each number literal of a packed array, in order.
template <class F>
void forEachPackedNumber(const Node& array, F&& f) {
  const std::string_view s = array.literal;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ',' || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ++i;
    if (i > start) f(s.substr(start, i - start));
  }
}

// Parses the first value of the text; whatever follows it is not looked at.
Result<Node> parseFirst(std::string_view text);

}  // namespace kv::json
