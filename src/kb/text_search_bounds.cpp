#include "kb/text_search_bounds.hpp"

#include <string>
#include <algorithm>
#include <unordered_map>

#include "base/unicode.hpp"

namespace kv::kb {

namespace {

constexpr std::size_t kMaxIndexedWordBytes = 2047;
constexpr std::size_t kMaxPositions = 256;  // a lexeme keeps no more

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

Result<void> checkTextSearchSize(std::string_view content) {
  // The smallest entry, a one-letter word once, takes 6 bytes for 2 of content.
  if (content.size() * 3 <= kMaxLexemeBytes) return {};
  std::unordered_map<std::string, std::size_t> occurrences;
  std::size_t i = 0;
  while (i < content.size()) {
    if (!isWordByte(content[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < content.size() && isWordByte(content[end])) ++end;
    if (end - i <= kMaxIndexedWordBytes) {
      std::string word(content.substr(i, end - i));
      for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      ++occurrences[std::move(word)];
    }
    i = end;
  }
  // Each entry: the word padded to an even length, its count of positions, 2 bytes a position.
  std::size_t bytes = 0;
  for (const auto& [word, count] : occurrences) bytes += (word.size() + 1) / 2 * 2 + 2 + 2 * std::min(count, kMaxPositions);
  if (bytes > kMaxLexemeBytes) {
    return fail("content has too many distinct words for text search (at most " + std::to_string(kMaxLexemeBytes) +
                " bytes of them)");
  }
  return {};
}

Result<void> checkTextSearchSizes(const std::vector<std::string>& chunks) {
  for (const auto& chunk : chunks) {
    if (auto ok = checkTextSearchSize(chunk); !ok) return ok;
  }
  return {};
}

}  // namespace kv::kb
