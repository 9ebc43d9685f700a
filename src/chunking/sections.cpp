/*
 * Cuts blocks into chunks at two levels: neighbours with equal heading paths form a section, which
 * goes out whole when it fits and is otherwise cut at code blocks and page changes. Block order is
 * kept, and each chunk carries its section's heading path. The helpers share only the output
 * vector, which they append to.
 */
#include "chunking/sections.hpp"

#include <algorithm>
#include <span>

#include "base/unicode.hpp"
#include "chunking/chunker.hpp"

namespace kv::chunking {
namespace {

std::string joined(std::span<const TextBlock> blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += "\n\n";
    out += b.text;
  }
  return out;
}

void addSplit(std::vector<SectionChunk>& out, const std::string& text, const std::vector<std::string>& path,
              std::int64_t page, std::int64_t size, std::int64_t overlap) {
  for (auto& piece : splitIntoChunks(text, size, overlap)) {
    // A blank text still gives one empty chunk from splitIntoChunks; it is dropped here.
    if (isBlank(piece)) continue;
    out.push_back(SectionChunk{std::move(piece), path, page, page});
  }
}

void splitLongSection(std::vector<SectionChunk>& out, std::span<const TextBlock> section, std::int64_t size,
                      std::int64_t overlap) {
  // Needs a non-empty section. The reference points into the input blocks, so growing `out` cannot
  // invalidate it.
  const auto& path = section.front().headingPath;
  for (std::size_t i = 0; i < section.size();) {
    const TextBlock& first = section[i];
    if (first.code) {
      if (static_cast<std::int64_t>(countCodePoints(first.text)) <= size) {
        out.push_back(SectionChunk{first.text, path, first.page, first.page});
      } else {
        addSplit(out, first.text, path, first.page, size, overlap);
      }
      ++i;
      continue;
    }
    // Prose on pages 3, 3, 4 gives two runs, [0, 2) and [2, 3); a code block ends a run too.
    std::size_t end = i + 1;
    while (end < section.size() && !section[end].code && section[end].page == first.page) ++end;
    addSplit(out, joined(section.subspan(i, end - i)), path, first.page, size, overlap);
    i = end;
  }
}

}  // namespace

std::vector<SectionChunk> splitSections(const std::vector<TextBlock>& blocks, std::int64_t size, std::int64_t overlap) {
  std::vector<SectionChunk> out;
  const std::span<const TextBlock> all(blocks);
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = i + 1;
    while (end < all.size() && all[end].headingPath == all[i].headingPath) ++end;
    const auto section = all.subspan(i, end - i);
    std::string text = joined(section);
    // The separators count: two blocks of 49 code points make 100 with the two LF between them,
    // which still fits a size of 100.
    if (static_cast<std::int64_t>(countCodePoints(text)) <= size) {
      // Smallest and largest page rather than first and last block, so the range holds even if
      // pages do not rise along the section.
      const auto [low, high] = std::minmax_element(section.begin(), section.end(),
                                                   [](const TextBlock& a, const TextBlock& b) { return a.page < b.page; });
      out.push_back(SectionChunk{std::move(text), section.front().headingPath, low->page, high->page});
    } else {
      splitLongSection(out, section, size, overlap);
    }
    i = end;
  }
  return out;
}

}  // namespace kv::chunking
