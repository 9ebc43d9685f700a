#include <gtest/gtest.h>

#include <string>

#include "../../support/pdf_writer.hpp"
#include "files/extract.hpp"

// Poppler's text output sets up fontconfig once per process and never frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kv::files {
namespace {

using Path = std::vector<std::string>;

TEST(ExtractPdf, HeadingsByFontSizeTitleAndPageCap) {
  // No Title entry: the first heading is the title. The body's size is the one of most characters.
  test::PdfWriter w;
  w.page({{24, 720, "Guide"},
          {16, 690, "A heading that wraps"},
          {16, 672, "onto a second line"},
          {11, 650, "Body text."},
          {11, 636, "Small print, a line below."},
          {16, 600, "Next"},
          {11, 580, "More text in the body font, so that it is the most common size."}});
  const std::string bytes = w.bytes();
  auto text = extractPdf(bytes, 1);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->title, "Guide");
  EXPECT_EQ(text->pages, 1);
  ASSERT_EQ(text->blocks.size(), 2u);
  EXPECT_EQ(text->blocks[0].headingPath, (Path{"Guide", "A heading that wraps onto a second line"}));
  EXPECT_EQ(text->blocks[0].text, "Body text.\nSmall print, a line below.");
  EXPECT_EQ(text->blocks[0].page, 1);
  EXPECT_EQ(text->blocks[1].headingPath, (Path{"Guide", "Next"}));

  w.page({{11, 700, "Second page."}});
  auto capped = extractPdf(w.bytes(), 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "pdf has more than 1 pages");
  EXPECT_TRUE(capped.error().is(ErrorKind::invalid));
}

TEST(ExtractHtml, HeadingsAndTitleCollapseSpacePreKeepsIt) {
  // None of them takes what is never shown (script, style, noscript). A heading or the title runs
  // its white space together; a pre keeps its own and turns a br into a line break.
  const auto text = extractHtml(
      "<title>  The \n guide </title>"
      "<h2>Set   <i>up</i><style>h2 {}</style>\t now</h2>"
      "<pre>  a  <b>b</b><br>\t<i>c</i><script>no()</script><noscript>none</noscript></pre>");
  EXPECT_EQ(text.title, "The guide");
  ASSERT_EQ(text.blocks.size(), 1u);
  EXPECT_EQ(text.blocks[0].headingPath, (Path{"Set up now"}));
  EXPECT_EQ(text.blocks[0].text, "  a  b\n\tc");
  EXPECT_TRUE(text.blocks[0].code);
}

TEST(Extract, NoTextIsRefused) {
  const std::pair<Format, std::string> cases[] = {
      {Format::html, "<script>x()</script><!-- a comment --><style>p {}</style>"},
      {Format::markdown, "<div>raw html only</div>\n\n   \n"},
      {Format::text, " \n\t\n"},
  };
  for (const auto& [format, content] : cases) {
    SCOPED_TRACE(formatName(format));
    auto text = extract(format, content, 10);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "file has no text");
  }
}

}  // namespace
}  // namespace kv::files
