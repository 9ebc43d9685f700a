/*
 * Checks the two halves of section chunking. StructureBuilder turns headings and blocks, given in
 * document order, into text blocks that carry their heading path, page and code flag.
 * splitSections turns such blocks into chunks, and the table feeds it hand-made blocks, so a
 * failure there does not involve the builder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunking/sections.hpp"

namespace kv::chunking {

// Lets GoogleTest print a chunk when a comparison fails. It stays outside the unnamed namespace so
// that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const SectionChunk& c) {
  os << "{\"" << c.text << "\", [";
  for (const auto& h : c.headingPath) os << h << ";";
  return os << "], " << c.firstPage << "-" << c.lastPage << "}";
}

namespace {

using Path = std::vector<std::string>;

TEST(SplitSections, FollowsTheStructure) {
  const Path a{"A"}, ab{"A", "B"};
  const std::string p10 = "pppppppppp", q10 = "qqqqqqqqqq";
  struct Case {
    const char* name;
    std::int64_t size, overlap;
    std::vector<TextBlock> blocks;
    std::vector<SectionChunk> chunks;
  };
  // Sizes count characters. With size 12 and overlap 3, two paragraphs of 10 do not fit together
  // (10 + 2 + 10 = 22), so the second chunk is the tail "ppp", a blank line and the q's: 15
  // characters, more than the size. No tail is carried past a whole code block or a page change.
  // The 20 c's with overlap 2 give windows 0-12 and 10-20.
  const Case cases[] = {
      {"a section that fits is one chunk, across pages", 30, 5,
       {{a, "one", 1, false}, {a, "two", 2, false}},
       {{"one\n\ntwo", a, 1, 2}}},
      {"a heading ends a chunk even when the next section would fit in it", 30, 5,
       {{a, "one", 0, false}, {ab, "two", 0, false}, {a, "three", 0, false}},
       {{"one", a, 0, 0}, {"two", ab, 0, 0}, {"three", a, 0, 0}}},
      {"a long section falls back to the chunker with its overlap", 12, 3,
       {{a, p10, 0, false}, {a, q10, 0, false}},
       {{p10, a, 0, 0}, {"ppp\n\n" + q10, a, 0, 0}}},
      {"in a long section a code block that fits stays whole", 12, 3,
       {{a, p10, 0, false}, {a, "x = 1\ny = 2", 0, true}, {a, q10, 0, false}},
       {{p10, a, 0, 0}, {"x = 1\ny = 2", a, 0, 0}, {q10, a, 0, 0}}},
      {"a code block longer than the size is windowed", 12, 2,
       {{a, "cccccccccccccccccccc", 0, true}, {a, "x", 0, false}},
       {{"cccccccccccc", a, 0, 0}, {"cccccccccc", a, 0, 0}, {"x", a, 0, 0}}},
      {"a long section's chunks keep to their page", 12, 3,
       {{a, p10, 1, false}, {a, q10, 2, false}},
       {{p10, a, 1, 1}, {q10, a, 2, 2}}},
      {"no blocks, no chunks", 12, 3, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitSections(c.blocks, c.size, c.overlap), c.chunks);
  }
}

// A heading replaces those of its own level or deeper, and a skipped level leaves no gap in the
// path.
TEST(StructureBuilder, KeepsTheHeadingPath) {
  StructureBuilder b;
  b.block("before any heading");
  b.heading(1, " Install ");
  b.heading(3, "Deep");
  b.block("  under deep \n");
  b.heading(2, "On Debian");  // closes the level 3 heading
  b.block("   ");             // blank: dropped
  // The explicit length keeps the text after the NUL, where a plain literal would end.
  b.block(std::string("nul\0inside", 10));
  b.heading(1, "Use");
  // For code, the blank lines around it go but the first line's indent stays.
  b.block("\n  indented code\n\n", 4, true);
  EXPECT_EQ(b.firstHeading(), "Install");
  const auto blocks = b.take();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].headingPath, Path{});
  EXPECT_EQ(blocks[1].headingPath, (Path{"Install", "Deep"}));
  EXPECT_EQ(blocks[1].text, "under deep");
  EXPECT_EQ(blocks[2].headingPath, (Path{"Install", "On Debian"}));
  EXPECT_EQ(blocks[2].text, "nulinside");
  EXPECT_EQ(blocks[3].headingPath, (Path{"Use"}));
  EXPECT_EQ(blocks[3].text, "  indented code");
  EXPECT_TRUE(blocks[3].code);
  EXPECT_EQ(blocks[3].page, 4);
}

}  // namespace
}  // namespace kv::chunking
