/*
 * Builds documents as plain strings. `minimal_pdf` writes the page's drawing commands and five
 * objects, then `pdf_from_objects` numbers these and derives the byte offsets from the text as it
 * grows. Callers' text is inserted unescaped, so an unbalanced parenthesis or a backslash in a
 * line changes the PDF string around it.
 */
#include "core/testing/documents.hpp"

#include <cstdio>

namespace tarsk::core::testing {

std::string minimal_pdf(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
  for (const auto& line : lines) content += "(" + line + ") Tj T*\n";
  content += "ET\n";
  // References such as `4 0 R` rely on position in this list: the fourth entry becomes object 4.
  return pdf_from_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

std::string pdf_from_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the first offset is 9, the length of the header
    // line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, because readers find entry n by multiplication; offset
    // 9 gives `0000000009 00000 n `, then the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string document_xml(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
             "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
             "main\"><w:body>") +
         std::string(body) + "</w:body></w:document>";
}

}  // namespace tarsk::core::testing
