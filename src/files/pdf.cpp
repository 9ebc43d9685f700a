// PDF text by poppler-cpp. Poppler gives the words of a page in reading order with their boxes,
// whose height stands for the font size; lines are runs of words on one baseline, paragraphs runs
// of lines without a gap larger than a line, and a line whose font is clearly larger than the
// body's (the size that most characters have) is a heading: the sizes of headings, largest
// first, are levels 1 to 6.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "base/unicode.hpp"
#include "files/extract.hpp"

namespace kv::files {
namespace {

// A heading's font is taken to be at least a fifth larger than the body's: smaller differences
// are more often emphasis than structure.
constexpr double kHeadingRatio = 1.2;
constexpr std::size_t kLongestHeading = 200;  // code points; a longer line is prose in a large font

struct Line {
  std::string text;
  double top = 0;
  double bottom = 0;
  double fontSize = 0;
  std::int64_t page = 0;
  bool paragraphStart = false;
};

// Poppler's text is UTF-16. Its own to_utf8 opens an iconv converter on every call: once per
// word, that was a fifth of a PDF's extraction time.
void appendUtf8Of(std::string& out, const poppler::ustring& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = kReplacementChar;  // a lone surrogate
    }
    appendUtf8(out, cp);
  }
}

std::string utf8Of(const poppler::ustring& s) {
  std::string out;
  appendUtf8Of(out, s);
  return out;
}

void ignorePopplerMessage(const std::string&, void*) {}

// The lines of one page. A word starts a new line when it does not overlap the line's vertical
// band or when it lies left of the word before it.
void readLines(const poppler::page& page, std::int64_t number, std::vector<Line>& out) {
  const auto words = page.text_list();
  Line line;
  double lastRight = 0;
  bool spaceAfter = false;
  auto finish = [&] {
    if (!isBlank(line.text)) out.push_back(std::move(line));
    line = Line{};
  };
  for (const auto& word : words) {
    const auto box = word.bbox();
    const double top = box.top(), bottom = box.bottom(), height = bottom - top;
    const bool sameLine = !line.text.empty() && top < line.bottom - height * 0.5 && bottom > line.top + height * 0.5 &&
                          box.left() >= lastRight - 1;
    if (!sameLine) {
      const Line* previous = out.empty() || line.text.empty() ? nullptr : &line;
      const double gapFrom = previous ? previous->bottom : (!out.empty() && out.back().page == number ? out.back().bottom : top);
      const double lineHeight = previous ? previous->bottom - previous->top : height;
      finish();
      line.page = number;
      line.top = top;
      line.bottom = bottom;
      line.paragraphStart = top - gapFrom > lineHeight * 0.8 || out.empty() || out.back().page != number;
    } else if (spaceAfter) {
      line.text += ' ';
    }
    appendUtf8Of(line.text, word.text());
    line.top = std::min(line.top, top);
    line.bottom = std::max(line.bottom, bottom);
    line.fontSize = std::max(line.fontSize, height);
    lastRight = box.right();
    spaceAfter = word.has_space_after();
  }
  finish();
}

double roundedSize(double size) { return std::round(size * 2) / 2; }

double bodySize(const std::vector<Line>& lines) {
  std::map<double, std::size_t> chars;
  for (const auto& l : lines) chars[roundedSize(l.fontSize)] += l.text.size();
  double best = 0;
  std::size_t most = 0;
  for (const auto& [size, n] : chars) {
    if (n > most) most = n, best = size;
  }
  return best;
}

bool isHeading(const Line& line, double body) {
  return body > 0 && line.fontSize >= body * kHeadingRatio && countCodePoints(line.text) <= kLongestHeading;
}

}  // namespace

Result<chunking::StructuredText> extractPdf(std::string_view bytes, std::int64_t maxPages) {
  poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("pdf is too large", ErrorKind::invalid);
  }
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("pdf could not be read", ErrorKind::invalid);
  if (doc->is_locked()) return fail("pdf is encrypted", ErrorKind::invalid);
  const int pages = doc->pages();
  if (pages > maxPages) return fail("pdf has more than " + std::to_string(maxPages) + " pages", ErrorKind::invalid);

  std::vector<Line> lines;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) readLines(*page, i + 1, lines);
  }
  if (lines.empty()) return fail("pdf has no text (image-only or empty)", ErrorKind::invalid);

  const double body = bodySize(lines);
  std::vector<double> headingSizes;
  for (const auto& l : lines) {
    if (isHeading(l, body)) headingSizes.push_back(roundedSize(l.fontSize));
  }
  std::sort(headingSizes.begin(), headingSizes.end(), std::greater<>());
  headingSizes.erase(std::unique(headingSizes.begin(), headingSizes.end()), headingSizes.end());
  auto levelOf = [&](double size) {
    const auto at = std::find(headingSizes.begin(), headingSizes.end(), roundedSize(size)) - headingSizes.begin();
    return static_cast<int>(std::min<std::ptrdiff_t>(at + 1, 6));
  };

  chunking::StructureBuilder builder;
  std::string paragraph;
  std::int64_t paragraphPage = 0;
  auto flush = [&] {
    builder.block(paragraph, paragraphPage);
    paragraph.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (isHeading(l, body)) {
      flush();
      // A heading that wraps continues on the next line in the same font.
      std::string text = l.text;
      while (i + 1 < lines.size() && !lines[i + 1].paragraphStart && lines[i + 1].page == l.page &&
             roundedSize(lines[i + 1].fontSize) == roundedSize(l.fontSize)) {
        text += ' ' + lines[++i].text;
      }
      builder.heading(levelOf(l.fontSize), text);
      continue;
    }
    if (l.paragraphStart) flush();
    if (paragraph.empty()) paragraphPage = l.page;
    if (!paragraph.empty()) paragraph += '\n';
    paragraph += l.text;
  }
  flush();

  std::string title(trimSpace(utf8Of(doc->get_title())));
  if (title.empty()) title = builder.firstHeading();
  return chunking::StructuredText{std::move(title), pages, builder.take()};
}

}  // namespace kv::files
