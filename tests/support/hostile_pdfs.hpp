#pragma once
// Broken and hostile PDF files, each made from a good one by the fault it is named after.
#include <string>
#include <vector>

#include "pdf_writer.hpp"

namespace kv::test {

struct NamedPdf {
  std::string name;
  std::string bytes;
};

inline PdfWriter onePageOfText() {
  PdfWriter w;
  w.page({{20, 700, "Heading"}, {11, 670, "Some text on the page."}});
  return w;
}

inline std::vector<NamedPdf> hostilePdfs() {
  std::vector<NamedPdf> out;
  const std::string good = onePageOfText().bytes();
  out.push_back({"truncated in the middle", good.substr(0, good.size() / 2)});
  out.push_back({"only the header", "%PDF-1.7\n"});
  {
    // The page tree holds itself; a page's parent is itself.
    PdfWriter w = onePageOfText();
    w.object(2, "<< /Type /Pages /Kids [2 0 R 5 0 R] /Count 2 >>");
    w.object(5, "<< /Type /Page /Parent 5 0 R /Kids [2 0 R] /MediaBox [0 0 612 792] /Contents 6 0 R >>");
    out.push_back({"looping object references", w.bytes()});
  }
  {
    // A stream's length is a reference to a reference to the first.
    PdfWriter w = onePageOfText();
    const int a = w.nextObject(), b = a + 1;
    w.object(a, std::to_string(b) + " 0 R");
    w.object(b, std::to_string(a) + " 0 R");
    w.object(6, "<< /Length " + std::to_string(a) + " 0 R >>\nstream\nBT /F1 11 Tf 72 700 Td (x) Tj ET\nendstream");
    out.push_back({"a length that refers in a circle", w.bytes()});
  }
  {
    PdfWriter w = onePageOfText();
    w.object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Annots " +
                    std::string(200000, '[') + std::string(200000, ']') + " >>");
    out.push_back({"arrays nested 200000 deep", w.bytes()});
  }
  {
    PdfWriter w = onePageOfText();
    w.object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /X " + std::string(100000, '<') + " >>");
    out.push_back({"dictionaries opened 100000 deep", w.bytes()});
  }
  {
    // Declares a 10^5 x 10^5 RGB image (30 GB decoded) and draws it beside the text.
    PdfWriter w;
    const int image = 7;
    w.page({{11, 700, "Text beside a huge image."}}, "/XObject << /Im1 7 0 R >>");
    w.object(6, PdfWriter::stream("BT /F1 11 Tf 72 700 Td (Text beside a huge image.) Tj ET\nq 500 0 0 500 0 0 cm /Im1 Do Q\n"));
    w.object(image, PdfWriter::stream(std::string(1000, '\xff'),
                                      "/Type /XObject /Subtype /Image /Width 100000 /Height 100000 /ColorSpace /DeviceRGB "
                                      "/BitsPerComponent 8"));
    out.push_back({"a huge image", w.bytes()});
  }
  {
    std::string bytes = good;
    const auto at = bytes.find("xref\n");
    // Every offset of the table points somewhere else.
    for (auto p = bytes.find(" 00000 n", at); p != std::string::npos; p = bytes.find(" 00000 n", p + 1)) bytes[p - 1] = '7';
    bytes.replace(bytes.rfind("startxref\n") + 10, 1, "9");
    out.push_back({"bad xref offsets", bytes});
  }
  {
    std::string bytes = good;
    bytes.replace(bytes.find("xref\n"), 4, "xrex");
    bytes.replace(bytes.rfind("startxref\n") + 10, std::string::npos, "999999999\n%%EOF\n");
    out.push_back({"no xref table where startxref points", bytes});
  }
  return out;
}

// A PDF that needs a password: an /Encrypt dictionary whose /U entry no empty password opens.
inline std::string encryptedPdf() {
  PdfWriter w = onePageOfText();
  const int encrypt = w.nextObject();
  w.object(encrypt, "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + std::string(64, 'a') + "> /U <" +
                        std::string(64, 'b') + "> >>");
  w.trailerExtra("/Encrypt " + std::to_string(encrypt) + " 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]");
  return w.bytes();
}

// A page that only draws an image: a scan without a text layer.
inline std::string imageOnlyPdf() {
  PdfWriter w;
  w.rawPage("q 612 0 0 792 0 0 cm /Im1 Do Q\n", "/XObject << /Im1 7 0 R >>");
  w.object(7, PdfWriter::stream(std::string(4 * 4 * 3, '\x80'),
                                "/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB /BitsPerComponent 8"));
  return w.bytes();
}

}  // namespace kv::test
