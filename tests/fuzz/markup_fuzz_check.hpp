#pragma once
// What every extraction of markup must give, whatever the input: blocks that are not blank and
// hold no NUL (the database could not store them), each under a path of non-blank headings.
#include <cstdio>
#include <cstdlib>

#include "base/unicode.hpp"
#include "chunking/structured_text.hpp"

inline void checkStructuredText(const kv::chunking::StructuredText& text) {
  for (const auto& block : text.blocks) {
    bool ok = !kv::isBlank(block.text) && !kv::holdsNul(block.text);
    for (const auto& heading : block.headingPath) ok = ok && !kv::isBlank(heading) && !kv::holdsNul(heading);
    if (!ok) {
      std::fprintf(stderr, "bad block: %s\n", block.text.c_str());
      std::abort();
    }
  }
}
