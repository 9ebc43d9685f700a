#pragma once
// Splits a document with structure into chunks along that structure. A section is a run of
// blocks under one heading path. A section that fits in `size` code points (its blocks joined by
// two LF) is one chunk, even when it crosses pages; a longer one is cut where its parts change:
// each run of prose on one page goes through splitIntoChunks with the size and overlap, and each
// code block is one chunk when it fits, else it too goes through splitIntoChunks. So a chunk
// never crosses a heading, and a long section's chunks never cross a page.
//
// Sizes as applied by the routes (applyChunkSettings): size >= 1, 0 <= overlap < size. Pure:
// any number of threads may call it at once.
#include <cstdint>
#include <string>
#include <vector>

#include "chunking/structured_text.hpp"

namespace kv::chunking {

struct SectionChunk {
  std::string text;
  std::vector<std::string> headingPath;
  std::int64_t firstPage = 0;  // 0 for formats without pages
  std::int64_t lastPage = 0;
  bool operator==(const SectionChunk&) const = default;
};

std::vector<SectionChunk> splitSections(const std::vector<TextBlock>& blocks, std::int64_t size, std::int64_t overlap);

}  // namespace kv::chunking
