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
  if (firstHeading_.empty()) firstHeading_ = title;
  while (!open_.empty() && open_.back().first >= level) open_.pop_back();
  open_.emplace_back(level, std::move(title));
  path_.clear();
  for (const auto& [ignored, name] : open_) path_.push_back(name);
}

void StructureBuilder::block(std::string_view text, std::int64_t page, bool code) {
  // A code block keeps its indentation; only the lines around it go.
  std::string body = code ? std::string(text) : cleaned(text);
  if (code) {
    std::erase(body, '\0');
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    const auto start = body.find_first_not_of("\r\n");
    body.erase(0, start == std::string::npos ? body.size() : start);
  }
  if (isBlank(body)) return;
  blocks_.push_back(TextBlock{path_, std::move(body), page, code});
}

}  // namespace kv::chunking
