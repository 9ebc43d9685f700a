// HTML text by gumbo, an HTML5 parser: the tree it builds is the one a browser would, whatever
// the markup. The walk is iterative (hostile nesting cannot exhaust the stack) and collects what
// a reader sees: white space collapsed as rendering does, block elements as paragraph breaks,
// headings as structure, pre as code blocks.
#include <gumbo.h>

#include <array>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "files/extract.hpp"

namespace kv::files {
namespace {

bool hidden(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_NOSCRIPT ||
         tag == GUMBO_TAG_HEAD;
}

int headingLevel(GumboTag tag) {
  constexpr std::array<GumboTag, 6> kLevels{GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
                                            GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6};
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (kLevels[i] == tag) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Elements that a browser lays out as blocks of their own (and br, a line's end).
bool breaksParagraph(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FORM: case GUMBO_TAG_HR:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

// Appends text with runs of white space as one space, as rendering collapses them.
void appendCollapsed(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (isAsciiSpace(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else {
      out += c;
    }
  }
}

bool isText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Calls visit on each text node and element under root that a reader sees, in document order.
template <typename Visit>
void forEachShown(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (isText(n)) {
      visit(n);
    } else if (n->type == GUMBO_NODE_ELEMENT && !hidden(n->v.element.tag)) {
      visit(n);
      const GumboVector& children = n->v.element.children;
      for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
}

std::string textOf(const GumboNode* root) {
  std::string out;
  forEachShown(root, [&out](const GumboNode* n) {
    if (isText(n)) appendCollapsed(out, n->v.text.text);
  });
  return out;
}

// The text of a pre as written: its white space is content.
std::string rawText(const GumboNode* root) {
  std::string out;
  forEachShown(root, [&out](const GumboNode* n) {
    if (isText(n)) {
      out += n->v.text.text;
    } else if (n->v.element.tag == GUMBO_TAG_BR) {
      out += '\n';
    }
  });
  return out;
}

const GumboNode* findTitle(const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) continue;
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_TITLE) return n;
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) continue;
    const GumboVector& children = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return nullptr;
}

class Walk {
 public:
  void run(const GumboNode* root) {
    // A node is pushed twice: to enter it (its children follow) and, for elements, to leave it.
    struct Step {
      const GumboNode* node;
      bool leaving;
    };
    std::vector<Step> stack{{root, false}};
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      const GumboNode* n = step.node;
      if (isText(n)) {
        appendCollapsed(paragraph_, n->v.text.text);
        continue;
      }
      if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboTag tag = n->v.element.tag;
      if (n->type == GUMBO_NODE_TEMPLATE || hidden(tag)) continue;
      if (step.leaving) {
        if (breaksParagraph(tag)) flush();
        continue;
      }
      if (const int level = headingLevel(tag); level > 0) {
        flush();
        builder_.heading(level, textOf(n));
        continue;
      }
      if (tag == GUMBO_TAG_PRE) {
        flush();
        builder_.block(rawText(n), 0, true);
        continue;
      }
      if (tag == GUMBO_TAG_BR) {
        paragraph_ += '\n';
        continue;
      }
      if (breaksParagraph(tag)) flush();
      if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) appendCollapsed(paragraph_, " ");
      stack.push_back({n, true});
      const GumboVector& children = n->v.element.children;
      for (unsigned i = children.length; i > 0; --i) stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
    }
    flush();
  }

  chunking::StructureBuilder& builder() { return builder_; }

 private:
  void flush() {
    builder_.block(paragraph_);
    paragraph_.clear();
  }

  chunking::StructureBuilder builder_;
  std::string paragraph_;
};

}  // namespace

chunking::StructuredText extractHtml(std::string_view utf8) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.data(), utf8.size());
  Walk walk;
  walk.run(output->root);
  std::string title;
  if (const GumboNode* t = findTitle(output->document)) title = std::string(trimSpace(textOf(t)));
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  if (title.empty()) title = walk.builder().firstHeading();
  return chunking::StructuredText{std::move(title), 0, walk.builder().take()};
}

}  // namespace kv::files
