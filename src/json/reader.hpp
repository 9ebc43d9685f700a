#pragma once
// The JSON reader: parses the first JSON value of a text into a syntax tree that keeps what the
// binding rules need (number literals as written, object members in order with duplicates).
// Number literals are views of the parsed text, which must outlive the tree: a vector of a
// thousand numbers then costs no allocation per number.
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
  std::string_view literal;  // the number as written
  std::vector<Node> items;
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

// Parses the first value of the text; whatever follows it is not looked at.
Result<Node> parseFirst(std::string_view text);

}  // namespace kv::json
