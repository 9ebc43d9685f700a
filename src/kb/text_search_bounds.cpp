/*
 * Walks the query once, after the NUL and length checks, counting words as steps from white space
 * to anything else, and '-' signs since the last word byte. A run of '-' is refused inside the
 * loop, so it is reported ahead of too many words.
 */
#include "kb/text_search_bounds.hpp"

#include <string>

#include "base/unicode.hpp"

namespace kv::kb {

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Letters and digits of any script: every byte of a multi-byte character counts as one.
bool isWordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

}  // namespace

Result<void> checkTextQuery(std::string_view query) {
  if (holdsNul(query)) return fail("query must not contain NUL characters");
  if (query.size() > kMaxTextQueryBytes) {
    return fail("query is too long for text search (at most " + std::to_string(kMaxTextQueryBytes) + " bytes)");
  }
  std::size_t words = 0, negations = 0;
  bool inWord = false;
  for (const char c : query) {
    const bool space = isAsciiSpace(c);
    if (!space && !inWord) ++words;
    inWord = !space;
    if (c == '-') ++negations;
    // White space and punctuation leave the count standing, so "- - -" is 3 in a row; "a-b-c"
    // never gets past 1.
    if (isWordByte(c)) negations = 0;
    if (negations > kMaxNegationsInARow) {
      return fail("query has too many '-' in a row for text search (at most " + std::to_string(kMaxNegationsInARow) + ")");
    }
  }
  if (words > kMaxTextQueryWords) {
    return fail("query has too many words for text search (at most " + std::to_string(kMaxTextQueryWords) + ")");
  }
  return {};
}

}  // namespace kv::kb
