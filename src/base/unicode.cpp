/*
 * Walks UTF-8 text code point by code point for trimming, counting and checking, with decodeUtf8
 * as the shared step. Each decode advances by at least one byte, so the loops end, but the index
 * passed in must be below the text's size. White space comes from a fixed list, while case and
 * letter tests beyond ASCII ask the C library through one shared locale.
 */
#include "base/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace kv {

char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Gives the low six bits of the k-th following byte, or -1 when the text ends before it or it is
  // no continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  char32_t cp = 0;
  std::size_t len = 0;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2; C3 A9 gives (3
  // << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) cp = ((b0 & 0x1F) << 6) | c1, len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Overlong forms and surrogates leave len at 0: E0 80 80 decodes to 0, below 0x800, so only
      // its first byte is consumed, as invalid.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
  }
  if (len == 0) {
    ++i;
    return kReplacementChar;
  }
  i += len;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Null when the C library lacks C.UTF-8: then only ASCII is classified and lower-cased.
locale_t utf8Locale() {
  // Made on first use and kept for the life of the process; a local static is initialised once
  // even when threads race.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8;
}

}  // namespace

char32_t toLower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  const locale_t utf8 = utf8Locale();
  return utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
}

bool isLetterOrDigit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const locale_t utf8 = utf8Locale();
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!isWhiteSpace(decodeUtf8(s, next))) break;
    start = next;
  }
  // Trailing side: find the end of the last non-space code point by walking forward once.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    // Inner spaces stay: for "a b " end moves to 1, then to 3, and the last space leaves it there.
    if (!isWhiteSpace(decodeUtf8(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

bool isStorableText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decodeUtf8(s, i);
    // A genuine U+FFFD takes three bytes, so one consumed byte means that the decoder replaced an
    // invalid one.
    if (cp == 0 || (cp == kReplacementChar && i - start == 1)) return false;
  }
  return true;
}

std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decodeUtf8(s, i);
  return n;
}

}  // namespace kv
