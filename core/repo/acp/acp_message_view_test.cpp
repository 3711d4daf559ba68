// A stored agent-thread message as the interface receives it.

#include "core/repo/acp/acp_message_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/storage_paths.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using tarsk::testing::parsed;

// Points the documents root at a temporary directory for each test, so path checks do not depend
// on the machine's real one. The override outlives a single test object, hence the saving and
// restoring.
class AcpMessageViewTest : public ::testing::Test {
 protected:
  // The old override is read in the initializer list, before the body replaces it.
  AcpMessageViewTest() : saved_(documents_root_override()) {
    set_documents_root_override(dir_.path() / "docs");
  }
  // The destructor body runs before the members are destroyed, so the override is put back while
  // the temporary directory still exists.
  ~AcpMessageViewTest() override { set_documents_root_override(saved_); }

  // Fills the row by position, so the order must match the fields of AcpMessageRow. Attachments
  // vary by argument; tests change other fields afterwards.
  static AcpMessageRow row(std::optional<std::string> attachments) {
    return AcpMessageRow{"m1",         "t1",
                         "user",       "hello",
                         "done",       std::move(attachments),
                         std::nullopt, "2025-01-02 03:04:05"};
  }

  tarsk::testing::TempDir dir_;
  std::optional<std::filesystem::path> saved_;
};

TEST_F(AcpMessageViewTest, TheViewCarriesTheParsedAttachmentsInPlaceOfTheText) {
  auto bare = build_acp_message_view(row(std::nullopt));
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(acp_message_view_json(*bare), parsed(R"({
      "id": "m1", "thread_id": "t1", "role": "user", "content": "hello", "status": "done",
      "attachments": [], "meta_json": null, "created_at": "2025-01-02 03:04:05"})"));

  // A null "data" counts as absent: it passes the inline-data check and the key is missing from
  // the output. The test creates no file at this path, so the check accepts a path by its form and
  // not by the file's existence.
  auto stored = row(R"([{"id":"f1","file_type":"text/plain","file_name":"a.txt",
                         "file_path":"files/0123456789ab_a.txt","file_size":3,"data":null}])");
  stored.status.reset();
  stored.meta_json = R"({"duration_ms":5})";
  auto view = build_acp_message_view(stored);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(acp_message_view_json(*view), parsed(R"({
      "id": "m1", "thread_id": "t1", "role": "user", "content": "hello", "status": null,
      "attachments": [{"id": "f1", "file_type": "text/plain", "file_name": "a.txt",
                       "file_path": "files/0123456789ab_a.txt", "file_size": 3}],
      "meta_json": "{\"duration_ms\":5}", "created_at": "2025-01-02 03:04:05"})"));
}

TEST_F(AcpMessageViewTest, AnAttachmentThatIsNotAStoredFileFailsTheView) {
  // Left without its closing brace so that a case can append another key.
  const std::string attachment =
      R"({"id":"f1","file_type":"image/png","file_name":"a.png","file_path":"images/a.png","file_size":1)";
  // Each text breaks one rule and satisfies those checked before it. The second has a valid path,
  // so the empty id must be what fails; the third has an id and no data, which leaves the path.
  // Its expected text holds "Validation error: " twice because the resolver's display text is
  // nested inside the outer error.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[" + attachment + R"(,"data":"eA=="}])",
       "Validation error: ACP message m1 attachment metadata contains inline data"},
      {R"([{"id":"","file_type":"a","file_name":"b","file_path":"images/b","file_size":1}])",
       "Validation error: ACP message m1 attachment has no stored file id"},
      {R"([{"id":"f","file_type":"a","file_name":"b","file_path":"/etc/passwd","file_size":1}])",
       "Validation error: ACP message m1 attachment path is invalid: Validation error: Stored file "
       "path must be a direct child of images/ or files/"},
      {"{}",
       "Validation error: Invalid ACP message m1 attachments JSON: invalid type: map, expected "
       "a sequence"},
  };
  for (const auto& c : cases) {
    auto view = build_acp_message_view(row(c.text));
    ASSERT_FALSE(view) << c.text;
    EXPECT_EQ(view.error().display(), c.error);
  }
  // An empty list needs no documents root.
  set_documents_root_override(std::nullopt);
  auto empty = parse_acp_message_attachments("m1", "[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarsk::core
