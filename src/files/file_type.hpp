#pragma once
// Which format a file is in: the type its sender declares, checked against the content's own
// signature, so that a parser only ever sees what it was built for. Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::files {

enum class Format { pdf, html, markdown, text };

// "pdf", "html", "markdown", "text": the name the extraction child is told.
std::string_view formatName(Format format);
// The format of a name given by formatName; none for any other text.
std::optional<Format> formatNamed(std::string_view name);

// A Content-Type value: the media type lower-cased without parameters, and the charset parameter
// (lower-cased, unquoted) or empty.
struct DeclaredType {
  std::string mediaType;
  std::string charset;
};
DeclaredType parseContentType(std::string_view value);

// The canonical media type of a format, as chunk metadata names it.
std::string_view mediaTypeOf(Format format);

// The format of a file: its declared media type, or, when that is absent or
// application/octet-stream, the extension of its file name (.pdf, .html, .htm, .md, .markdown,
// .txt). Then the content must carry the format's signature: "%PDF-" within the first 1024 bytes
// for PDF and only for PDF; for HTML a '<' as the first character after white space. Fails with
// ErrorKind::invalid and the message the client reads (415): "unsupported file type %s" or
// "file content does not match its declared type %s".
Result<Format> detectFormat(const DeclaredType& declared, std::string_view filename, std::string_view content);

// The text of a file of a text format as UTF-8: with no charset or a UTF-8 one it must be valid
// UTF-8 (a byte order mark is dropped); another charset is converted by iconv. Fails with
// ErrorKind::invalid (415): "file is not valid UTF-8; declare its charset" or "charset %s is not
// supported" or "file is not valid %s".
Result<std::string> textAsUtf8(std::string_view content, std::string_view charset);

}  // namespace kv::files
