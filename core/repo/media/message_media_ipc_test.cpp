/*
 * Checks the preparation of messages for the interface from several sides: what the caller gets
 * back, and what is left in the database, on disk and in the log. Two plain tests run the check
 * and the placeholder on messages built in memory. The others store rows through the fixture, and
 * those that prepare a message read it back, run it through the preparation and then look at the
 * row, its failure record or the stored file. Preparing a message may rewrite its row, so it
 * matters whether a read comes before or after that call.
 */
#include "core/repo/media/message_media_ipc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/base64.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/inline_media.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/testing/message_store_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using store_testing::Msg;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
// The payload is 8 signature bytes and 6 letters, 14 bytes in all, so its base64 form has 20
// characters, the last one "=". kPng has to stand above this line, because globals of one source
// file that need run-time set-up are initialised from top to bottom.
const std::string kUri = "data:image/png;base64," + base::base64_encode(kPng);
const std::string kPlaceholder = std::string(kInlineMediaDiagnosticContent);

class MessageMediaIpcTest : public store_testing::MessageStoreTest {
 protected:
  fs::path root() const { return dir() / "docs"; }
  // Reads the row anew on each call, so a call before a preparation and one after it can give
  // different messages. A row that cannot be converted makes value() throw, which fails the test.
  Message stored(const std::string& id) { return message_from_model(row_of(id)).value(); }
  std::expected<Message, std::string> prepare(const std::string& id) {
    return materialize_message_media_for_ipc(conn(), root(), stored(id));
  }
  // The id is pasted into the SQL text as it stands, so it must not contain a single quote.
  std::string failure(const std::string& id, const std::string& column) {
    return value("SELECT " + column + " FROM inline_media_failures WHERE message_id = '" + id +
                 "'");
  }
  std::string failures() { return value("SELECT count(*) FROM inline_media_failures"); }
};

TEST(EnsureNoInlineMediaTest, NamesTheFirstFieldInTheInterfaceOrder) {
  const std::string data = "x data:image/png;base64,AAAA";
  // The same marker in capitals, to show that the search ignores ASCII case.
  const std::string upper = "x DATA:IMAGE/PNG;base64,AAAA";
  Message clean;
  clean.id = "m1";
  clean.conversation_id = "c1";
  clean.content = "hello";
  clean.status = "complete";
  clean.thinking = "thought";
  clean.attachments.push_back({"a1", "image/png", "a.png", "images/a.png", 3, std::nullopt});
  EXPECT_TRUE(ensure_no_inline_media(clean));

  const std::string prefix =
      "Message m1 cannot be returned over IPC: unresolved inline media "
      "remains in ";
  // Each case changes a fresh copy of the clean message. An empty error means that the check must
  // pass.
  const struct {
    std::function<void(Message&)> dirty;
    std::string error;
  } cases[] = {
      {[&](Message& m) { m.conversation_id = data; }, prefix + "conversation_id"},
      {[&](Message& m) { m.content = upper; }, prefix + "content"},
      // The earlier field wins.
      {[&](Message& m) {
         // status is set first here, but model_id comes earlier in the check's own order, so the
         // report must not depend on which field was filled first.
         m.status = data;
         m.model_id = data;
       },
       prefix + "model_id"},
      {[&](Message& m) {
         m.thinking = data;
         m.tool_call_id = data;
       },
       prefix + "thinking"},
      {[&](Message& m) { m.tool_calls_json = data; }, prefix + "tool_calls_json"},
      {[&](Message& m) {
         // Attachments are looked at after the text fields, so even status, the last of those,
         // wins over them.
         m.status = data;
         m.attachments[0].data = data;
       },
       prefix + "status"},
      {[&](Message& m) { m.attachments[0].data = data; }, prefix + "attachments"},
      {[&](Message& m) { m.attachments[0].file_name = upper; }, prefix + "attachments"},
      {[&](Message& m) { m.id = "id " + data; },
       "Message <unsafe-id> cannot be returned over IPC: unresolved inline media remains in id"},
      // Shorter than the marker, or only a part of it: no match.
      {[&](Message& m) { m.content = "data:image"; }, ""},
  };
  for (const auto& c : cases) {
    Message m = clean;
    c.dirty(m);
    const auto checked = ensure_no_inline_media(m);
    // Success becomes an empty string, so one comparison covers both outcomes. The "data:image"
    // case expects it: its 10 characters fall one short of the 11 in "data:image/".
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(InlineMediaPlaceholderTest, MasksTextFieldsAndDropsContentAndAttachments) {
  Message m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.content = "secret ![x](data:image/png;base64,AAAA)";
  // The image data ends at the parenthesis, with ordinary text on both sides that masking has to
  // keep.
  m.thinking = "see data:image/png;base64,QQ) end";
  m.model_id = "gpt";
  m.status = "complete";
  m.created_at = 77;
  m.version_index = 2;
  m.attachments.push_back({"a1", "image/png", "a.png", "images/a.png", 3, std::nullopt});

  const Message p = inline_media_diagnostic_placeholder(m);
  EXPECT_EQ(p.content, kPlaceholder);
  // The text is 24 characters of three UTF-8 bytes each and two ASCII brackets: 24 * 3 + 2 = 74. A
  // source file read in another encoding would show up here.
  EXPECT_EQ(p.content.size(), 74u);
  EXPECT_EQ(p.thinking, "see [图片接收中]) end");
  EXPECT_TRUE(p.attachments.empty());
  // Putting the three changed fields back must give the original message again. This also covers
  // fields without a check of their own, such as created_at and version_index.
  Message rest = p;
  rest.content = m.content;
  rest.thinking = m.thinking;
  rest.attachments = m.attachments;
  EXPECT_EQ(rest, m);
}

TEST_F(MessageMediaIpcTest, CleanMessagePassesWithoutTouchingTheDatabase) {
  // Image syntax alone must not start any work: the link points to a stored file and holds no
  // inline data.
  add(Msg("m1", "user", 10).content("plain ![x](tarsk-media://stored/f1)"));
  const Message before = stored("m1");
  // Without the failure table, any look-up there would be logged.
  exec("DROP TABLE inline_media_failures");
  tarsk::testing::LogCapture logs(base::log::Level::Trace);
  EXPECT_EQ(materialize_message_media_for_ipc(conn(), root(), before), before);
  EXPECT_EQ(logs.text(), "");
}

TEST_F(MessageMediaIpcTest, MovesMarkdownAndHtmlImagesIntoStoredFiles) {
  for (const std::string& text :
       {"see ![pic](" + kUri + ") ok", "see <IMG SRC=\"" + kUri + "\"> ok"}) {
    SCOPED_TRACE(text);
    // Both rounds use the id m1, so the row of the round before has to go first.
    exec("DELETE FROM messages");
    add(Msg("m1", "user", 10).content(text));
    // This failure belongs to other text and so to another digest, which means it must not stop
    // the attempt. The count of 0 at the end of the round shows that a successful move also clears
    // the old record.
    ASSERT_TRUE(record_inline_media_failure(conn(), "m1", "older text", "Validation error: x"));

    const Message ready = prepare("m1").value();
    ASSERT_EQ(ready.attachments.size(), 1u);
    const Attachment& image = ready.attachments[0];
    EXPECT_NE(ready.content.find("tarsk-media://stored/" + image.id), std::string::npos);
    EXPECT_EQ(ready.content.find(kUri), std::string::npos);
    // The row is read again after the call, so equality proves that the new content and the new
    // attachment were both saved and not just returned.
    EXPECT_EQ(stored("m1"), ready);
    // The file must hold the decoded bytes, not the base64 text, and the attachment's path is
    // relative to the documents root.
    EXPECT_EQ(tarsk::testing::read_file(root() / image.file_path), kPng);
    EXPECT_EQ(value("SELECT storage_path FROM stored_files WHERE id = '" + image.id + "'"),
              image.file_path);
    EXPECT_EQ(failures(), "0");
  }
}

TEST_F(MessageMediaIpcTest, DataOnlyInsideCodeIsMaskedInTheCopyOnly) {
  const std::string text = "```\n![x](" + kUri + ")\n```\nand `" + kUri + "`";
  add(Msg("m1", "user", 10).content(text));
  const Message ready = prepare("m1").value();
  // The mask takes the place of the data alone: it stops before the closing parenthesis and before
  // the backtick, so the code around it keeps its form.
  EXPECT_EQ(ready.content, "```\n![x]([图片接收中])\n```\nand `[图片接收中]");
  EXPECT_EQ(stored("m1").content, text);
  EXPECT_EQ(failures(), "0");
}

TEST_F(MessageMediaIpcTest, UnmovableImageGivesPlaceholderOnceUntilTheContentChanges) {
  // The data stands in plain prose, without Markdown or HTML around it, so there is no image
  // element that could be rewritten into a link.
  const std::string prose = "look data:image/png;base64," + base::base64_encode(kPng);
  add(Msg("m1", "user", 10).content(prose));
  tarsk::testing::LogCapture logs(base::log::Level::Error);

  const Message first = prepare("m1").value();
  EXPECT_EQ(first.content, kPlaceholder);
  EXPECT_TRUE(first.attachments.empty());
  EXPECT_EQ(stored("m1").content, prose);
  EXPECT_EQ(failure("m1", "error"),
            "Validation error: Inline image data must use Markdown image or HTML img syntax "
            "outside code blocks");
  // The digest is taken over the stored content, not over the placeholder that the caller
  // receives. The next call compares against it.
  EXPECT_EQ(failure("m1", "content_hash"), sha256_bytes_hex(prose));
  EXPECT_EQ(logs.starting_with("Inline media could not be materialized for IPC; returning "
                               "diagnostic placeholder")
                .size(),
            1u);

  // Same content: the recorded failure answers, nothing is tried or written.
  exec("UPDATE inline_media_failures SET updated_at = 5");
  // Drops the entry of the first attempt, so that the empty log below speaks for the second call
  // alone.
  logs.clear();
  EXPECT_EQ(prepare("m1").value(), first);
  // The 5 written above is a marker: recording the failure again would have replaced it.
  EXPECT_EQ(failure("m1", "updated_at"), "5");
  EXPECT_EQ(logs.text(), "");

  // An edited (still unmovable) content is tried afresh.
  ASSERT_TRUE(update_message_record(conn(), "m1", prose + " again"));
  // The changed text has a new digest, so the old record no longer answers. The caller gets the
  // same placeholder as before, and it is the new time and digest in the record that reveal the
  // second attempt.
  EXPECT_EQ(prepare("m1").value().content, kPlaceholder);
  EXPECT_NE(failure("m1", "updated_at"), "5");
  EXPECT_EQ(failure("m1", "content_hash"), sha256_bytes_hex(prose + " again"));
}

TEST_F(MessageMediaIpcTest, InlineDataOutsideContentIsRecordedWithTheCheckText) {
  add(Msg("m1", "assistant", 10).content("answer"));
  // The image in thinking is well-formed Markdown, yet it is not moved into a file: that is done
  // for content alone. The final check then finds it and the message ends as a placeholder.
  exec("UPDATE messages SET thinking = 'thought ![x](" + kUri + ")' WHERE id = 'm1'");

  const Message ready = prepare("m1").value();
  EXPECT_EQ(ready.content, kPlaceholder);
  EXPECT_EQ(ready.thinking, "thought ![x]([图片接收中])");
  EXPECT_EQ(failure("m1", "error"),
            "Message m1 cannot be returned over IPC: unresolved inline media remains in thinking");
  // The digest covers content even though the data was found in another field.
  EXPECT_EQ(failure("m1", "content_hash"), sha256_bytes_hex("answer"));
}

TEST_F(MessageMediaIpcTest, UnsafeIdIsMaskedInTheLogs) {
  const std::string id = "id-data:image/png;base64,AAAA";
  add(Msg(id, "user", 10).content("plain"));
  tarsk::testing::LogCapture logs(base::log::Level::Error);
  const Message ready = prepare(id).value();
  // The returned id is masked as well, so it no longer matches the row. The failure is therefore
  // looked up below under the unmasked id.
  EXPECT_EQ(ready.id, "id-[图片接收中]");
  EXPECT_EQ(ready.content, kPlaceholder);
  EXPECT_EQ(failure(id, "error"),
            "Message <unsafe-id> cannot be returned over IPC: unresolved inline media remains "
            "in id");
  EXPECT_EQ(logs.text().find("base64"), std::string::npos) << logs.text();
}

TEST_F(MessageMediaIpcTest, ListPreparesInOrder) {
  add(Msg("m1", "user", 10).content("plain"));
  add(Msg("m2", "user", 11).content("![x](" + kUri + ")"));
  // Both messages are read before the call, so m2 goes in with its inline image still in place.
  const auto ready = materialize_messages_for_ipc(conn(), root(), {stored("m1"), stored("m2")});
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->size(), 2u);
  EXPECT_EQ((*ready)[0], stored("m1"));
  // This read comes after the call and sees the rewritten row, which must equal the returned
  // message.
  EXPECT_EQ((*ready)[1], stored("m2"));
  EXPECT_EQ((*ready)[1].attachments.size(), 1u);
}

TEST_F(MessageMediaIpcTest, DiagnosticsOfOneConversationOrAll) {
  add_conversation("c2");
  add(Msg("b", "user", 10).content("x"));
  // An inactive version must still appear in its conversation's list.
  add(Msg("a", "user", 11).content("x").active(false));
  add(Msg("z", "user", 12).in("c2").content("x"));
  // Recorded in the order z, b, a, so the sorted result below cannot come from insertion order.
  for (const char* id : {"z", "b", "a"})
    ASSERT_TRUE(record_inline_media_failure(conn(), id, "x", "err"));

  const auto ids = [&](std::optional<std::string> conversation) {
    std::vector<std::string> out;
    const auto rows = list_inline_media_diagnostics(conn(), conversation).value();
    for (const auto& row : rows) out.push_back(row.message_id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(ids("c1"), (std::vector<std::string>{"a", "b"}));
  // An unknown conversation gives an empty list and not an error.
  EXPECT_EQ(ids("none"), std::vector<std::string>{});
  const auto rows = list_inline_media_diagnostics(conn(), "c2").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content_hash, sha256_bytes_hex("x"));
  EXPECT_EQ(rows[0].error, "err");
}

}  // namespace
}  // namespace tarsk::core
