/*
 * Pins down the text splitter in two ways: tables with the exact chunks for each rule, and a
 * property checked over thousands of random texts. Sizes and overlaps count code points, while
 * texts and chunks are UTF-8 strings. Both parts hold countChunks to the number of chunks, so
 * splitting and counting have to change together. Smaller tests cover the paragraph and window
 * helpers, and the last one shows that the checker behind the random property does reject bad
 * output.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "chunking/chunker.hpp"
#include "chunk_cover.hpp"

namespace kv::chunking {
namespace {

// The ends of the int64 range serve as sizes and overlaps, where an unguarded size + overlap or
// size - overlap would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string rep(char c, std::size_t n) { return std::string(n, c); }

// At size 10 and overlap 3 windows start every 7 letters, at 0, 7, 14 and 21; the one at 14 ends
// one letter short, so a fourth holds the last 4.
const std::string kLetters = "abcdefghijklmnopqrstuvwxy";  // 25
// At size 10 the 8 + 9 code points do not fit together, so the second chunk opens with the last 3
// of the first. Counted in bytes, 24 and 27 would each be over-long and cut into windows.
const std::string kKana8 = "あいうえおかきく";  // 8 code points, 24 bytes
const std::string kKana9 = "さしすせそたちつて";  // 9 code points, 27 bytes

TEST(SplitIntoChunks, Cases) {
  struct Case {
    const char* name;
    std::int64_t size, overlap;
    std::string text;
    std::vector<std::string> chunks;
  };
  // A paragraph joins the chunk if the lengths fit without the new separator: 4 + 6 fits in 10
  // although the joined text has 12. If not, the last overlap code points open the next chunk,
  // which may then reach 3 + 2 + 9 = 14. For windows, an overlap of size or more becomes size / 4:
  // 10 / 4 = 2 gives starts 0, 8 and 16.
  const Case cases[] = {
      {"packs paragraphs while they fit, then carries a tail", 10, 3, "aaaa\n\nbbbb\n\ncccc",
       {"aaaa\n\nbbbb", "bbb\n\ncccc"}},
      {"one LF stays inside a paragraph, blank and space-only lines make one separator", 10, 3,
       "aaaa\nbbbb\n\n\n  \ncccc", {"aaaa\nbbbb", "bbb\n\ncccc"}},
      {"an over-long paragraph becomes overlapping windows", 10, 3, kLetters,
       {"abcdefghij", "hijklmnopq", "opqrstuvwx", "vwxy"}},
      {"a window overlap of size or more becomes size / 4", 10, 12, kLetters,
       {"abcdefghij", "ijklmnopqr", "qrstuvwxy"}},
      {"a huge window overlap is clamped too", 10, kMax, kLetters,
       {"abcdefghij", "ijklmnopqr", "qrstuvwxy"}},
      {"zero overlap", 10, 0, kLetters, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"negative overlap", 10, -7, kLetters, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"size / 4 of a small size is 0", 3, 5, kLetters,
       {"abc", "def", "ghi", "jkl", "mno", "pqr", "stu", "vwx", "y"}},
      {"exactly size", 10, 3, "abcdefghij", {"abcdefghij"}},
      {"one more than size", 10, 3, "abcdefghijk", {"abcdefghij", "hijk"}},
      {"a chunk that starts with a tail may exceed size", 10, 3, rep('a', 8) + "\n\n" + rep('b', 9),
       {rep('a', 8), "aaa\n\n" + rep('b', 9)}},
      {"the fit test leaves out the separator", 10, 3, "aaaa\n\nbbbbbb", {"aaaa\n\nbbbbbb"}},
      {"tail of 3", 10, 3, "aaaaa\n\nbbbbb\n\nccccc", {"aaaaa\n\nbbbbb", "bbb\n\nccccc"}},
      {"tail of 5", 10, 5, "aaaaa\n\nbbbbb\n\nccccc", {"aaaaa\n\nbbbbb", "bbbbb\n\nccccc"}},
      {"no tail", 10, 0, "aaaaa\n\nbbbbb\n\nccccc", {"aaaaa\n\nbbbbb", "ccccc"}},
      {"a tail can begin inside the separator", 10, 5, "aaaa\n\nbbbb\n\ncccc",
       {"aaaa\n\nbbbb", "\nbbbb\n\ncccc"}},
      {"a full chunk of exactly overlap carries nothing", 10, 3, "aaa\n\n" + rep('b', 9),
       {"aaa", rep('b', 9)}},
      {"nothing crosses into or out of an over-long paragraph", 10, 3,
       "aa\n\n" + rep('b', 12) + "\n\ncc", {"aa", rep('b', 10), rep('b', 5), "cc"}},
      {"lengths are code points, not bytes", 10, 3, kKana8 + "\n\n" + kKana9,
       {kKana8, "かきく\n\n" + kKana9}},
      {"windows cut whole code points", 2, 0, "\xF0\x9F\x98\x80\xC3\xA9\xF0\x9F\x98\x80",
       {"\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"lines keep their spaces, a line of ideographic spaces is blank", 100, 3,
       "  indented line  \nsecond\n\u3000\u3000\nthird", {"  indented line  \nsecond\n\nthird"}},
      {"a line of U+200B or U+FEFF is not blank", 100, 3, "a\n\u200B\nb\n\n\uFEFF",
       {"a\n\u200B\nb\n\n\uFEFF"}},
      {"CR LF becomes LF", 10, 3, "a\r\nb\r\n\r\nc", {"a\nb\n\nc"}},
      {"CR LF is folded in one pass; a lone CR stays", 10, 3, "a\r\r\nb", {"a\r\nb"}},
      {"size 0 gives the text unchanged", 0, 3, "a\r\nb", {"a\r\nb"}},
      {"negative size gives the text unchanged", kMin, 3, "a\r\nb\n\n\n", {"a\r\nb\n\n\n"}},
      {"the empty text gives one empty chunk", 10, 3, "", {""}},
      {"only blank lines give one empty chunk", 10, 3, " \n\t\n\u3000\n\r\n\n", {""}},
      {"a huge size packs everything", kMax, kMax, "aaa\n\nbbb", {"aaa\n\nbbb"}},
      {"size 1", 1, kMin, "ab\n\nc", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitIntoChunks(c.text, c.size, c.overlap), c.chunks);
    EXPECT_EQ(countChunks(c.text, c.size, c.overlap), c.chunks.size());
  }
}

// The count that bounds a document before any chunk is made, for the request that made a million.
TEST(CountChunks, CountsWindowsOfAHugeParagraphWithoutMakingThem) {
  const std::string text(1 << 20, 'a');
  EXPECT_EQ(countChunks(text, 200, 199), 1 + ((1u << 20) - 200));
  // The step is 800 - 100 = 700, and adding 699 rounds the division up so that a partly filled
  // last window counts: 1 + 1497 = 1498.
  EXPECT_EQ(countChunks(text, 800, 100), 1 + ((1u << 20) - 800 + 699) / 700);
  // The long paragraph is exactly size and stays one chunk; the b no longer fits and opens the
  // second.
  EXPECT_EQ(countChunks(text + "\n\nb", 1 << 20, 10), 2u);
}

TEST(SplitParagraphs, RunsOfNonBlankLinesKeptAsTheyAre) {
  EXPECT_TRUE(splitParagraphs(U"").empty());
  EXPECT_TRUE(splitParagraphs(U"\n \n\u2028\n").empty());
  // Line feeds inside a paragraph and spaces at its edges stay; the line feed that ends it does
  // not.
  EXPECT_EQ(splitParagraphs(U"\n a \nb\n\n\nc "),
            (std::vector<std::u32string_view>{U" a \nb", U"c "}));
}

TEST(SplitByRunes, SizeBelowOneGivesTheWholeText) {
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-3}, kMin}) {
    EXPECT_EQ(splitByRunes(U"abc", size, 1), std::vector<std::u32string_view>{U"abc"});
  }
}

// A text of random paragraphs: words with one- to four-byte characters (and U+200B, which does
// not make a line blank), inner and edge white space, LF or CR LF line ends, stray CRs, and
// separators of one or more empty or white-space lines.
std::string randomText(std::mt19937_64& rng) {
  static const std::array<const char*, 9> words = {
      "a", "word", "W\xC3\xB6rter", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80",
      "na\xC3\xAFve", "x\ry", "\xE2\x80\x8B", "longerwordhere"};
  static const std::array<const char*, 6> blanks = {"", "  ", "\t", "\u3000", "\u2028 ", "\r"};
  static const std::array<const char*, 5> gaps = {" ", " ", "  ", "\t", "\xC2\xA0"};
  // Gives 0 to n - 1, so pick(4) == 0 holds one time in four. n must be at least 1, since n - 1
  // would wrap for 0.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto any = [&](const auto& choices) { return std::string(choices[pick(choices.size())]); };
  auto lineEnd = [&] { return pick(4) == 0 ? "\r\n" : "\n"; };

  std::string text;
  if (pick(3) == 0) text += any(blanks) + lineEnd();
  // Zero paragraphs gives empty or blank texts, which must still make one chunk.
  const std::size_t paragraphs = pick(8);
  for (std::size_t p = 0; p < paragraphs; ++p) {
    // The first round ends the line the previous paragraph left open, so a draw of 1 is just a
    // line end and the next lines join that paragraph; 2 or 3 leave one or two blank lines.
    for (std::size_t b = 0, n = p > 0 ? 1 + pick(3) : 0; b < n; ++b) {
      text += any(blanks) + lineEnd();
    }
    for (std::size_t l = 0, lines = 1 + pick(4); l < lines; ++l) {
      if (l > 0) text += lineEnd();
      if (pick(4) == 0) text += any(gaps);
      for (std::size_t w = 0, n = 1 + pick(8); w < n; ++w) {
        if (w > 0) text += any(gaps);
        text += any(words);
      }
      if (pick(4) == 0) text += any(gaps);
    }
  }
  if (pick(3) == 0) text += lineEnd() + any(blanks);
  return text;
}

TEST(SplitIntoChunks, ChunksCoverTheParagraphsInOrder) {
  // The fixed seed repeats the same texts on each run of one build; the standard does not fix how
  // distributions draw, so another library may give others.
  std::mt19937_64 rng(20240611);
  const std::array<std::int64_t, 4> extremes = {kMin, -1, kMax, 1};
  for (int round = 0; round < 4000; ++round) {
    const std::string text = randomText(rng);
    auto draw = [&](std::int64_t lo, std::int64_t hi) {
      // One draw in twenty is an extreme, and the same one for size and overlap if both hit in a
      // round.
      if (std::uniform_int_distribution<int>(0, 19)(rng) == 0) return extremes[round % 4];
      return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    // Sizes down to -2 reach the rule that leaves the text unchanged; overlaps up to 70 pass the
    // largest ordinary size and so reach the clamp.
    const std::int64_t size = draw(-2, 60);
    const std::int64_t overlap = draw(-5, 70);
    const auto chunks = splitIntoChunks(text, size, overlap);
    ASSERT_EQ(countChunks(text, size, overlap), chunks.size()) << "round " << round;
    const std::string violation = test_support::coverViolation(text, size, overlap, chunks);
    ASSERT_EQ(violation, "") << "round " << round << ", size " << size << ", overlap " << overlap
                             << ", text:\n" << text;
  }
}

// The property above is only worth as much as its power to reject: damaged outputs of one case.
TEST(SplitIntoChunks, CoverCheckRejectsDamagedChunks) {
  const std::string text = "aaaa\n\nbbbb\n\ncccc";
  // The undamaged chunks must pass first, or a checker that rejects everything would satisfy the
  // loop below.
  ASSERT_EQ(test_support::coverViolation(text, 10, 3, {"aaaa\n\nbbbb", "bbb\n\ncccc"}), "");
  const struct {
    const char* name;
    std::vector<std::string> chunks;
  } damaged[] = {
      {"last paragraph lost", {"aaaa\n\nbbbb"}},
      {"one code point lost", {"aaaa\n\nbbbb", "bbb\n\nccc"}},
      {"out of order", {"bbb\n\ncccc", "aaaa\n\nbbbb"}},
      {"tail shorter than the overlap", {"aaaa\n\nbbbb", "bb\n\ncccc"}},
      {"longer than the size allows", {"aaaa\n\nbbbb\n\ncccc"}},
      {"a chunk too many", {"aaaa\n\nbbbb", "bbb\n\ncccc", "cccc"}},
      {"not UTF-8", {"aaaa\n\nbbbb", "bbb\n\nc\xFF"}},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    EXPECT_NE(test_support::coverViolation(text, 10, 3, d.chunks), "");
  }
}

}  // namespace
}  // namespace kv::chunking
