/*
 * Classifies and maps single characters by binary search in the generated tables, which must
 * therefore be sorted by code point. A character with no entry has no class and maps to itself.
 */
#include <algorithm>

#include "models/unicode_tables.hpp"

namespace kv::models {

namespace {

using namespace unicode_data;

// The search finds the first range that starts after cp, so the range before it is the only one
// that can hold cp. That needs ranges that do not overlap.
std::uint8_t classBits(char32_t cp) {
  const ClassRange* end = kClassRanges + kClassRangeCount;
  const ClassRange* r =
      std::upper_bound(kClassRanges, end, cp, [](char32_t c, const ClassRange& range) { return c < range.first; });
  if (r == kClassRanges) return 0;
  --r;
  return cp <= r->last ? r->bits : 0;
}

// Returns false with out untouched when cp has no entry, so the caller can append cp itself.
bool appendMapped(std::u32string& out, char32_t cp, const Mapping* table, std::size_t count, const char32_t* pool) {
  const Mapping* end = table + count;
  const Mapping* m = std::lower_bound(table, end, cp, [](const Mapping& e, char32_t c) { return e.from < c; });
  if (m == end || m->from != cp) return false;
  out.append(pool + m->offset, m->length);
  return true;
}

}  // namespace

bool isOtherChar(char32_t cp) { return (classBits(cp) & 1) != 0; }
bool isPunctuationChar(char32_t cp) { return (classBits(cp) & 2) != 0; }
bool isNonspacingMark(char32_t cp) { return (classBits(cp) & 4) != 0; }

void appendLower(std::u32string& out, char32_t cp) {
  if (!appendMapped(out, cp, kLower, kLowerCount, kLowerPool)) out.push_back(cp);
}

void appendDecomposed(std::u32string& out, char32_t cp) {
  // Hangul syllables: leading consonant, vowel and optional trailing consonant (Unicode 3.12).
  constexpr char32_t kBase = 0xAC00, kL = 0x1100, kV = 0x1161, kT = 0x11A7;
  constexpr char32_t kVCount = 21, kTCount = 28, kCount = 11172;
  // U+D55C gives s = 10588: 10588 / 588 = 18 is U+1112, the remainder 4 / 28 = 0 is U+1161, and
  // 10588 % 28 = 4 is U+11AB. A remainder of 0 means no trailing consonant, hence kT is one below
  // the first of them.
  if (cp >= kBase && cp < kBase + kCount) {
    const char32_t s = cp - kBase;
    out.push_back(kL + s / (kVCount * kTCount));
    out.push_back(kV + (s % (kVCount * kTCount)) / kTCount);
    if (s % kTCount != 0) out.push_back(kT + s % kTCount);
    return;
  }
  if (!appendMapped(out, cp, kDecomposed, kDecomposedCount, kDecomposedPool)) out.push_back(cp);
}

}  // namespace kv::models
