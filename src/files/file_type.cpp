/*
 * Settles which format a file has and brings its text to UTF-8. parseContentType() splits a
 * declared type into lower-cased parts, detectFormat() picks a format from them or from the file
 * name and checks it against the content, and textAsUtf8() validates or converts the bytes. The
 * lookups compare exactly, so a media type or charset must be lower-cased before it is passed on.
 * No state is shared between calls.
 */
#include "files/file_type.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kv::files {
namespace {

// Order matters where a format has several types: mediaTypeOf() gives the first, so html is
// "text/html".
constexpr std::array<std::pair<std::string_view, Format>, 6> kMediaTypes{{
    {"application/pdf", Format::pdf},
    {"text/html", Format::html},
    {"application/xhtml+xml", Format::html},
    {"text/markdown", Format::markdown},
    {"text/x-markdown", Format::markdown},
    {"text/plain", Format::text},
}};

constexpr std::array<std::pair<std::string_view, Format>, 6> kExtensions{{
    {".pdf", Format::pdf},
    {".html", Format::html},
    {".htm", Format::html},
    {".md", Format::markdown},
    {".markdown", Format::markdown},
    {".txt", Format::text},
}};

// Changes ASCII letters only ('P', 80, becomes 'p', 112) and leaves the bytes of other characters
// alone, whatever the locale.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<Format> byExtension(std::string_view filename) {
  const std::string name = lowered(filename);
  for (const auto& [ext, format] : kExtensions) {
    // The name must be longer than the extension, so a file called just ".pdf" has no format.
    if (name.size() > ext.size() && name.ends_with(ext)) return format;
  }
  return std::nullopt;
}

// The signature may follow other bytes but must lie whole within the first 1024, so it can start
// at offset 1019 at the latest.
bool hasPdfSignature(std::string_view content) {
  return content.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

// Skips a byte order mark and white space, then wants "<"; empty or blank content is not markup.
bool looksLikeMarkup(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  const auto first = content.find_first_not_of(" \t\r\n\f");
  return first != std::string_view::npos && content[first] == '<';
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    // decodeUtf8 gives U+FFFD for bad bytes, but a text may also hold that character itself; only
    // the latter has the bytes EF BF BD at this position.
    if (decodeUtf8(s, i) == kReplacementChar && s.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

Result<std::string> convert(std::string_view content, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return fail("charset " + charset + " is not supported", ErrorKind::invalid);
  // A first guess, 216 bytes for an input of 100; the loop doubles it when it proves too small.
  std::string out(content.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(content.data());
  std::size_t inLeft = content.size();
  std::size_t written = 0;
  bool ok = true;
  while (inLeft > 0) {
    // Worked out afresh in each turn, because the resize below can move the buffer.
    char* dst = out.data() + written;
    std::size_t outLeft = out.size() - written;
    const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    written = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    // E2BIG means only that the output is full: in and inLeft already stand past the converted
    // part, so the next turn goes on from there. Other errors mean input that is malformed or cut
    // off in this charset.
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  if (!ok) return fail("file is not valid " + charset, ErrorKind::invalid);
  out.resize(written);
  return out;
}

}  // namespace

std::string_view formatName(Format format) {
  switch (format) {
    case Format::pdf: return "pdf";
    case Format::html: return "html";
    case Format::markdown: return "markdown";
    case Format::text: return "text";
  }
  return "text";
}

// The inverse of formatName(), by exact match; the extraction child reads its format argument with
// it.
std::optional<Format> formatNamed(std::string_view name) {
  for (const Format f : {Format::pdf, Format::html, Format::markdown, Format::text}) {
    if (formatName(f) == name) return f;
  }
  return std::nullopt;
}

std::string_view mediaTypeOf(Format format) {
  for (const auto& [type, f] : kMediaTypes) {
    if (f == format) return type;
  }
  return "text/plain";
}

// For example, 'Text/HTML; Charset="ISO-8859-1"' gives the media type "text/html" and the charset
// "iso-8859-1". Parameters other than charset are passed over, and of several charsets the last
// one stays.
DeclaredType parseContentType(std::string_view value) {
  DeclaredType out;
  const auto semicolon = value.find(';');
  out.mediaType = lowered(trimHttpSpace(value.substr(0, semicolon)));
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view param = trimHttpSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || lowered(trimHttpSpace(param.substr(0, eq))) != "charset") continue;
    std::string_view v = trimHttpSpace(param.substr(eq + 1));
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out.charset = lowered(v);
  }
  return out;
}

Result<Format> detectFormat(const DeclaredType& declared, std::string_view filename, std::string_view content) {
  std::optional<Format> format;
  // "application/octet-stream" says nothing about the format, so it counts as no declaration and
  // the file name decides. With any other type the name is not consulted.
  const bool undeclared = declared.mediaType.empty() || declared.mediaType == "application/octet-stream";
  if (undeclared) {
    format = byExtension(filename);
  } else {
    for (const auto& [type, f] : kMediaTypes) {
      if (type == declared.mediaType) format = f;
    }
  }
  const std::string named = undeclared ? (filename.empty() ? std::string("application/octet-stream") : std::string(filename))
                                       : declared.mediaType;
  if (!format) return fail("unsupported file type " + named, ErrorKind::invalid);
  const bool pdf = hasPdfSignature(content);
  // A pdf must carry the signature and every other format must lack it; html must also begin like
  // markup. So a PDF declared as "text/plain" is refused.
  const bool matches = *format == Format::pdf ? pdf : !pdf && (*format != Format::html || looksLikeMarkup(content));
  if (!matches) return fail("file content does not match its declared type " + std::string(mediaTypeOf(*format)), ErrorKind::invalid);
  return *format;
}

Result<std::string> textAsUtf8(std::string_view content, std::string_view charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    // The mark is dropped so that it does not become part of the text.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    if (!validUtf8(content)) return fail("file is not valid UTF-8; declare its charset", ErrorKind::invalid);
    return std::string(content);
  }
  return convert(content, std::string(charset));
}

}  // namespace kv::files
