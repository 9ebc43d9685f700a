#pragma once
// PDF files written byte by byte for the tests and benchmarks: pages of text lines in the
// standard Helvetica font, at chosen sizes and heights, with a correct cross-reference table.
// Each object can be replaced or added to, so that broken and hostile files start from a good one.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kv::test {

struct PdfLine {
  double size = 11;  // font size in points
  double y = 700;    // baseline, from the page's bottom (a page is 612 x 792 points)
  std::string text;  // Latin-1 text
};

class PdfWriter {
 public:
  // Objects 1 (catalog), 2 (page tree), 3 (font) and 4 (Info) are written by bytes(); pages take
  // 5 onwards, two objects each (the page and its content stream).
  void page(const std::vector<PdfLine>& lines, const std::string& resources = "") {
    std::string content;
    for (const auto& l : lines) {
      content += "BT /F1 " + number(l.size) + " Tf 72 " + number(l.y) + " Td (" + escaped(l.text) + ") Tj ET\n";
    }
    rawPage(content, resources);
  }
  // A page with a content stream as given.
  void rawPage(const std::string& content, const std::string& resources = "") {
    const int pageObject = 5 + 2 * static_cast<int>(pages_.size());
    pages_.push_back(pageObject);
    objects_[pageObject] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> " +
                           resources + " >> /Contents " + std::to_string(pageObject + 1) + " 0 R >>";
    objects_[pageObject + 1] = stream(content);
  }
  void title(const std::string& t) { title_ = t; }
  // Sets any object's body (the text between "N 0 obj" and "endobj").
  void object(int number, std::string body) { objects_[number] = std::move(body); }
  // More entries of the trailer dictionary (an /Encrypt, an /ID).
  void trailerExtra(std::string extra) { trailerExtra_ = std::move(extra); }
  int nextObject() const { return objects_.empty() ? 5 : std::max(5, objects_.rbegin()->first + 1); }

  static std::string stream(const std::string& data, const std::string& dict = "") {
    return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data + "\nendstream";
  }

  std::string bytes() const {
    std::map<int, std::string> all = objects_;
    all.try_emplace(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p : pages_) kids += std::to_string(p) + " 0 R ";
    all.try_emplace(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
    all.try_emplace(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    all.try_emplace(4, "<< /Title (" + escaped(title_) + ") /Producer (tests) >>");
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    const int size = all.rbegin()->first + 1;
    std::vector<std::size_t> offsets(static_cast<std::size_t>(size), 0);
    for (const auto& [n, body] : all) {
      offsets[static_cast<std::size_t>(n)] = out.size();
      out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int n = 1; n < size; ++n) {
      char entry[32];
      const auto at = offsets[static_cast<std::size_t>(n)];
      std::snprintf(entry, sizeof entry, "%010zu %05d %c \n", at, at ? 0 : 65535, at ? 'n' : 'f');
      out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Info 4 0 R " + trailerExtra_ + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  static std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
  }
  static std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  std::map<int, std::string> objects_;
  std::vector<int> pages_;
  std::string title_;
  std::string trailerExtra_;
};

}  // namespace kv::test
