#include "core/retrieval/document_parser.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "core/testing/archive_files.hpp"
#include "core/testing/documents.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core {
namespace {

TEST(ParseKnowledgeDocument, ReadsTextByTypeAndFallsBack) {
  tarsk::testing::TempDir dir;
  const std::string markdown = "# Title\n\n<b>kept</b> as written\n";
  // A UTF-8 byte-order mark is dropped; UTF-16 in either order is read as
  // its mark says ("é" and "𝄞", a pair of surrogates).
  std::ofstream(dir / "notes.md", std::ios::binary) << "\xEF\xBB\xBF" << markdown;
  std::ofstream(dir / "latin1.txt", std::ios::binary) << "caf\xE9";
  std::ofstream(dir / "le.txt", std::ios::binary) << std::string(
      "\xFF\xFE"
      "a\0\xE9\0\n\0\x34\xD8\x1E\xDD",
      12);
  std::ofstream(dir / "be.txt", std::ios::binary) << std::string(
      "\xFE\xFF"
      "\0a\0\xE9\0\n\xD8\x34\xDD\x1E",
      12);
  std::ofstream(dir / "lone.txt", std::ios::binary) << std::string(
      "\xFF\xFE"
      "\x34\xD8",
      4);

  const struct {
    std::string file;
    std::string mime;
    std::string result;  // the text, or the error's display text
  } cases[] = {
      {"notes.md", "text/markdown", markdown},
      {"notes.md", "text/x-markdown", markdown},
      {"le.txt", "text/plain", "a\xC3\xA9\n\xF0\x9D\x84\x9E"},
      {"be.txt", "text/csv", "a\xC3\xA9\n\xF0\x9D\x84\x9E"},
      {"lone.txt", "text/plain",
       "Provider error: Failed to read file: stream did not contain valid UTF-16"},
      {"latin1.txt", "text/plain",
       "Provider error: Failed to read file: stream did not contain valid UTF-8"},
      {"latin1.txt", "application/pdf; charset=x",
       "Provider error: Unsupported MIME type 'application/pdf; charset=x', fallback read "
       "failed: stream did not contain valid UTF-8"},
      {"missing.txt", "text/plain",
       "Provider error: Failed to read file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto text = parse_knowledge_document(dir / c.file, c.mime);
    EXPECT_EQ(text ? *text : text.error().display(), c.result) << c.file << " " << c.mime;
  }
}

constexpr std::string_view kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

std::string parsed(const std::filesystem::path& file, std::string_view mime) {
  auto text = parse_knowledge_document(file, mime);
  return text ? *text : text.error().display();
}

TEST(ParseKnowledgeDocument, ExtractsPdfText) {
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir / "two.pdf", testing::minimal_pdf({"Hello PDF", "second line"}));
  tarsk::testing::write_file(dir / "broken.pdf", "%PDF-1.4\nnot really\n");
  const std::string text = parsed(dir / "two.pdf", "application/pdf");
  EXPECT_NE(text.find("Hello PDF"), std::string::npos) << text;
  EXPECT_NE(text.find("second line"), std::string::npos) << text;
  EXPECT_EQ(parsed(dir / "broken.pdf", "application/pdf"),
            "Provider error: Failed to extract PDF text: the file is not a readable PDF");
  EXPECT_EQ(parsed(dir / "none.pdf", "application/pdf"),
            "Provider error: Failed to read PDF file: No such file or directory (os error 2)");
}

// A source that is not a regular file is refused before it is opened (a
// FIFO would block the reader for good, a device would never end), and a
// text past the bound is refused without being read whole.
TEST(ParseKnowledgeDocument, RefusesIrregularSourcesAndTextPastTheBound) {
  tarsk::testing::TempDir dir;
  const auto fifo = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.md");
  { std::ofstream big(dir / "big.txt", std::ios::binary); }
  std::filesystem::resize_file(dir / "big.txt", kMaxDocumentTextBytes + 1);
  const struct {
    std::string file;
    std::string_view mime;
    std::string error;
  } cases[] = {
      {"pipe.txt", "text/plain", "Failed to read file: not a regular file"},
      {"pipe.txt", "application/pdf", "Failed to read PDF file: not a regular file"},
      {"pipe.txt", "application/msword", "Failed to open Word document: not a regular file"},
      {"pipe.txt", kDocx, "Failed to open DOCX file: not a regular file"},
      {"pipe.txt", "image/png",
       "Unsupported MIME type 'image/png', fallback read failed: not a regular file"},
      {"zero.md", "text/markdown", "Failed to read file: not a regular file"},
      {"big.txt", "text/plain", "Failed to read file: the text is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(dir / c.file, c.mime), "Provider error: " + c.error)
        << c.file << " " << c.mime;
  }
}

// A PDF without text ends in an error rather than an empty text: one whose
// page has nothing to show, one whose page tree leads back to itself.
TEST(ParseKnowledgeDocument, APdfWithoutTextIsAnError) {
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir / "blank.pdf", testing::minimal_pdf({}));
  tarsk::testing::write_file(dir / "loop.pdf",
                             "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                             "2 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 >> endobj\n"
                             "trailer << /Root 1 0 R >>\n%%EOF\n");
  for (const char* name : {"blank.pdf", "loop.pdf"}) {
    const std::string text = parsed(dir / name, "application/pdf");
    EXPECT_TRUE(text == "Provider error: Failed to extract PDF text: the PDF has no text" ||
                text ==
                    "Provider error: Failed to extract PDF text: the file is not a readable PDF")
        << name << ": " << text;
  }
  EXPECT_EQ(parsed(dir / "blank.pdf", "application/pdf"),
            "Provider error: Failed to extract PDF text: the PDF has no text");

  // A stop asked for ends the reading at its next check.
  tarsk::testing::write_file(dir / "two.pdf", testing::minimal_pdf({"Hello PDF"}));
  tarsk::testing::write_file(dir / "notes.txt", "text");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(parse_knowledge_document(dir / "two.pdf", "application/pdf", stop.get_token())
                .error()
                .display(),
            "Provider error: Failed to read PDF file: stopped");
  EXPECT_EQ(
      parse_knowledge_document(dir / "notes.txt", "text/plain", stop.get_token()).error().display(),
      "Provider error: Failed to read file: stopped");
}

TEST(ParseKnowledgeDocument, ScansDocxByParagraphAndRunMarkers) {
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>",
       "Hello\nWorld"},
      // Paragraph properties and a section's page size match "<w:p" too.
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:pPr/><w:r><w:t>World</w:t></w:r></w:p>"
       "<w:sectPr><w:pgSz w:w=\"1\"/></w:sectPr>",
       "Hello\n\nWorld\n"},
      // Everything between the start tag and "</w:t>" is kept, entities too.
      {"<w:p><w:r><w:t xml:space=\"preserve\"> a &amp; b </w:t></w:r></w:p>", " a &amp; b "},
      // A tab element has no "</w:t>" after its ">"; nothing before any text.
      {"<w:p><w:r><w:tab/><w:t>x</w:t></w:r></w:p>", "x"},
  };
  tarsk::testing::TempDir dir;
  for (const auto& c : cases) {
    testing::write_zip(dir / "a.docx", {{"[Content_Types].xml", "<Types/>"},
                                        {"word/document.xml", testing::document_xml(c.body)}});
    EXPECT_EQ(parsed(dir / "a.docx", kDocx), c.text) << c.body;
  }
}

TEST(ParseKnowledgeDocument, DocxFailuresNameTheirStep) {
  tarsk::testing::TempDir dir;
  testing::write_zip(dir / "other.zip", {{"word/styles.xml", "<x/>"}});
  tarsk::testing::write_file(dir / "plain.txt", "not a zip at all, just some words\n");
  EXPECT_EQ(parsed(dir / "other.zip", kDocx), "Provider error: DOCX: word/document.xml not found");
  EXPECT_EQ(parsed(dir / "missing.docx", kDocx),
            "Provider error: Failed to open DOCX file: No such file or directory (os error 2)");
  EXPECT_TRUE(
      parsed(dir / "plain.txt", kDocx).starts_with("Provider error: Failed to read DOCX as ZIP: "))
      << parsed(dir / "plain.txt", kDocx);
}

TEST(ParseKnowledgeDocument, RefusesADocumentXmlThatInflatesPastTheCap) {
  tarsk::testing::TempDir dir;
  // About 300 KB on disk, 300 MB once inflated.
  std::string huge = testing::document_xml(std::string(kMaxDocumentXmlBytes + (40u << 20), ' '));
  testing::write_zip(dir / "bomb.docx", {{"word/document.xml", std::move(huge)}});
  ASSERT_LT(std::filesystem::file_size(dir / "bomb.docx"), 4u << 20);
  EXPECT_EQ(parsed(dir / "bomb.docx", kDocx),
            "Provider error: Failed to read document.xml: entry is larger than 268435456 bytes");
}

TEST(ParseKnowledgeDocument, ReadsWordDocuments) {
  tarsk::testing::TempDir dir;
  // A Word XML package sent as legacy Word: its runs joined, a line feed
  // between paragraphs.
  testing::write_zip(
      dir / "package.doc",
      {{"word/document.xml",
        testing::document_xml("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
                              "<w:p><w:r><w:t xml:space=\"preserve\"> World</w:t></w:r>"
                              "<w:r><w:t>&amp;co</w:t></w:r></w:p>")}});
  EXPECT_EQ(parsed(dir / "package.doc", "application/msword"), "Hello\n World&co");
  // Runs at any depth, in document order; a nesting far deeper than the
  // stack could follow by recursion is read too.
  const std::size_t depth = 300000;
  std::string deep = "<w:t>a</w:t><x><w:t>b</w:t><y/><w:t>c</w:t></x><w:t>d</w:t>";
  for (std::size_t i = 0; i < depth; ++i) deep += "<n>";
  deep += "<w:t>e</w:t>";
  for (std::size_t i = 0; i < depth; ++i) deep += "</n>";
  testing::write_zip(dir / "nested.doc",
                     {{"word/document.xml", testing::document_xml(deep + "<w:t>f</w:t>")}});
  EXPECT_EQ(parsed(dir / "nested.doc", "application/msword"), "abcdef");

  // A document saved in the binary Word format.
  const std::filesystem::path legacy =
      std::filesystem::path(tarsk::testing::source_dir()) / "core/retrieval/testdata/legacy.doc";
  const std::string text = parsed(legacy, "application/msword");
  EXPECT_NE(text.find("Legacy Word fixture"), std::string::npos) << text;
  EXPECT_NE(text.find("Zweite Zeile mit Umlauten: äöü"), std::string::npos) << text;

  tarsk::testing::write_file(dir / "plain.doc", "this is not a Word document at all\n");
  EXPECT_TRUE(parsed(dir / "plain.doc", "application/msword")
                  .starts_with("Provider error: Failed to open Word document: "));
  EXPECT_EQ(parsed(dir / "none.doc", "application/msword"),
            "Provider error: Failed to open Word document: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarsk::core
