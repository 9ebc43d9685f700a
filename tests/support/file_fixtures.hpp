#pragma once
// One small file per format, with the structure that extraction must keep: the tests that use
// them state what each must give.
#include <string>

#include "pdf_writer.hpp"

namespace kv::test {

// Two pages, a 20-point heading on each and a 14-point subheading on the second; the first
// page's text in two paragraphs.
inline std::string twoPagePdf() {
  PdfWriter w;
  w.title("Manual");
  w.page({{20, 700, "Install"}, {11, 670, "Run the installer first."}, {11, 656, "It takes a minute."}, {11, 620, "Then restart."}});
  w.page({{20, 700, "Use"}, {14, 670, "Search"}, {11, 650, "Type a query."}});
  return w.bytes();
}

// Scripts in the head and the body, a style, a template, nested headings that close again, a
// pre with its indentation.
inline const std::string kHtmlPage = R"(<!DOCTYPE html>
<html><head><title>Guide</title><script>var leak = "script text";</script><style>p { color: red }</style></head>
<body>
<h1>Install</h1>
<p>Download   the <b>package</b>.</p>
<script>document.write("body script")</script>
<h2>On Debian</h2>
<p>Use apt.</p>
<pre>  apt-get install korvane
  korvane --version</pre>
<template><p>template text</p></template>
<h3>Offline</h3>
<div>Copy the file.</div>
<h2>On Windows</h2>
<p>Not supported.</p>
</body></html>
)";

// Headings in both styles, a fenced code block, raw HTML.
inline const std::string kMarkdownNotes = R"(# Notes

Intro line one
line two.

## Build

Run this:

```sh
cmake -B build
ninja -C build
```

<script>alert("raw html")</script>

Setext heading
--------------

Last words.
)";

}  // namespace kv::test
