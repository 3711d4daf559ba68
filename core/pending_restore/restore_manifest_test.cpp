#include "core/pending_restore/restore_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::core::pending_restore {
namespace {

// The manifest reader reads every text as its strict reader does: the
// common shape quickly, and what the quick one cannot vouch for (a "-0", an
// array form, a repeated or missing member, a wrong type) by the strict one,
// with the same outcome and the same error text.
TEST(PendingRestoreManifestTest, ReadsEveryTextAsTheStrictReaderDoes) {
  PendingRestoreManifest written;
  written.restore_id = "r-1";
  written.documents_root = "/home/u/Documents/tarsk";
  written.files = {{"documents/images/a \"b\".png", std::string(64, 'a'), 0},
                   {"tarsk.db", std::string(64, 'b'), 18'446'744'073'709'551'615u}};
  const std::string file = R"({"path": "tarsk.db", "sha256": "x", "size": 3})";
  const std::string head = R"({"version": 1, "restore_id": "r", "documents_root": "/d", )";
  const std::string cases[] = {
      pending_restore_manifest_json(written),
      head + R"("documents_root_override": "/d", "files": [)" + file + "]}",
      head + R"("files": [], "extra": {"deep": [1, -0.5]}})",
      head + R"("files": [)" + file + R"(], "version": 2})",
      head + R"("files": [{"path": "a", "sha256": "x"}]})",
      head + R"("files": [{"path": "a", "sha256": "x", "size": -0}]})",
      head + R"("files": [{"path": "a", "sha256": "x", "size": 1.5}]})",
      head + R"("files": [{"path": "a", "sha256": "x", "size": 18446744073709551616}]})",
      head + R"("files": [["a", "x", 4]]})",
      head + R"("files": [{"path": null, "sha256": "x", "size": 1}]})",
      head + R"("documents_root_override": 3, "files": []})",
      R"({"version": 4294967296, "restore_id": "r", "documents_root": "/d", "files": []})",
      R"({"restore_id": "r", "documents_root": "/d", "files": []})",
      R"([1, "r", "/d", null, []])",
      "\xEF\xBB\xBF" + head + R"("files": []})",
      head + R"("files": []} trailing)",
      head + R"("files": [], "restore_id": "\u00e9\ud83d\ude00"})",
      head + "\"files\": []",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto read = parse_pending_restore_manifest(text);
    const auto strict = parse_pending_restore_manifest_strictly(text);
    ASSERT_EQ(read.has_value(), strict.has_value());
    if (read) {
      EXPECT_EQ(*read, *strict);
    } else {
      EXPECT_EQ(read.error().display(), strict.error().display());
    }
  }
  EXPECT_EQ(parse_pending_restore_manifest(cases[0]), written);
}

}  // namespace
}  // namespace tarsk::core::pending_restore
