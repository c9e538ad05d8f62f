#pragma once

// Small valid PDF documents written as text, with a correct cross-reference
// table, for the PDF rendering tests and the decoding benchmark.

#include <cstdio>
#include <string>
#include <vector>

namespace velto::testing {

struct PdfPage {
  std::string mediaBox = "0 0 100 50";
  std::string cropBox;  // empty: none
  int rotate = 0;
  std::string content = "1 0 0 rg 0 0 50 50 re f";  // the left half red
};

// The document of `pages`; a non-empty `encrypt` becomes its encryption dictionary.
inline std::string makePdf(const std::vector<PdfPage>& pages, const std::string& encrypt = {}) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t firstPage = 3;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(firstPage + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& p = pages[i];
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [" + p.mediaBox + "]";
    if (!p.cropBox.empty()) page += " /CropBox [" + p.cropBox + "]";
    if (p.rotate != 0) page += " /Rotate " + std::to_string(p.rotate);
    page += " /Contents " + std::to_string(firstPage + 2 * i + 1) + " 0 R /Resources << >> >>";
    objects.push_back(page);
    objects.push_back("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" + p.content + "\nendstream");
  }
  if (!encrypt.empty()) objects.push_back(encrypt);
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof(line), "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  if (!encrypt.empty()) {
    out += " /Encrypt " + std::to_string(objects.size()) +
           " 0 R /ID [<0123456789abcdef0123456789abcdef> "
           "<0123456789abcdef0123456789abcdef>]";
  }
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace velto::testing
