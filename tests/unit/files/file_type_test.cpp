/*
 * Table-driven checks of two steps in reading a file: settling its format from the declared
 * content type, the filename and the bytes, and bringing its text to UTF-8. A row holds an input
 * with either the expected value or the exact error message, so rewording a message means editing
 * its row. The loops branch on whether the expected optional is set, and SCOPED_TRACE names the
 * failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/file_type.hpp"

namespace kv::files {
namespace {

TEST(DetectFormat, DeclaredTypeCheckedAgainstTheContent) {
  // One row puts "junk\n" in front, so the %PDF- signature starts at byte five and a check of the
  // first bytes alone would fail it.
  const std::string pdf = "%PDF-1.7\n...";
  struct Case {
    const char* name;
    std::string contentType, filename, content;
    std::optional<Format> format;  // none: refused with the error
    std::string error;
  };
  const Case cases[] = {
      {"pdf", "application/pdf", "", pdf, Format::pdf, ""},
      {"pdf with junk before its header", "application/pdf", "", "junk\n" + pdf, Format::pdf, ""},
      {"html with parameters and a byte order mark", "Text/HTML; charset=UTF-8", "", "\xEF\xBB\xBF  <!doctype html>", Format::html, ""},
      {"xhtml", "application/xhtml+xml", "", "<html/>", Format::html, ""},
      {"markdown", "text/markdown", "", "# x", Format::markdown, ""},
      {"text", "text/plain", "", "x", Format::text, ""},
      {"no type: the extension", "", "Notes.MD", "# x", Format::markdown, ""},
      {"octet-stream: the extension", "application/octet-stream", "a.htm", "<p>", Format::html, ""},
      {"the declared type wins over the extension", "text/plain", "a.pdf", "x", Format::text, ""},
      {"pdf declared, not a pdf", "application/pdf", "", "<html>", std::nullopt,
       "file content does not match its declared type application/pdf"},
      {"text declared, a pdf", "text/plain", "", pdf, std::nullopt, "file content does not match its declared type text/plain"},
      {"html declared, no markup", "text/html", "", "plain words", std::nullopt,
       "file content does not match its declared type text/html"},
      {"an unsupported type", "image/png", "", "x", std::nullopt, "unsupported file type image/png"},
      {"no type, no known extension", "", "a.exe", "x", std::nullopt, "unsupported file type a.exe"},
      {"no type, no name", "", "", "x", std::nullopt, "unsupported file type application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw value is parsed first, so the rows also cover case and parameters: "Text/HTML;
    // charset=UTF-8" has to count as html.
    auto format = detectFormat(parseContentType(c.contentType), c.filename, c.content);
    if (c.format) {
      // ASSERT leaves the test here, before the next line would dereference a result that holds an
      // error.
      ASSERT_TRUE(format) << format.error().message;
      EXPECT_EQ(*format, *c.format);
    } else {
      ASSERT_FALSE(format);
      EXPECT_EQ(format.error().message, c.error);
      EXPECT_TRUE(format.error().is(ErrorKind::invalid));
    }
  }
}

TEST(TextAsUtf8, ValidatesOrConverts) {
  struct Case {
    const char* name;
    std::string content, charset;
    std::optional<std::string> text;
    std::string error;
  };
  // The UTF-16 row passes its length, 6, because the literal holds zero bytes that would otherwise
  // cut it after "h". The first row carries a real U+FFFD, which must not be mistaken for a failed
  // decoding.
  const Case cases[] = {
      {"utf-8 as it is", "caf\xC3\xA9 \xEF\xBF\xBD", "", "caf\xC3\xA9 \xEF\xBF\xBD", ""},
      {"the byte order mark dropped", "\xEF\xBB\xBFx", "utf-8", "x", ""},
      {"latin-1 converted", "caf\xE9", "iso-8859-1", "caf\xC3\xA9", ""},
      {"utf-16 converted", std::string("\xFF\xFEh\0i\0", 6), "utf-16", "hi", ""},
      {"invalid utf-8", "caf\xE9", "", std::nullopt, "file is not valid UTF-8; declare its charset"},
      {"a lone surrogate's bytes", "\xED\xA0\x80", "utf-8", std::nullopt, "file is not valid UTF-8; declare its charset"},
      {"an unknown charset", "x", "klingon", std::nullopt, "charset klingon is not supported"},
      {"bytes the charset does not have", "\x82\xA0\xFF\xFF", "shift_jis", std::nullopt, "file is not valid shift_jis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = textAsUtf8(c.content, c.charset);
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kv::files
