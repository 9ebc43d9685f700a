/*
 * Hands a file's bytes to the extractor of its format and refuses a result without blocks.
 */
#include "files/extract.hpp"

namespace kv::files {

chunking::StructuredText extractPlainText(std::string_view utf8) {
  chunking::StructureBuilder builder;
  builder.block(utf8);
  return chunking::StructuredText{{}, 0, builder.take()};
}

Result<chunking::StructuredText> extract(Format format, std::string_view bytes, std::int64_t maxPages) {
  Result<chunking::StructuredText> out;
  switch (format) {
    case Format::pdf: out = extractPdf(bytes, maxPages); break;
    case Format::html: out = extractHtml(bytes); break;
    case Format::markdown: out = extractMarkdown(bytes); break;
    case Format::text: out = extractPlainText(bytes); break;
  }
  // An extractor's own refusal keeps its message; only a success with no blocks is turned into
  // this one.
  if (out && out->blocks.empty()) return fail("file has no text", ErrorKind::invalid);
  return out;
}

}  // namespace kv::files
