#include "chunking/chunker.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace kv::chunking {
namespace {

// The code points of a text, with every CR LF pair read as one LF (one pass, left to right, so
// CR CR LF leaves one CR). All later work counts and cuts these, so the text is decoded once.
std::u32string decodeFoldingCrLf(std::string_view text) {
  std::u32string out(text.size(), U'\0');
  char32_t* last = out.data();
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      *last++ = decodeUtf8(text, i);
      continue;
    }
    if (!(byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) *last++ = byte;
    ++i;
  }
  out.resize(static_cast<std::size_t>(last - out.data()));
  return out;
}

// Writes straight into a string of the exact size: appending code point by code point through
// appendUtf8 took half the time of a whole split.
std::string encodeUtf8(std::u32string_view cps) {
  std::size_t bytes = 0;
  for (const char32_t cp : cps) bytes += 1 + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000);
  std::string out(bytes, '\0');
  if (bytes == cps.size()) {  // all ASCII: a loop the compiler vectorises
    std::transform(cps.begin(), cps.end(), out.begin(),
                   [](char32_t cp) { return static_cast<char>(cp); });
    return out;
  }
  char* p = out.data();
  for (const char32_t cp : cps) {
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool isBlankLine(std::u32string_view line) {
  return std::all_of(line.begin(), line.end(), isWhiteSpace);
}

// The code points that neighbouring windows of splitByRunes share: always below width, so every
// step advances.
std::size_t sharedByWindows(std::size_t width, std::int64_t overlap) {
  const std::size_t shared = overlap > 0 ? static_cast<std::size_t>(overlap) : 0;
  return shared >= width ? width / 4 : shared;
}

// The number of windows splitByRunes gives for a text of n code points, without making them.
std::uint64_t countWindows(std::size_t n, std::int64_t size, std::int64_t overlap) {
  if (size < 1 || n <= static_cast<std::uint64_t>(size)) return 1;
  const auto width = static_cast<std::size_t>(size);
  const std::size_t step = width - sharedByWindows(width, overlap);
  return 1 + (n - width + step - 1) / step;
}

// The packing of splitIntoChunks, once, over a builder that either keeps the chunk under
// construction and its finished chunks (Materialising) or only their lengths and number
// (Counting). The text is already decoded, with CR LF folded.
template <class Builder>
void packParagraphs(std::u32string_view cps, std::int64_t size, std::int64_t overlap, Builder& b) {
  const auto limit = static_cast<std::uint64_t>(size);
  // A tail is carried only when the full chunk is longer than it; 0 stands for "never".
  const std::uint64_t tail = overlap > 0 ? static_cast<std::uint64_t>(overlap) : 0;
  for (const std::u32string_view paragraph : splitParagraphs(cps)) {
    if (paragraph.size() > limit) {
      // Nothing crosses into or out of an over-long paragraph.
      if (b.length() > 0) b.finish();
      b.clear();
      b.windows(paragraph, size, overlap);
      continue;
    }
    // The fit test leaves out the two LF that join the paragraph, so a packed chunk may exceed
    // the limit by 2, and one that starts with a carried tail by the tail's length as well.
    if (b.length() > 0 && b.length() + paragraph.size() > limit) {
      b.finish();
      if (tail > 0 && b.length() > tail) {
        b.keepLast(tail);
      } else {
        b.clear();
      }
    }
    b.append(paragraph);
  }
  if (b.length() > 0) b.finish();
}

class Materialising {
 public:
  std::uint64_t length() const { return buf_.size(); }
  void finish() { chunks_.push_back(encodeUtf8(buf_)); }
  void clear() { buf_.clear(); }
  void keepLast(std::uint64_t n) { buf_.erase(0, buf_.size() - n); }
  void append(std::u32string_view paragraph) {
    if (!buf_.empty()) buf_.append(U"\n\n");
    buf_.append(paragraph);
  }
  void windows(std::u32string_view paragraph, std::int64_t size, std::int64_t overlap) {
    for (const std::u32string_view window : splitByRunes(paragraph, size, overlap)) {
      chunks_.push_back(encodeUtf8(window));
    }
  }
  std::vector<std::string> take() { return std::move(chunks_); }

 private:
  std::u32string buf_;
  std::vector<std::string> chunks_;
};

class Counting {
 public:
  std::uint64_t length() const { return length_; }
  void finish() { ++count_; }
  void clear() { length_ = 0; }
  void keepLast(std::uint64_t n) { length_ = n; }
  void append(std::u32string_view paragraph) { length_ += (length_ > 0 ? 2 : 0) + paragraph.size(); }
  void windows(std::u32string_view paragraph, std::int64_t size, std::int64_t overlap) {
    count_ += countWindows(paragraph.size(), size, overlap);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t length_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace

std::vector<std::string> splitIntoChunks(std::string_view text, std::int64_t size,
                                         std::int64_t overlap) {
  if (size <= 0) return {std::string(text)};
  Materialising chunks;
  packParagraphs(decodeFoldingCrLf(text), size, overlap, chunks);
  auto out = chunks.take();
  if (out.empty()) out.emplace_back();
  return out;
}

std::uint64_t countChunks(std::string_view text, std::int64_t size, std::int64_t overlap) {
  if (size <= 0) return 1;
  Counting chunks;
  packParagraphs(decodeFoldingCrLf(text), size, overlap, chunks);
  return std::max<std::uint64_t>(chunks.count(), 1);
}

std::vector<std::u32string_view> splitParagraphs(std::u32string_view text) {
  // Consecutive non-blank lines are separated by exactly one LF in the text, so a paragraph is
  // the stretch from its first line's start to its last line's end.
  std::vector<std::u32string_view> paragraphs;
  std::size_t paragraphStart = 0, paragraphEnd = 0;
  bool open = false;
  for (std::size_t lineStart = 0;;) {
    const std::size_t lf = text.find(U'\n', lineStart);
    const std::size_t lineEnd = lf == std::u32string_view::npos ? text.size() : lf;
    if (isBlankLine(text.substr(lineStart, lineEnd - lineStart))) {
      if (open) paragraphs.push_back(text.substr(paragraphStart, paragraphEnd - paragraphStart));
      open = false;
    } else {
      if (!open) paragraphStart = lineStart;
      paragraphEnd = lineEnd;
      open = true;
    }
    if (lf == std::u32string_view::npos) break;
    lineStart = lf + 1;
  }
  if (open) paragraphs.push_back(text.substr(paragraphStart, paragraphEnd - paragraphStart));
  return paragraphs;
}

std::vector<std::u32string_view> splitByRunes(std::u32string_view text, std::int64_t size,
                                              std::int64_t overlap) {
  if (size < 1 || text.size() <= static_cast<std::uint64_t>(size)) return {text};
  // From here size < text.size(), so it fits a size_t.
  const auto width = static_cast<std::size_t>(size);
  const std::size_t shared = sharedByWindows(width, overlap);

  std::vector<std::u32string_view> windows;
  windows.reserve((text.size() - shared) / (width - shared) + 1);
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(start + width, text.size());
    windows.push_back(text.substr(start, end - start));
    if (end == text.size()) break;
    start = end - shared;
  }
  return windows;
}

}  // namespace kv::chunking
