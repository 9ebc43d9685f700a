/*
 * Turns a stream of headings and texts into blocks, each stamped with a copy of the heading path
 * in force when it arrives, so a heading has to be reported before the blocks under it.
 */
#include "chunking/structured_text.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace kv::chunking {
namespace {

std::string cleaned(std::string_view text) {
  std::string out(trimSpace(text));
  std::erase(out, '\0');
  return out;
}

}  // namespace

void StructureBuilder::heading(int level, std::string_view text) {
  std::string title = cleaned(text);
  if (title.empty()) return;
  // Copied here because the title is moved into open_ below.
  if (firstHeading_.empty()) firstHeading_ = title;
  while (!open_.empty() && open_.back().first >= level) open_.pop_back();
  // Levels 1, 2, 3 followed by a 2 leave 1 and the new 2 open; skipped levels leave no gap in the
  // path.
  open_.emplace_back(level, std::move(title));
  path_.clear();
  for (const auto& [ignored, name] : open_) path_.push_back(name);
}

void StructureBuilder::block(std::string_view text, std::int64_t page, bool code) {
  std::string body;
  if (code) {
    // A code block keeps its indentation; only the line breaks around it go.
    const auto first = text.find_first_not_of("\r\n");
    if (first == std::string_view::npos) return;
    body.assign(text.substr(first, text.find_last_not_of("\r\n") + 1 - first));
    std::erase(body, '\0');
    if (isBlank(body)) return;
  } else {
    body = cleaned(text);
    if (body.empty()) return;
  }
  blocks_.push_back(TextBlock{path_, std::move(body), page, code});
}

}  // namespace kv::chunking
