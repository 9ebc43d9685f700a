#pragma once
// The cover property of splitIntoChunks, shared by the unit test and the fuzz target: the chunks
// come from the text's paragraphs in order, and no code point of a paragraph is lost or invented.
//
// For size <= 0 the only chunk is the text, byte for byte. Otherwise let T be the text's code
// points with each CR LF read as LF, P1..Pm its paragraphs (maximal runs of lines holding a code
// point that is not White_Space, joined by LF; worked out here the plain way, independently of
// the chunker), and S = P1 LF LF P2 LF LF ... Pm. With m = 0 the chunks are one empty string.
// Otherwise every chunk is non-empty valid UTF-8 and the chunks can be laid on S as intervals [a_i, e_i),
// each spelling its chunk, such that
//   - a_1 = 0 and e_k = |S|, and every e_i is greater than the one before;
//   - when e_i falls inside a paragraph, a_{i+1} = e_i - w, where w is the window overlap
//     (`overlap` if positive, else 0; `size` / 4 when that is `size` or more);
//   - when e_i ends a paragraph, either a_{i+1} = e_i + 2 (the separator is the only thing left
//     out) or a_{i+1} = e_i - overlap (a carried tail: overlap > 0 and e_i > overlap);
//   - a chunk inside one paragraph has at most `size` code points, any other at most `size` + 2,
//     plus `overlap` when it starts with a carried tail.
// Which intervals hold is searched, not assumed: repetitive text can spell a chunk at several
// places, so every placement allowed by the rules is followed.
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace kv::chunking::test_support {

inline std::u32string decodeAll(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(decodeUtf8(text, i));
  return out;
}

// S, and for each of its code points the paragraph it belongs to (kSeparator for the LF LF
// between paragraphs).
struct ParagraphLayout {
  static constexpr std::size_t kSeparator = std::numeric_limits<std::size_t>::max();
  std::u32string joined;
  std::vector<std::size_t> paragraphOf;

  bool endsParagraph(std::size_t pos) const {
    return pos > 0 && paragraphOf[pos - 1] != kSeparator &&
           (pos == joined.size() || paragraphOf[pos] == kSeparator);
  }
  bool insideOneParagraph(std::size_t start, std::size_t end) const {
    return paragraphOf[start] != kSeparator && paragraphOf[start] == paragraphOf[end - 1];
  }
};

inline ParagraphLayout layOutParagraphs(std::string_view text) {
  std::u32string folded;
  const std::u32string cps = decodeAll(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!(cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n')) folded.push_back(cps[i]);
  }
  std::vector<std::u32string> lines(1);
  for (const char32_t cp : folded) {
    if (cp == U'\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(cp);
    }
  }
  std::vector<std::u32string> paragraphs;
  bool open = false;
  for (const auto& line : lines) {
    bool blank = true;
    for (const char32_t cp : line) blank = blank && isWhiteSpace(cp);
    if (blank) {
      open = false;
    } else if (open) {
      paragraphs.back() += U'\n' + line;
    } else {
      paragraphs.push_back(line);
      open = true;
    }
  }
  ParagraphLayout layout;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) {
      layout.joined += U"\n\n";
      layout.paragraphOf.insert(layout.paragraphOf.end(), 2, ParagraphLayout::kSeparator);
    }
    layout.joined += paragraphs[p];
    layout.paragraphOf.resize(layout.joined.size(), p);
  }
  return layout;
}

// Empty when the property holds, else what broke it.
inline std::string coverViolation(std::string_view text, std::int64_t size, std::int64_t overlap,
                                  const std::vector<std::string>& chunks) {
  if (size <= 0) {
    return chunks.size() == 1 && chunks[0] == text ? "" : "size <= 0 must give the text itself";
  }
  const ParagraphLayout layout = layOutParagraphs(text);
  const std::u32string& s = layout.joined;
  if (s.empty()) {
    return chunks == std::vector<std::string>{""} ? "" : "no paragraph must give one empty chunk";
  }
  std::size_t w = overlap > 0 ? static_cast<std::size_t>(overlap) : 0;
  if (w >= static_cast<std::uint64_t>(size)) w = static_cast<std::size_t>(size / 4);

  struct Placement {
    std::size_t after, start;
    bool carriedTail;
  };
  std::set<std::size_t> ends;  // where the chunks so far can end
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::u32string chunk = decodeAll(chunks[i]);
    std::string reencoded;
    for (const char32_t cp : chunk) appendUtf8(reencoded, cp);
    if (reencoded != chunks[i]) return "chunk " + std::to_string(i) + " is not valid UTF-8";
    if (chunk.empty()) return "chunk " + std::to_string(i) + " is empty";

    std::vector<Placement> placements;
    if (i == 0) placements.push_back({0, 0, false});
    for (const std::size_t e : ends) {
      if (!layout.endsParagraph(e)) {
        if (e >= w) placements.push_back({e, e - w, false});
        continue;
      }
      if (e + 2 < s.size()) placements.push_back({e, e + 2, false});
      if (overlap > 0 && static_cast<std::uint64_t>(overlap) < e) {
        placements.push_back({e, e - static_cast<std::size_t>(overlap), true});
      }
    }
    std::set<std::size_t> next;
    for (const Placement& p : placements) {
      const std::size_t end = p.start + chunk.size();
      if (end <= p.after || end > s.size()) continue;
      if (s.compare(p.start, chunk.size(), chunk) != 0) continue;
      // 128 bits, since size and overlap may be anywhere in their 64-bit range.
      const __int128 limit = layout.insideOneParagraph(p.start, end)
                                 ? size
                                 : __int128{size} + 2 + (p.carriedTail ? overlap : 0);
      if (static_cast<__int128>(chunk.size()) <= limit) next.insert(end);
    }
    if (next.empty()) {
      return "chunk " + std::to_string(i) + " (" + std::to_string(chunk.size()) +
             " code points) cannot follow the chunks before it";
    }
    ends = std::move(next);
  }
  if (!ends.contains(s.size())) return "the chunks stop before the end of the last paragraph";
  return "";
}

}  // namespace kv::chunking::test_support
