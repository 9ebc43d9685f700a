/*
 * Converts between lists of strings and the brace-delimited text of a PostgreSQL array. Writing
 * goes through TextArrayWriter, which opens the brace in its constructor, quotes each element as
 * add appends it and closes the brace in finish; textArrayLiteral runs that sequence over a span.
 * Reading is one left-to-right pass with a single index, and it stops with an error that quotes
 * the whole input at the first thing it cannot read.
 */
#include "pg/text_array.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace kv::pg {

namespace {

// Setting bit 0x20 turns an ASCII capital into its small letter, and only the two cases of a
// letter give that letter.
bool isBareNull(std::string_view s) {
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((s[i] | 0x20) != "null"[i]) return false;
  }
  return true;
}

}  // namespace

std::string textArrayLiteral(std::span<const std::string> elements) {
  std::size_t size = 2;
  // Two quotes and a comma per element, on top of the two braces: "a" and "bc" reserve 2 + 4 + 5 =
  // 11 for a text of 10. Escapes are not counted, so the text may still grow past this.
  for (const auto& e : elements) size += e.size() + 3;
  TextArrayWriter writer(size);
  for (const auto& e : elements) writer.add(e);
  return std::move(writer).finish();
}

TextArrayWriter::TextArrayWriter(std::size_t expectedSize) {
  text_.reserve(expectedSize);
  text_ += '{';
}

void TextArrayWriter::add(std::string_view element) {
  // The constructor leaves just the brace, and even an empty element adds two quotes, so a size
  // above 1 means an element came before.
  if (text_.size() > 1) text_ += ',';
  text_ += '"';
  // Runs without a quote or a backslash are copied whole.
  for (;;) {
    const auto special = std::find_if(element.begin(), element.end(), [](char c) { return c == '"' || c == '\\'; });
    text_.append(element.begin(), special);
    if (special == element.end()) break;
    text_ += '\\';
    text_ += *special;
    // Drops the run and the character just escaped, or the search would find that character again.
    element.remove_prefix(static_cast<std::size_t>(special - element.begin()) + 1);
  }
  text_ += '"';
}

std::string TextArrayWriter::finish() && {
  text_ += '}';
  return std::move(text_);
}

Result<std::vector<std::optional<std::string>>> parseTextArray(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail("cannot read \"" + std::string(text) + "\" as a text array: " + std::string(why));
  };
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
  };
  skipSpace();
  if (i < text.size() && text[i] == '[') {  // dimension decoration of an array not based at 1
    // The bounds are skipped unread: "[0:1]={a,b}" yields the same two elements as "{a,b}".
    const std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return bad("unterminated dimensions");
    i = eq + 1;
    skipSpace();
  }
  if (i >= text.size() || text[i] != '{') return bad("missing \"{\"");
  ++i;
  std::vector<std::optional<std::string>> out;
  skipSpace();
  // The loop below demands at least one element, so "{}" has to be settled here.
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skipSpace();
      if (i >= text.size()) return bad("unexpected end");
      std::string element;
      bool quoted = false;
      bool escaped = false;
      if (text[i] == '{') return bad("nested arrays are not supported");
      if (text[i] == '"') {
        quoted = true;
        ++i;
        for (;;) {
          if (i >= text.size()) return bad("unterminated quoted element");
          const char c = text[i++];
          if (c == '"') break;
          if (c == '\\') {
            if (i >= text.size()) return bad("unterminated quoted element");
            element += text[i++];
          } else {
            element += c;
          }
        }
      } else {
        std::size_t keep = 0;  // length without unescaped trailing white space
        while (i < text.size() && text[i] != ',' && text[i] != '}') {
          const char c = text[i++];
          if (c == '"' || c == '{') return bad("unexpected character in element");
          if (c == '\\') {
            if (i >= text.size()) return bad("unexpected end");
            element += text[i++];
            escaped = true;
            // An escaped space counts as content, so it survives the trim below, while plain
            // spaces before the comma or brace do not.
            keep = element.size();
          } else {
            element += c;
            if (!isAsciiSpace(c)) keep = element.size();
          }
        }
        element.resize(keep);
        if (element.empty()) return bad("empty element");
      }
      // Quotes or a backslash make the word ordinary text, so only a plain NULL becomes an absent
      // element.
      if (!quoted && !escaped && isBareNull(element)) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(element));
      }
      skipSpace();
      if (i >= text.size()) return bad("unexpected end");
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] == '}') {
        ++i;
        break;
      }
      return bad("expected \",\" or \"}\"");
    }
  }
  skipSpace();
  if (i != text.size()) return bad("text after the closing \"}\"");
  return out;
}

}  // namespace kv::pg
