#pragma once
// The character data the tokenizer's text normaliser needs, generated from the Unicode database
// into unicode_tables.cpp (scripts/make-unicode-tables), and its lookups.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::models {

namespace unicode_data {

struct ClassRange {
  char32_t first, last;
  std::uint8_t bits;  // kOther | kPunctuation | kNonspacingMark
};
struct Mapping {
  char32_t from;
  std::uint32_t offset, length;  // into the table's pool
};

extern const ClassRange kClassRanges[];
extern const std::size_t kClassRangeCount;
extern const char32_t kLowerPool[];
extern const Mapping kLower[];
extern const std::size_t kLowerCount;
extern const char32_t kDecomposedPool[];
extern const Mapping kDecomposed[];
extern const std::size_t kDecomposedCount;

}  // namespace unicode_data

// General categories Cc, Cf and Co: characters the normaliser drops.
bool isOtherChar(char32_t cp);
// General categories P*.
bool isPunctuationChar(char32_t cp);
// General category Mn: what accent stripping removes after decomposition.
bool isNonspacingMark(char32_t cp);

// The full lower-case mapping of one character (one to three characters), without context.
void appendLower(std::u32string& out, char32_t cp);
// The canonical decomposition (NFD) of one character; Hangul syllables by arithmetic.
void appendDecomposed(std::u32string& out, char32_t cp);

}  // namespace kv::models
