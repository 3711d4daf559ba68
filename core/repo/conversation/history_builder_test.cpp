/*
 * Runs the history start, compression boundary, message conversion and document quoting functions
 * over small made-up conversations. The table tests turn a shape string into messages with layout,
 * so an expected index or id can be read off the string by position. The other tests mostly work
 * on a fixture whose temporary root is the base for stored attachment paths, and the tool-call
 * tests both start from the conversation built by tool_conversation. Messages are passed in as
 * plain vectors, already in conversation order.
 */
#include "core/repo/conversation/history_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

// Messages m0, m1, … from a layout string: u user, a assistant (answering the
// latest user message), C clear marker, X compressed marker, e failed reply,
// i inactive reply version, t tool row.
std::vector<Message> layout(std::string_view shape) {
  std::vector<Message> out;
  std::string last_user;
  for (char c : shape) {
    Message m;
    // Taken before the push, so the number in an id is also the message's index: in "uaCua" the
    // clear marker is m2 at index 2.
    m.id = "m" + std::to_string(out.size());
    m.status = "complete";
    switch (c) {
      case 'u':
        m.role = MessageRole::user;
        m.content = "q" + m.id;
        last_user = m.id;
        break;
      case 'C':
      case 'X':
        m.role = MessageRole::system;
        m.content = c == 'C' ? "<!-- context-clear -->" : "<!-- context-compressed -->";
        break;
      case 't':
        m.role = MessageRole::tool;
        break;
      default:
        m.role = MessageRole::assistant;
        m.content = "a" + m.id;
        if (!last_user.empty()) m.parent_message_id = last_user;
        if (c == 'e') m.status = "error";
        if (c == 'i') m.is_active = false;
    }
    out.push_back(std::move(m));
  }
  return out;
}

ConversationSummaryRow summary_until(std::optional<std::string> until) {
  ConversationSummaryRow row;
  row.summary_text = "s";
  row.compressed_until_message_id = std::move(until);
  return row;
}

TEST(HistoryStartTest, StartRules) {
  using Id = std::optional<std::string>;
  // In "uaCuCua" the last clear marker is m4, so history starts at 5. With until m3 only the
  // marker at 2 lies in front, giving 3; with until m2 that marker is the until message itself and
  // does not count, giving 0. A start equal to the message count, as in "ua" with boundary m1, is
  // valid.
  static const struct {
    std::string shape;
    std::optional<ConversationSummaryRow> summary;
    Id until;
    HistoryStart expected;
  } cases[] = {
      // Clear markers only: after the last one before the until message.
      {"uaCuCua", std::nullopt, std::nullopt, {5, false}},
      {"uaCuCua", std::nullopt, Id("m3"), {3, false}},
      {"uaCuCua", std::nullopt, Id("m2"), {0, false}},
      // A boundary followed by a clear marker: the summary is stale.
      {"uaCua", summary_until("m1"), std::nullopt, {3, false}},
      // A boundary that is the last message: empty history, summary sent.
      {"ua", summary_until("m1"), std::nullopt, {2, true}},
      {"uaua", summary_until("m1"), std::nullopt, {2, true}},
      // A boundary at or after the until message falls back to clear markers.
      {"uCua", summary_until("m2"), Id("m2"), {2, false}},
      // No boundary id (or an unknown one): the markers decide.
      {"uauaXua", summary_until(std::nullopt), std::nullopt, {5, true}},
      {"uauaXua", summary_until("gone"), std::nullopt, {5, true}},
      {"uaXuCua", summary_until(std::nullopt), std::nullopt, {5, false}},
      {"ua", summary_until(std::nullopt), std::nullopt, {0, true}},
      {"ua", summary_until(std::nullopt), Id("m0"), {0, false}},
  };
  for (const auto& c : cases) {
    const auto messages = layout(c.shape);
    const auto got = c.summary ? find_summary_history_start(messages, c.summary, c.until)
                               : HistoryStart{history_start_after_clear(messages, c.until), false};
    EXPECT_EQ(got, c.expected) << c.shape << " until " << c.until.value_or("-");
    // The raw strategies never apply a summary.
    EXPECT_FALSE(select_history_start(messages, ContextStrategy::raw_truncate, c.summary, c.until)
                     .summary_applies);
  }
}

TEST(CompressionBoundaryTest, Cases) {
  using Id = std::optional<std::string>;
  // The newest keep countable messages stay, and the one in front of them is the candidate. For
  // "uauaua" with keep 3, m3 to m5 stay and the candidate is m2, a question whose answer m3 stays,
  // so the boundary moves back to m1. In "uatieCXua" with keep 2, m7 and m8 stay, m2 to m6 are
  // passed over, and m1 is left. The until message counts towards keep: "uauau" with until m4
  // keeps m2, m3 and m4.
  static const struct {
    std::string shape;
    std::size_t start;
    std::uint32_t keep;
    Id until;
    Id expected;
  } cases[] = {
      {"uaua", 0, 3, std::nullopt, std::nullopt},
      // Exactly keep countable messages, the current user message among them.
      {"uau", 0, 3, Id("m2"), std::nullopt},
      // A fourth, older assistant message in front becomes the boundary.
      {"auau", 0, 3, Id("m3"), Id("m0")},
      // The candidate is a user message whose answer stays: one step back.
      {"uauaua", 0, 3, std::nullopt, Id("m1")},
      {"uauau", 0, 3, Id("m4"), Id("m1")},
      // …and when it was the only compressible message, nothing.
      {"uaa", 0, 2, std::nullopt, std::nullopt},
      // Tool rows, failures, markers and inactive versions do not count.
      {"uatieCXua", 0, 2, std::nullopt, Id("m1")},
      {"uaua", 2, 0, std::nullopt, Id("m3")},
      {"uaua", 5, 0, std::nullopt, std::nullopt},
      {"uaua", 0, 0, Id("m2"), Id("m1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_compression_boundary(layout(c.shape), c.start, c.keep, c.until), c.expected)
        << c.shape << " start " << c.start << " keep " << c.keep;
  }
}

class HistoryBuildTest : public ::testing::Test {
 protected:
  testing::TempDir root_;
  DocumentOptions documents_;

  Attachment image(std::string name, std::string path, std::optional<std::string> data = {}) {
    return Attachment{"id-" + name, "image/png", name, std::move(path), 3, std::move(data)};
  }
};

TEST_F(HistoryBuildTest, ImagesBecomeDataUrlsAndMissingFilesAreSkipped) {
  std::filesystem::create_directories(root_.path() / "images");
  testing::write_file(root_.path() / "images" / "a.png", "PNG");
  Message m = layout("u")[0];
  m.content = "";
  // a.png is read from the root and encoded, while the inline base64 of b.png goes into its URL as
  // it is. The expected content holds image parts only, with no text part in front.
  m.attachments = {image("a.png", "images/a.png"), image("b.png", "", "QUJD")};
  auto chat = stored_message_to_chat_message(root_.path(), m, documents_, false);
  ASSERT_TRUE(chat) << chat.error().display();
  const std::vector<ContentPart> expected = {
      {"image_url", std::nullopt, ImageUrl{"data:image/png;base64,UE5H"}},
      {"image_url", std::nullopt, ImageUrl{"data:image/png;base64,QUJD"}}};
  EXPECT_EQ(chat->content, ChatContent(expected));

  // A file that is gone costs only its own part. No image remains here, so the content is a plain
  // string instead of a list of parts.
  m.content = "look";
  m.attachments = {image("gone.png", "images/gone.png")};
  EXPECT_EQ(stored_message_to_chat_message(root_.path(), m, documents_, false)->content,
            ChatContent(std::string("look")));

  // Having neither a path nor inline data is an error for the whole message, unlike a path whose
  // file is gone.
  m.attachments = {image("none.png", "")};
  EXPECT_EQ(stored_message_to_chat_message(root_.path(), m, documents_, false).error().display(),
            "Validation error: Attachment none.png is missing both file_path and inline data");
}

// m0: question; m1, m2: tool-call steps; m3 answers m1; m4: the active
// answer naming c1 in its tool block; m5: an inactive version; m6: a failed
// reply.
std::vector<Message> tool_conversation() {
  auto ms = layout("uaataia");
  ms[1].is_active = false;
  ms[1].version_index = -1;
  ms[1].content = "<think>plan</think>calling";
  ms[1].tool_calls_json =
      R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}])";
  ms[2].is_active = false;
  ms[2].version_index = -1;
  ms[2].tool_calls_json =
      R"([{"id":"c2","type":"function","function":{"name":"read","arguments":"{}"}}])";
  ms[3].is_active = false;
  ms[3].version_index = -1;
  ms[3].parent_message_id = "m1";
  ms[3].tool_call_id = "c1";
  ms[3].content = "file body";
  ms[4].content =
      "<think>why</think>Answer\n\n:::mcp {\"name\":\"fs\",\"tool\":\"read\",\"id\":\"c1\","
      "\"arguments\":{}}\nfile body\n:::\n\nDone";
  ms[6].status = "error";
  return ms;
}

TEST_F(HistoryBuildTest, ToolStepsAreRebuiltOnlyWhenComplete) {
  const auto ms = tool_conversation();
  auto built = build_history_messages(root_.path(), ms, 0, ms.size(), documents_, std::nullopt,
                                      std::nullopt);
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_EQ(built->messages.size(), 4u);
  // Positions are indexes into the stored messages: the step m1 and its result m3 report 0, the
  // question they belong to, and the answer reports 4. Left out are m2, whose call c2 has neither
  // a result nor a place in the answer's tool block, and m5 and m6.
  EXPECT_EQ(built->positions, (std::vector<std::size_t>{0, 0, 0, 4}));
  const ChatMessage& call = built->messages[1];
  EXPECT_EQ(call.role, "assistant");
  EXPECT_EQ(call.content, ChatContent(std::string("calling")));
  EXPECT_EQ(call.reasoning_content, "plan");
  ASSERT_TRUE(call.tool_calls);
  EXPECT_EQ(call.tool_calls->at(0).id, "c1");
  EXPECT_EQ(built->messages[2].role, "tool");
  EXPECT_EQ(built->messages[2].tool_call_id, "c1");
  // The answer goes as cleaned text only.
  EXPECT_EQ(built->messages[3], text_message("assistant", "Answer\n\nDone"));

  // The stop message ends the build before its steps.
  auto stopped =
      build_history_messages(root_.path(), ms, 0, ms.size(), documents_, std::nullopt, "m0");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->messages.size(), 1u);
}

TEST_F(HistoryBuildTest, StepOutsideTheAnswersToolBlocksIsLeftOut) {
  auto ms = tool_conversation();
  // The search includes the quotes, so exactly the four characters of the quoted id are swapped.
  // The answer now names c9, which no step calls, and m1 goes together with its result m3, leaving
  // m0 and m4.
  ms[4].content = ms[4].content.replace(ms[4].content.find("\"c1\""), 4, "\"c9\"");
  auto built = build_history_messages(root_.path(), ms, 0, ms.size(), documents_, std::nullopt,
                                      std::nullopt);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->messages.size(), 2u);
  EXPECT_EQ(built->messages[1].role, "assistant");
  EXPECT_FALSE(built->messages[1].tool_calls);
}

TEST_F(HistoryBuildTest, DocumentsAreQuotedWithinOneBudget) {
  std::filesystem::create_directories(root_.path() / "files");
  testing::write_file(root_.path() / "files" / "notes.md", "# Title\r\n\r\nline two\r\n");
  documents_.reading_enabled = true;
  // Inline documents pass through temporary files, all removed again.
  testing::TempDir temp;
  // Set before the extraction runs, so that its temporary files land in an otherwise empty
  // directory that can be checked for leftovers afterwards.
  testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  // The upper-case extension of notes.MD does not keep it out. The missing gone.txt and the s.xlsx
  // entry leave no trace in the text, while bad.txt, whose base64 cannot be decoded, leaves a note
  // with the error in place of its content.
  const std::vector<Attachment> docs = {
      {"1", "", "notes.MD", "files/notes.md", 0, std::nullopt},
      {"2", "text/plain", "gone.txt", "files/gone.txt", 0, std::nullopt},
      {"3", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "s.xlsx", "", 0,
       base::base64_encode(std::string_view("x"))},
      {"4", "application/octet-stream", "inline.zip", "", 0,
       base::base64_encode(std::string_view("zipped words"))},
      {"5", "text/plain", "bad.txt", "", 0, "%%%"},
  };
  const std::string text =
      extract_document_attachment_text(root_.path(), "Hello  \n", docs, documents_);
  // CRLF becomes a plain newline, trailing white space goes from message and document, and each
  // document line is quoted, blank ones too. The decoder is asked for its error text, so new
  // wording there does not break the test.
  EXPECT_EQ(text,
            "Hello\n\n[Parsed document attachments]\n\n"
            "Document attachment \"notes.MD\":\n> # Title\n> \n> line two\n\n"
            "Document attachment \"inline.zip\":\n> zipped words\n\n"
            "Document attachment \"bad.txt\":\n> [Document could not be read: Validation error: "
            "Invalid attachment base64 for bad.txt: " +
                base::base64_decode("%%%").error().message() + "]");

  EXPECT_TRUE(testing::names_in(temp.path()).empty());

  documents_.reading_enabled = false;
  EXPECT_EQ(extract_document_attachment_text(root_.path(), "Hello  \n", docs, documents_),
            "Hello  \n");
}

TEST_F(HistoryBuildTest, DocumentBudget) {
  // These values fit two characters per unit of window, held between 12000 and 96000: 4000 would
  // give 8000 and is raised, 30000 gives 60000, 100000 would give 200000 and is cut. Without a
  // window the budget is 48000.
  static const struct {
    std::optional<std::uint32_t> window;
    std::size_t budget;
  } cases[] = {{4000, 12000}, {30000, 60000}, {100000, 96000}, {std::nullopt, 48000}};
  for (const auto& c : cases) EXPECT_EQ(document_character_budget(c.window), c.budget);

  documents_.reading_enabled = true;
  const std::string big(40000, 'x');
  std::vector<Attachment> docs;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    docs.push_back({name, "text/plain", name, "", 0, base::base64_encode(big)});
  }
  const std::string text = extract_document_attachment_text(root_.path(), "", docs, documents_);
  // a.txt uses 40000 of the 48000 characters, so b.txt is cut to the remaining 8000 and marked as
  // truncated. Headings, quote marks and the notice itself are not charged.
  const std::string second = "Document attachment \"b.txt\":\n> " + std::string(8000, 'x') +
                             "\n> [Document text truncated for model context budget.]";
  EXPECT_TRUE(text.starts_with(
      "[Parsed document attachments]\n\nDocument attachment \"a.txt\":\n> " + big + "\n\n"));
  EXPECT_TRUE(text.ends_with(second)) << text.substr(text.size() - 200);
  // With the budget used up, c.txt gets not even a heading or a notice.
  EXPECT_EQ(text.find("c.txt"), std::string::npos);
}

}  // namespace
}  // namespace tarsk::core
