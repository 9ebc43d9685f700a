/*
 * Checks the two steps of reading a multipart/form-data request: taking the boundary out of the
 * Content-Type value, then splitting the body at that boundary into parts. The parser is tried on
 * one body full of awkward but valid spellings, and on a table of malformed ones whose messages
 * are compared exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/multipart.hpp"

namespace kv::http {
namespace {

TEST(FormDataBoundary, Cases) {
  struct Case {
    std::string value;
    std::optional<std::string> boundary;
  };
  // A quoted boundary may hold a space and a semicolon, so the value can't simply be split at
  // semicolons. The last row is 71 characters long, one more than the 70 that the multipart
  // standard allows.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(formDataBoundary(c.value), c.boundary);
  }
}

TEST(ParseFormData, ReadsPartsWithTheirNamesTypesAndBytes) {
  // The first part's content holds "--X", a mere prefix of the delimiter, and ends in three line
  // breaks. The last of them belongs to the delimiter, so two stay in the expected body. Spaces
  // after "--XX" are allowed.
  const std::string body =
      "preamble to ignore\r\n"
      "--XX\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".pdf\"\r\n"
      "content-type: application/pdf\r\n"
      "\r\n"
      "line\r\n--X not the delimiter\r\n\r\n"
      "\r\n--XX  \r\n"
      "Content-Disposition: form-data; name=collection\r\n"
      "\r\n"
      "docs\r\n"
      "--XX--\r\nepilogue";
  auto parts = parseFormData(body, "XX");
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "a \"b\".pdf");
  EXPECT_EQ((*parts)[0].contentType, "application/pdf");
  EXPECT_EQ((*parts)[0].body, "line\r\n--X not the delimiter\r\n\r\n");
  EXPECT_EQ((*parts)[1].name, "collection");
  // A part without a filename reads as nullopt, not as an empty name.
  EXPECT_EQ((*parts)[1].filename, std::nullopt);
  EXPECT_EQ((*parts)[1].body, "docs");
}

TEST(ParseFormData, RefusesWhatIsMalformed) {
  std::string many;
  // The loop runs to kMaxFormParts inclusive, which makes one part too many. The expected message
  // spells out 64, so a changed constant needs that row changed too.
  for (std::size_t i = 0; i <= kMaxFormParts; ++i) many += "--B\r\nContent-Disposition: form-data; name=f\r\n\r\nx\r\n";
  many += "--B--";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no delimiter at all", "just text", "no delimiter"},
      {"no closing delimiter", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx", "no closing delimiter"},
      {"a header block that does not end", "--B\r\nContent-Disposition: form-data; name=a\r\n--B--", "a part's header block does not end"},
      {"a part without a name", "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--", "a part has no Content-Disposition of form-data with a name"},
      {"a part that is not form-data", "--B\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--B--",
       "a part has no Content-Disposition of form-data with a name"},
      {"a header line without a colon", "--B\r\nContent-Disposition form-data\r\n\r\nx\r\n--B--", "a part's header line has no colon"},
      {"text after a delimiter", "--Bxyz\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--",
       "a delimiter is not followed by a line break"},
      {"too many parts", many, "more than 64 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = parseFormData(c.body, "B");
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message, "multipart body is malformed: " + c.error);
    EXPECT_TRUE(parts.error().is(ErrorKind::invalid));
  }
}

}  // namespace
}  // namespace kv::http
