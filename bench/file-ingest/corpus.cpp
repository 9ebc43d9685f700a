// Writes the files of bench/file-ingest/run into a directory: a PDF of N pages (argument 2,
// default 300) with a heading on each page and a subheading every 15 lines, and an HTML page and
// a Markdown file of 4 MB each with sections, lists and code, all of generated prose.
#include <fstream>
#include <string>
#include <vector>

#include "pdf_writer.hpp"
#include "prose.hpp"

namespace {

// The prose as lines of at most 80 characters.
std::vector<std::string> lines(std::size_t bytes) {
  const std::string text = kv::bench::makeText(kv::bench::Prose::kOneParagraph, bytes);
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t space = text.find(' ', i);
    const std::string word = text.substr(i, space == std::string::npos ? std::string::npos : space - i);
    if (line.size() + word.size() + 1 > 80) out.push_back(std::move(line)), line.clear();
    line += (line.empty() ? "" : " ") + word;
    if (space == std::string::npos) break;
    i = space + 1;
  }
  out.push_back(line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int pages = argc > 2 ? std::stoi(argv[2]) : 300;
  const auto prose = lines(8 << 20);
  std::size_t next = 0;
  auto take = [&] { return prose[next++ % prose.size()]; };

  kv::test::PdfWriter pdf;
  pdf.title("Benchmark manual");
  for (int p = 1; p <= pages; ++p) {
    std::vector<kv::test::PdfLine> page{{18, 740, "Chapter " + std::to_string(p)}};
    double y = 716;
    for (int l = 0; l < 45; ++l, y -= 14) {
      if (l % 15 == 0) page.push_back({13, y -= 6, "Section " + std::to_string(p) + "." + std::to_string(l / 15 + 1)}), y -= 16;
      page.push_back({10, y, take()});
    }
    pdf.page(page);
  }
  std::ofstream(dir + "/manual.pdf", std::ios::binary) << pdf.bytes();

  std::string html = "<!DOCTYPE html><html><head><title>Benchmark page</title><script>var x = 1;</script>"
                     "<style>p { margin: 0 }</style></head><body><nav><ul><li>Home</li><li>Docs</li></ul></nav>\n";
  std::string md = "# Benchmark notes\n\n";
  for (int s = 1; html.size() < (4u << 20); ++s) {
    html += "<h2>Section " + std::to_string(s) + "</h2>\n";
    md += "## Section " + std::to_string(s) + "\n\n";
    for (int sub = 1; sub <= 3; ++sub) {
      html += "<h3>Part " + std::to_string(sub) + "</h3>\n";
      md += "### Part " + std::to_string(sub) + "\n\n";
      for (int para = 0; para < 4; ++para) {
        std::string p = take() + " " + take() + " " + take();
        html += "<p>" + p + " <a href=\"#x\">link</a> <b>bold</b></p>\n";
        md += p + " [link](#x) **bold**\n\n";
      }
      html += "<pre>make build\nmake test</pre><script>track(" + std::to_string(s) + ")</script>\n";
      md += "```\nmake build\nmake test\n```\n\n- " + take() + "\n- " + take() + "\n\n";
    }
  }
  html += "</body></html>\n";
  std::ofstream(dir + "/page.html", std::ios::binary) << html;
  std::ofstream(dir + "/notes.md", std::ios::binary) << md;
}
