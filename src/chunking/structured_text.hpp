#pragma once
// A document's text with its structure: blocks in reading order, each under the headings that
// lead to it and on the page it stands on. Extraction of files makes it (src/files); the splitter
// (sections.hpp) cuts it into chunks.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"

namespace kv::chunking {

struct TextBlock {
  std::vector<std::string> headingPath;  // outermost first, e.g. {"Install", "On Debian"}
  std::string text;                      // UTF-8, not blank
  std::int64_t page = 0;                 // 1-based; 0 for formats without pages
  bool code = false;                     // a code block: kept whole in one chunk where it fits
  static constexpr std::string_view jsonName = "TextBlock";
  static constexpr auto jsonFields() {
    using B = TextBlock;
    return std::make_tuple(json::field("heading_path", &B::headingPath), json::field("text", &B::text),
                           json::fieldOmitEmpty("page", &B::page), json::fieldOmitEmpty("code", &B::code));
  }
};

struct StructuredText {
  std::string title;       // empty when the document names none
  std::int64_t pages = 0;  // pages of a paged format; 0 otherwise
  std::vector<TextBlock> blocks;
  static constexpr std::string_view jsonName = "StructuredText";
  static constexpr auto jsonFields() {
    using T = StructuredText;
    return std::make_tuple(json::fieldOmitEmpty("title", &T::title), json::fieldOmitEmpty("pages", &T::pages),
                           json::field("blocks", &T::blocks));
  }
};

// Builds the blocks of a StructuredText in reading order, keeping the heading path: a heading of
// level n closes every open heading of level n or deeper and opens itself. Blank texts are
// dropped, NUL characters removed (the database cannot store them) and the ends trimmed.
class StructureBuilder {
 public:
  void heading(int level, std::string_view text);
  void block(std::string_view text, std::int64_t page = 0, bool code = false);
  // The first heading's text, for documents that declare no title.
  const std::string& firstHeading() const { return firstHeading_; }
  std::vector<TextBlock> take() { return std::move(blocks_); }

 private:
  std::vector<std::pair<int, std::string>> open_;
  std::vector<std::string> path_;
  std::string firstHeading_;
  std::vector<TextBlock> blocks_;
};

}  // namespace kv::chunking
