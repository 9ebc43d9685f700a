#pragma once
// Text with structure from the bytes of a file, by format. These run the parsers in the calling
// process: the service calls them only inside the extraction child (isolated_extraction.hpp),
// where a hostile file can cost no more than that child. Each call is independent of any other.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "chunking/structured_text.hpp"
#include "files/file_type.hpp"

namespace kv::files {

// PDF by poppler: each page's text in reading order, lines in a font clearly larger than the
// body's as headings (larger fonts are higher levels), the document's Title entry or else its
// first heading as the title. Refused (ErrorKind::invalid, the message the client reads): a file
// poppler cannot open, one that needs a password, one of more than maxPages pages, one with no
// text on any page.
Result<chunking::StructuredText> extractPdf(std::string_view bytes, std::int64_t maxPages);

// HTML by gumbo (an HTML5 parser): the visible text (nothing of script, style, template,
// noscript or head), h1-h6 as headings, pre as code blocks, <title> or else the first heading as
// the title. Any input gives a result.
chunking::StructuredText extractHtml(std::string_view utf8);

// Markdown by cmark (CommonMark): ATX and setext headings, code blocks kept as they are, raw HTML
// left out, the first heading as the title.
chunking::StructuredText extractMarkdown(std::string_view utf8);

// Plain text: one block, no headings, no title.
chunking::StructuredText extractPlainText(std::string_view utf8);

// The extractor of the format; text formats take UTF-8 (textAsUtf8). A file that yields no text
// at all is refused: "file has no text".
Result<chunking::StructuredText> extract(Format format, std::string_view bytes, std::int64_t maxPages);

}  // namespace kv::files
