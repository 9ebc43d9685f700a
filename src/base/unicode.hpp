#pragma once
// UTF-8 decoding into code points, the Unicode White_Space property and the C library's character
// classes, shared by every place that counts characters, trims or lower-cases text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at s[i] and advances i. A byte that does not start a valid UTF-8
// sequence (including overlong forms and surrogates) yields U+FFFD and advances by one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t cp);

// Unicode simple lower-casing of one code point, from the C library's tables (C.UTF-8).
char32_t toLower(char32_t cp);

// Letters and digits of every script, by the C library's alnum class (C.UTF-8).
bool isLetterOrDigit(char32_t cp);

// The text without leading and trailing White_Space characters.
std::string_view trimSpace(std::string_view s);

// True when the text holds only White_Space characters (or nothing).
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// True when the text holds the character U+0000, which PostgreSQL's text and jsonb cannot store.
inline bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// True when the text holds what PostgreSQL's text can store: valid UTF-8 without U+0000.
bool isStorableText(std::string_view s);

// Number of code points; an invalid byte counts as one.
std::size_t countCodePoints(std::string_view s);

}  // namespace kv
