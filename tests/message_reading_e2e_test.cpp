// Reading a long conversation through the real program's bridge: opened at
// its end, scrolled back page by page, a jump to a message and the reading
// on after it, the outline, the figures, and both exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "tests/e2e_support/program_fixture.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::string>;

// Collects the ids in list order, so comparing the result also checks order. Converting an id to a
// string throws if the answer holds something else there.
Ids ids_of(const Json& list) {
  Ids ids;
  for (const auto& item : list) ids.push_back(item["id"]);
  return ids;
}

// expected_ holds m0 to m39 in reading order. The pages, the window, the summaries and the JSON
// export are all compared with it or with a slice of it.
class MessageReadingE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    ASSERT_NO_FATAL_FAILURE(start({{"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}));
    ASSERT_NO_FATAL_FAILURE(add_provider_row("p"));
    conversation_ =
        ok("create_conversation", {{"title", "Long"}, {"modelId", "m"}, {"providerId", "p"}})["id"]
            .get<std::string>();
    // 40 messages, alternating user and assistant, two to a second, and one
    // inactive older reply version.
    auto conn = open_program_database();
    std::string sql = "BEGIN;";
    // Integer division puts two messages in the same second: m24 and m25 both get 1012. Time alone
    // cannot order such a pair. Only odd, assistant messages carry token and speed figures; user
    // rows store NULL.
    for (int i = 0; i < 40; ++i) {
      sql +=
          "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
          "is_active, status, completion_tokens, tokens_per_second, first_token_latency_ms) "
          "VALUES ('m" +
          std::to_string(i) + "', '" + conversation_ + "', '" + (i % 2 ? "assistant" : "user") +
          "', 'text " + std::to_string(i) + "', '[]', " + std::to_string(1000 + i / 2) +
          ", 1, 'complete', " + (i % 2 ? "100, 50.0, 1000" : "NULL, NULL, NULL") + ");";
      expected_.push_back("m" + std::to_string(i));
    }
    // The inactive row shares second 1005 with m10 and m11, so it would show up mid-conversation
    // if a query forgot the is_active filter. It is left out of expected_.
    sql +=
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "is_active, status) VALUES ('old', '" +
        conversation_ + "', 'assistant', 'old', '[]', 1005, 0, 'complete');COMMIT;";
    auto done = conn.execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  std::string conversation_;
  Ids expected_;
};

TEST_F(MessageReadingE2eTest, OpensScrollsJumpsOutlinesCountsAndExports) {
  Ids walked;
  // Stays null for the first call, which asks for the page at the end of the conversation.
  Json before;
  // Three pages are expected: m25 to m39, m10 to m24, then m0 to m9. The first boundary splits the
  // pair at second 1012, so a cursor going by time alone would lose or repeat a message. The bound
  // of ten ends the loop even if has_older never turns false.
  for (int pages = 0; pages < 10; ++pages) {
    const Json page =
        ok("list_messages_page",
           {{"conversationId", conversation_}, {"limit", 15}, {"beforeMessageId", before}});
    EXPECT_EQ(page["total_active_count"], 40);
    const Ids ids = ids_of(page["messages"]);
    // Each page is older than the last but ordered oldest first inside, so it goes in front whole.
    walked.insert(walked.begin(), ids.begin(), ids.end());
    if (!page["has_older"]) break;
    before = page["oldest_message_id"];
  }
  EXPECT_EQ(walked, expected_);

  const Json window =
      ok("list_messages_window", {{"conversationId", conversation_}, {"anchorMessageId", "m20"}});
  // With no sizes passed, the window is m16 to m28: four messages before the anchor, the anchor,
  // and eight after it.
  EXPECT_EQ(ids_of(window["messages"]), Ids(expected_.begin() + 16, expected_.begin() + 29));
  const Json after = ok("list_messages_after", {{"conversationId", conversation_},
                                                {"afterMessageId", window["newest_message_id"]}});
  // Reading on from m28 gives ten messages, m29 to m38. m39 remains, hence has_newer. The start
  // again splits a pair, since m28 and m29 share second 1014.
  EXPECT_EQ(ids_of(after["messages"]), Ids(expected_.begin() + 29, expected_.begin() + 39));
  EXPECT_EQ(after["has_newer"], true);
  EXPECT_EQ(
      error("list_messages_after", {{"conversationId", conversation_}, {"afterMessageId", "old"}}),
      "Not found: Message old");

  EXPECT_EQ(ids_of(ok("list_message_summaries", {{"conversationId", conversation_}})), expected_);

  const Json stats = ok("get_conversation_stats", {{"conversationId", conversation_}});
  // The inactive version is not counted. Twenty assistant messages of 100 tokens make 2000. Each
  // took 1000 ms to its first token plus 100 / 50.0 = 2 s of output, so the average is 3000 ms.
  EXPECT_EQ(stats["total_messages"], 40);
  EXPECT_EQ(stats["total_tokens"], 2000);
  EXPECT_EQ(stats["avg_response_time_ms"], 3000.0);

  const std::string markdown =
      ok("export_conversation", {{"conversationId", conversation_}, {"format", "markdown"}});
  EXPECT_TRUE(markdown.starts_with("# Long\n\n## User\n\ntext 0\n\n## Assistant\n\ntext 1\n\n"));
  // The JSON export arrives as a string inside the bridge's answer, so it needs a parse of its
  // own.
  const auto document = base::json::parse(
      ok("export_conversation", {{"conversationId", conversation_}, {"format", "json"}})
          .get<std::string>());
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["conversation"]["id"], conversation_);
  EXPECT_EQ(ids_of((*document)["messages"]), expected_);
  EXPECT_EQ(error("export_conversation", {{"conversationId", conversation_}, {"format", "pdf"}}),
            "Unsupported export format: pdf");
}

}  // namespace
}  // namespace tarsk
