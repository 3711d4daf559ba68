#include "core/retrieval/document_parser.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

TEST(ParseKnowledgeDocument, ReadsTextByTypeAndFallsBack) {
  tarsk::testing::TempDir dir;
  const std::string markdown = "\xEF\xBB\xBF# Title\n\n<b>kept</b> as written\n";
  std::ofstream(dir / "notes.md", std::ios::binary) << markdown;
  std::ofstream(dir / "latin1.txt", std::ios::binary) << "caf\xE9";

  const struct {
    std::string file;
    std::string mime;
    std::string result;  // the text, or the error's display text
  } cases[] = {
      {"notes.md", "text/markdown", markdown},
      {"notes.md", "text/x-markdown", markdown},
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

}  // namespace
}  // namespace tarsk::core
