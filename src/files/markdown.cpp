// Markdown text by cmark, the CommonMark reference parser. Its iterator walks the tree without
// recursion; paragraphs, list items and quotes become blocks, code blocks stay as written, and
// raw HTML is left out (it is markup, not text; a script in it would be read otherwise).
#include <cmark.h>

#include <memory>

#include "files/extract.hpp"

namespace kv::files {
namespace {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

std::string_view literal(cmark_node* n) {
  const char* text = cmark_node_get_literal(n);
  return text ? std::string_view(text) : std::string_view();
}

}  // namespace

chunking::StructuredText extractMarkdown(std::string_view utf8) {
  std::unique_ptr<cmark_node, NodeFree> root(cmark_parse_document(utf8.data(), utf8.size(), CMARK_OPT_DEFAULT));
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root.get()));
  chunking::StructureBuilder builder;
  std::string text;     // the paragraph or heading being read
  int headingLevel = 0; // while inside a heading
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(iter.get());
    const bool enter = ev == CMARK_EVENT_ENTER;
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_HEADING:
        if (enter) {
          builder.block(text);
          text.clear();
          headingLevel = cmark_node_get_heading_level(n);
        } else {
          builder.heading(headingLevel, text);
          text.clear();
          headingLevel = 0;
        }
        break;
      case CMARK_NODE_PARAGRAPH:
        if (!enter && headingLevel == 0) {
          builder.block(text);
          text.clear();
        }
        break;
      case CMARK_NODE_CODE_BLOCK:
        builder.block(text);
        text.clear();
        builder.block(literal(n), 0, true);
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        text += literal(n);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        text += headingLevel ? ' ' : '\n';
        break;
      default:
        break;
    }
  }
  std::string title = builder.firstHeading();
  return chunking::StructuredText{std::move(title), 0, builder.take()};
}

}  // namespace kv::files
