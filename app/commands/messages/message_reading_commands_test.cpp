/*
 * Runs the reading commands against a real database and compares their answers, often as exact
 * text so that key order counts too. The fixture inserts rows directly with SQL, which lets the
 * tests choose times, inactive versions and columns freely, and points the documents root at the
 * test's own directory. Paging is checked on a seeded conversation of 25 messages with shared
 * timestamps; images, outlines, statistics and exports each build their own few rows.
 */
#include "app/commands/messages/message_reading_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/testing/command_fixture.hpp"
#include "base/base64.hpp"
#include "base/json/value.hpp"
#include "core/repo/conversation/message_paging.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

using Ids = std::vector<std::string>;

// The eight-byte PNG signature followed by plain text. It is accepted for storing although no
// picture could be decoded from it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Keeps the order of the answer, so comparisons with range() check sorting as well as membership.
Ids ids_of(const Json& messages) {
  Ids ids;
  for (const auto& m : messages) ids.push_back(m["id"]);
  return ids;
}

// Gives the keys in the order the object holds them. The expected lists are not alphabetical, so
// these checks depend on Json keeping insertion order.
Ids keys_of(const Json& object) {
  Ids keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// "m01" … "m25".
std::string nth(int i) { return fmt::format("m{:02}", i); }
// Both ends are included: range(16, 25) holds ten ids.
Ids range(int first, int last) {
  Ids ids;
  for (int i = first; i <= last; ++i) ids.push_back(nth(i));
  return ids;
}

class MessageReadingCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // Images stored by a test go under its own directory. Set before any command runs, since
    // reading messages can already write files.
    core::set_documents_root_override(db_.dir() / "docs");
    add_commands(message_reading_commands());
    conversation("c1");
    conversation("c2");
  }
  // Both settings belong to the process, not to the fixture, so they are undone here even when a
  // test stopped at a failed assertion.
  void TearDown() override {
    core::set_documents_root_override(std::nullopt);
    core::set_between_paging_reads_hook_for_testing({});
  }

  // The values go into the SQL text as they are, so an id or title must not contain a single
  // quote.
  void conversation(const std::string& id, const std::string& title = "t") {
    db_.exec(fmt::format(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('{}', '{}', 'm', 'p', 1, 1)",
        id, title));
  }
  // The extra columns are appended straight after "status", so both extra strings must begin with
  // a comma and list the same number of entries in the same order, as in ", model_id" with ",
  // 'm'".
  void message(const std::string& id, const std::string& conversation, const std::string& role,
               int created_at, bool active = true, const std::string& content = "text",
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    db_.exec(fmt::format(
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "is_active, status{}) VALUES ('{}', '{}', '{}', '{}', '[]', {}, {}, 'complete'{})",
        extra_columns, id, conversation, role, content, created_at, active ? 1 : 0, extra_values));
  }
  // 25 active messages m01…m25 in c1, three to a second, so that page
  // boundaries fall between messages of the same second; between them
  // inactive versions (in c1) and messages of c2 at the same times. Rows are
  // inserted out of id order within a second only where rowid must decide.
  void seed() {
    // Integer division groups the times: m15, m16 and m17 all get 105, so the default page that
    // begins at m16 starts in the middle of a second.
    for (int i = 1; i <= 25; ++i) {
      message(nth(i), "c1", i % 2 ? "user" : "assistant", 100 + i / 3);
      // Adds six inactive rows, m04_old to m24_old. Each is inserted right after its active
      // message, so it follows that message in rowid order.
      if (i % 4 == 0) message(nth(i) + "_old", "c1", "assistant", 100 + i / 3, false);
      // Adds five rows of the other conversation, m05_c2 to m25_c2. None of these may show up in a
      // page or total of c1.
      if (i % 5 == 0) message(nth(i) + "_c2", "c2", "user", 100 + i / 3);
    }
  }
  // Entries in args replace or extend the fixed conversation id; with no args, the defaults apply
  // and the newest page is read.
  Json page(const Json& args = Json::object()) {
    Json all = {{"conversationId", "c1"}};
    all.update(args);
    return ok("list_messages_page", all);
  }
};

TEST_F(MessageReadingCommandsTest, PagesWalkBackWithoutRepeatsOrGaps) {
  seed();
  const Json first = page();
  EXPECT_EQ(keys_of(first),
            (Ids{"messages", "has_older", "oldest_message_id", "total_active_count"}));
  // The newest ten are chosen, but they are listed oldest first.
  EXPECT_EQ(ids_of(first["messages"]), range(16, 25));
  EXPECT_EQ(first["has_older"], true);
  EXPECT_EQ(first["oldest_message_id"], "m16");
  EXPECT_EQ(first["total_active_count"], 25);
  // The anchor is excluded: the page before m16 ends at m15, so passing on oldest_message_id
  // neither repeats nor skips a message.
  const Json second = page({{"beforeMessageId", "m16"}});
  EXPECT_EQ(ids_of(second["messages"]), range(6, 15));
  const Json last = page({{"beforeMessageId", "m06"}});
  EXPECT_EQ(ids_of(last["messages"]), range(1, 5));
  // Five messages remained for a limit of ten, and the flag tells the caller to stop.
  EXPECT_EQ(last["has_older"], false);

  // The limits cover single steps, a last page of one message (24), an exact fit (25) and a limit
  // beyond the total (26).
  for (int limit : {1, 2, 3, 4, 7, 24, 25, 26}) {
    Ids walked;
    // Starts as null, which the command treats like an absent anchor, so the first turn reads the
    // newest page.
    Json anchor;
    // At limit 1 the walk takes 25 calls. The bound of 30 leaves room for that and still ends the
    // loop if has_older never turns false.
    for (int calls = 0; calls < 30; ++calls) {
      const Json got = page({{"limit", limit}, {"beforeMessageId", anchor}});
      const Ids ids = ids_of(got["messages"]);
      // Each page is older than those before it, so it goes in front to keep the collected ids
      // ascending.
      walked.insert(walked.begin(), ids.begin(), ids.end());
      EXPECT_EQ(got["total_active_count"], 25);
      if (!got["has_older"]) break;
      anchor = got["oldest_message_id"];
    }
    EXPECT_EQ(walked, range(1, 25)) << "limit " << limit;
  }
  EXPECT_EQ(ok("list_messages", {{"conversationId", "c1"}}).size(), 25u);
  EXPECT_EQ(ids_of(ok("list_messages", {{"conversationId", "c1"}})), range(1, 25));
}

TEST_F(MessageReadingCommandsTest, PageAnchorsAreOnlyPositions) {
  seed();
  // An inactive version and another conversation's message bound the page by
  // their place in time alone (each was stored right after the message of
  // the same second that it follows here).
  EXPECT_EQ(ids_of(page({{"limit", 3}, {"beforeMessageId", "m12_old"}})["messages"]),
            (Ids{"m10", "m11", "m12"}));
  // m09, m10 and m11 share the second 103 with m10_c2. Rowid settles the tie: m10 was stored
  // before the anchor and m11 after it, so the page ends at m10.
  EXPECT_EQ(ids_of(page({{"limit", 2}, {"beforeMessageId", "m10_c2"}})["messages"]),
            (Ids{"m09", "m10"}));
  // An id that is stored nowhere has no place in time, so it is refused instead of giving an empty
  // page.
  EXPECT_EQ(error("list_messages_page", {{"conversationId", "c1"}, {"beforeMessageId", "zz"}}),
            "Not found: Message zz");

  // Limit 0 reads nothing but still says whether something lies before.
  const Json zero = page({{"limit", 0}, {"beforeMessageId", "m02"}});
  EXPECT_EQ(zero["messages"], Json::array());
  // With no message in the page there is no oldest one, although older messages exist; a caller
  // cannot walk on from this answer.
  EXPECT_EQ(zero["oldest_message_id"], nullptr);
  // m01 lies before m02, so the flag comes from the anchor's position and not from the messages
  // read.
  EXPECT_EQ(zero["has_older"], true);
  EXPECT_EQ(page({{"limit", 0}, {"beforeMessageId", "m01"}})["has_older"], false);

  // The anchor exists but in another conversation, and the null limit counts as left out. The
  // answer is an empty page, not an error.
  const Json empty =
      ok("list_messages_page",
         {{"conversationId", "nobody"}, {"beforeMessageId", "m10"}, {"limit", nullptr}});
  EXPECT_EQ(base::json::compact(empty),
            R"({"messages":[],"has_older":false,"oldest_message_id":null,"total_active_count":0})");
  EXPECT_EQ(ok("list_messages", {{"conversationId", "nobody"}}), Json::array());

  // A negative number, a fraction and a numeric string are all refused as arguments. Only the
  // start of the text is compared, leaving the wording after the colon free.
  for (const Json& bad : {Json(-1), Json(1.5), Json("3")})
    EXPECT_TRUE(error("list_messages_page", {{"conversationId", "c1"}, {"limit", bad}})
                    .starts_with("invalid args `limit` for command `list_messages_page`: "))
        << bad;
}

TEST_F(MessageReadingCommandsTest, WindowsAndReadsAfterAnAnchor) {
  seed();
  // Without limits the window reaches four back from m25 and finds nothing after it, which gives
  // m21 to m25.
  const Json newest =
      ok("list_messages_window", {{"conversationId", "c1"}, {"anchorMessageId", "m25"}});
  EXPECT_EQ(keys_of(newest), (Ids{"messages", "has_older", "has_newer", "oldest_message_id",
                                  "newest_message_id", "total_active_count"}));
  EXPECT_EQ(ids_of(newest["messages"]), range(21, 25));
  EXPECT_EQ(newest["has_older"], true);
  EXPECT_EQ(newest["has_newer"], false);
  EXPECT_EQ(newest["oldest_message_id"], "m21");
  EXPECT_EQ(newest["newest_message_id"], "m25");
  EXPECT_EQ(newest["total_active_count"], 25);

  // A null limit selects the default: m01 has nothing before it and takes eight after, giving m01
  // to m09. For m17, limits of 16 and 8 reach exactly m01 and m25, so both flags must be false;
  // with 0 and 0, the anchor stands alone and the flags show which sides have more.
  static const struct {
    const char* anchor;
    // Held as Json so that one table can mix numbers with null.
    Json before, after;
    Ids ids;
    bool has_older, has_newer;
  } windows[] = {
      {"m01", nullptr, nullptr, range(1, 9), false, true},
      {"m10", 2, 3, range(8, 13), true, true},
      {"m17", 16, 8, range(1, 25), false, false},
      {"m17", 0, 0, {"m17"}, true, true},
      {"m01", 0, 0, {"m01"}, false, true},
      {"m25", 0, 0, {"m25"}, true, false},
  };
  for (const auto& w : windows) {
    const Json got = ok("list_messages_window", {{"conversationId", "c1"},
                                                 {"anchorMessageId", w.anchor},
                                                 {"beforeLimit", w.before},
                                                 {"afterLimit", w.after}});
    EXPECT_EQ(ids_of(got["messages"]), w.ids) << w.anchor << " " << w.before << " " << w.after;
    EXPECT_EQ(got["has_older"], w.has_older) << w.anchor;
    EXPECT_EQ(got["has_newer"], w.has_newer) << w.anchor;
  }

  const Json after = ok("list_messages_after",
                        {{"conversationId", "c1"}, {"afterMessageId", "m11"}, {"limit", 3}});
  EXPECT_EQ(ids_of(after["messages"]), range(12, 14));
  // True because m11, the anchor left out of the answer, and the messages before it are older than
  // m12.
  EXPECT_EQ(after["has_older"], true);
  EXPECT_EQ(after["has_newer"], true);
  EXPECT_EQ(after["newest_message_id"], "m14");
  // The default limit of ten stops at m24, one short of the end.
  EXPECT_EQ(ids_of(ok("list_messages_after",
                      {{"conversationId", "c1"}, {"afterMessageId", "m14"}})["messages"]),
            range(15, 24));
  // Reading past the newest message is a normal empty answer. The total and has_older still
  // describe the conversation, while both ids are null.
  EXPECT_EQ(base::json::compact(
                ok("list_messages_after", {{"conversationId", "c1"}, {"afterMessageId", "m25"}})),
            R"({"messages":[],"has_older":true,"has_newer":false,"oldest_message_id":null,)"
            R"("newest_message_id":null,"total_active_count":25})");

  // Anchors must be active messages of the conversation.
  for (const char* anchor : {"m12_old", "m10_c2", "zz"}) {
    // This is stricter than the page listing, where m12_old and m10_c2 are accepted as positions.
    EXPECT_EQ(
        error("list_messages_window", {{"conversationId", "c1"}, {"anchorMessageId", anchor}}),
        std::string("Not found: Message ") + anchor);
    EXPECT_EQ(error("list_messages_after", {{"conversationId", "c1"}, {"afterMessageId", anchor}}),
              std::string("Not found: Message ") + anchor);
  }
  // An unknown conversation cannot own the anchor, so here it leads to an error where the page
  // listing gives an empty answer.
  EXPECT_EQ(
      error("list_messages_window", {{"conversationId", "nobody"}, {"anchorMessageId", "m01"}}),
      "Not found: Message m01");
}

TEST_F(MessageReadingCommandsTest, TotalAndPageComeFromOneSnapshot) {
  seed();
  // The hook runs between the reads that make up one page and stores a message newer than the
  // rest. If those reads did not share a snapshot, "late" could appear in the total or the page
  // but not both.
  core::set_between_paging_reads_hook_for_testing([&] { message("late", "c1", "assistant", 999); });
  const Json got = page({{"limit", 3}});
  // Cleared before the next page, which would otherwise insert the same id a second time.
  core::set_between_paging_reads_hook_for_testing({});
  EXPECT_EQ(got["total_active_count"], 25);
  EXPECT_EQ(ids_of(got["messages"]), range(23, 25));

  // Shows that the insert did take place during the first call: now the total is 26 and "late" is
  // the newest. Without this, the checks above would also pass if the hook had not run.
  const Json next = page({{"limit", 3}});
  EXPECT_EQ(next["total_active_count"], 26);
  EXPECT_EQ(ids_of(next["messages"]), (Ids{"m24", "m25", "late"}));
}

TEST_F(MessageReadingCommandsTest, ListingsHandOverStoredImagesAsMediaUrls) {
  const std::string uri = "data:image/png;base64," + base::base64_encode(kPng);
  // Stored with raw SQL, so the row still holds its inline image when the first listing reads it.
  message("u1", "c1", "user", 1, true, "look ![x](" + uri + ")");
  message("u2", "c1", "user", 2);
  const Json page_result = page();
  const std::string content = page_result["messages"][0]["content"];
  EXPECT_TRUE(content.starts_with("look ![x](tarsk-media://stored/")) << content;
  // The row itself now holds the URL: the listing stored the image and rewrote the content, so a
  // later read finds no inline data.
  EXPECT_EQ(db_.value("SELECT content FROM messages WHERE id = 'u1'"), content);

  // Inline data that cannot be stored (here in the id itself) never leaves
  // either: the message goes out as the diagnostic placeholder.
  message("data:image/png;base64,AA", "c1", "user", 3);
  // The ranges are chosen so that each of the four answers includes the message with the bad id:
  // it follows u2 and lies within the default limits.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"list_messages", {{"conversationId", "c1"}}},
           {"list_messages_page", {{"conversationId", "c1"}}},
           {"list_messages_window", {{"conversationId", "c1"}, {"anchorMessageId", "u2"}}},
           {"list_messages_after", {{"conversationId", "c1"}, {"afterMessageId", "u1"}}}}) {
    // Searches the whole answer, not just the content, since the inline data sits in the id field.
    const std::string text = base::json::compact(ok(command, args));
    EXPECT_EQ(text.find("data:image/"), std::string::npos) << command;
    EXPECT_NE(text.find("[内嵌图片迁移失败"), std::string::npos) << command;
  }
}

TEST_F(MessageReadingCommandsTest, SummariesOutlineUserAndAssistantMessages) {
  // Longer than the preview, which keeps 120 characters.
  const std::string long_text(300, 'a');
  std::string chinese;
  // This character takes three bytes in UTF-8, so the text tells a cut by characters from a cut by
  // bytes.
  for (int i = 0; i < 200; ++i) chinese += "汉";
  // Long enough that the preview ends inside the image data.
  const std::string uri = "data:image/png;base64," + std::string(200, 'Q');
  message("s", "c1", "system", 1);
  message("u1", "c1", "user", 2, true, long_text);
  message("a1", "c1", "assistant", 3, true, "short\n reply",
          ", provider_id, model_id, parent_message_id", ", 'p', 'm', 'u1'");
  message("a1b", "c1", "assistant", 3, false, "other version");
  message("t", "c1", "tool", 4);
  message("u2", "c1", "user", 5, true, chinese);
  message("a2", "c1", "assistant", 6, true, "![alt](" + uri + ")");
  message("a3", "c1", "assistant", 7, true,
          "<img src=\"DATA:IMAGE/png;base64,AAAA\" alt=\"x\"> after");

  const Json summaries = ok("list_message_summaries", {{"conversationId", "c1"}});
  // The system and tool messages and the inactive version a1b are left out; the rest stay in time
  // order.
  EXPECT_EQ(ids_of(summaries), (Ids{"u1", "a1", "u2", "a2", "a3"}));
  // The line break in the preview is kept as it was written, and the last key links the reply to
  // its user message.
  EXPECT_EQ(base::json::compact(summaries[1]),
            R"({"id":"a1","role":"assistant","content_preview":"short\n reply","provider_id":"p",)"
            R"("model_id":"m","created_at":3,"parent_message_id":"u1"})");
  EXPECT_EQ(summaries[0]["content_preview"], std::string(120, 'a'));
  EXPECT_EQ(summaries[0]["provider_id"], nullptr);
  // 120 characters of three bytes each are 360 bytes; a cut at 120 bytes would have left only 40
  // characters.
  EXPECT_EQ(summaries[2]["content_preview"], chinese.substr(0, 120 * 3));
  // The closing parenthesis is missing because the data runs past the cut; the piece left over is
  // still replaced by the placeholder.
  EXPECT_EQ(summaries[3]["content_preview"], "![alt]([图片接收中]");
  // The scheme is matched without regard to case, and the replacement ends at the quote, so the
  // markup and text after the short image survive.
  EXPECT_EQ(summaries[4]["content_preview"], "<img src=\"[图片接收中]\" alt=\"x\"> after");

  // Switching the version shows the other one in its place.
  db_.exec("UPDATE messages SET is_active = 1 - is_active WHERE id IN ('a1', 'a1b')");
  // a1b has the same time as a1, so it takes its place between u1 and u2.
  EXPECT_EQ(ids_of(ok("list_message_summaries", {{"conversationId", "c1"}})),
            (Ids{"u1", "a1b", "u2", "a2", "a3"}));

  db_.exec("UPDATE messages SET model_id = 'x data:image/png' WHERE id = 'u2'");
  // The check looks beyond the preview, and the start of a data URI is enough to trigger it. One
  // bad summary fails the listing, and the error names both message and field.
  EXPECT_EQ(error("list_message_summaries", {{"conversationId", "c1"}}),
            "Message u2 cannot be returned over IPC: unresolved inline media remains in model_id");
  EXPECT_EQ(ok("list_message_summaries", {{"conversationId", "nobody"}}), Json::array());
}

TEST_F(MessageReadingCommandsTest, StatsCountActiveRowsAndAverageQualifyingOnes) {
  // Begins with a comma because message() appends it to its own column list; the value strings
  // below follow the same order.
  const char* kFigures =
      ", prompt_tokens, completion_tokens, tokens_per_second, first_token_latency_ms";
  // With no rows the sums are 0 but the means are null, so "no data" is not mistaken for a speed
  // or latency of zero.
  EXPECT_EQ(base::json::compact(ok("get_conversation_stats", {{"conversationId", "c1"}})),
            R"({"total_messages":0,"total_user_messages":0,"total_assistant_messages":0,)"
            R"("total_prompt_tokens":0,"total_completion_tokens":0,"total_tokens":0,)"
            R"("avg_tokens_per_second":null,"avg_first_token_latency_ms":null,)"
            R"("avg_response_time_ms":null})");

  message("u1", "c1", "user", 1);
  // The response time is the latency plus the time to produce the tokens: 800 ms + 200 / 50.0 s =
  // 800 + 4000 = 4800 ms.
  message("a1", "c1", "assistant", 2, true, "r", kFigures, ", 12, 200, 50.0, 800");
  // An inactive version with large figures: a single one of them counted would change the result
  // visibly.
  message("a1b", "c1", "assistant", 2, false, "r", kFigures, ", 1000, 1000, 10.0, 10");
  EXPECT_EQ(base::json::compact(ok("get_conversation_stats", {{"conversationId", "c1"}})),
            R"({"total_messages":2,"total_user_messages":1,"total_assistant_messages":1,)"
            R"("total_prompt_tokens":12,"total_completion_tokens":200,"total_tokens":212,)"
            R"("avg_tokens_per_second":50.0,"avg_first_token_latency_ms":800.0,)"
            R"("avg_response_time_ms":4800.0})");

  // Speeds of 0 or none leave the speed and response means but count for
  // latency; system and tool rows count only in the total and the sums.
  message("a2", "c1", "assistant", 3, true, "r", kFigures, ", NULL, 10, 0, 400");
  message("a3", "c1", "assistant", 4, true, "r", kFigures, ", NULL, 10, NULL, 300");
  message("t", "c1", "tool", 5, true, "r", kFigures, ", 3, NULL, 100.0, NULL");
  const Json mixed = ok("get_conversation_stats", {{"conversationId", "c1"}});
  // The rows u1, a1, a2, a3 and t; the inactive a1b is not among them.
  EXPECT_EQ(mixed["total_messages"], 5);
  EXPECT_EQ(mixed["total_assistant_messages"], 3);
  // The prompt tokens are 12 + 3 = 15 and the completion tokens 200 + 10 + 10 = 220; a missing
  // figure adds nothing.
  EXPECT_EQ(mixed["total_tokens"], 235);
  // The tool row's speed is part of this mean: (50 + 100) / 2 = 75. The 0 of a2 and the missing
  // speed of a3 are left out instead of pulling it down.
  EXPECT_EQ(mixed["avg_tokens_per_second"], 75.0);
  // The mean of 800, 400 and 300; the tool row has no latency and is not counted as zero.
  EXPECT_EQ(mixed["avg_first_token_latency_ms"], 500.0);
  // Only a1 has all three figures the calculation needs, so the value is the same as before: a2
  // and a3 lack a usable speed, and t lacks tokens and latency.
  EXPECT_EQ(mixed["avg_response_time_ms"], 4800.0);

  // Switching the active version changes the figures.
  db_.exec("UPDATE messages SET is_active = 1 - is_active WHERE id IN ('a1', 'a1b')");
  const Json switched = ok("get_conversation_stats", {{"conversationId", "c1"}});
  // Now a1b's 1000 replaces a1's 12, beside the tool row's 3.
  EXPECT_EQ(switched["total_prompt_tokens"], 1003);
  // The switched-in version takes 10 ms + 1000 / 10.0 s = 10 + 100000 = 100010 ms.
  EXPECT_EQ(switched["avg_response_time_ms"], 100010.0);
}

TEST_F(MessageReadingCommandsTest, JsonExportMatchesItsGoldenText) {
  // Sets some columns and leaves others, so that the expected text covers given values, nulls and
  // defaults. The second target has an explicit null thinking level and the first has none; the
  // export must keep that difference.
  db_.exec(
      "UPDATE conversations SET title = 'Trip', system_prompt = 'Be brief', temperature = 0.7, "
      "top_p = 0.5, max_tokens = 1024, search_enabled = 1, thinking_level = 'high', "
      "enabled_mcp_server_ids = '[\"fs\"]', message_count = 2, context_compression = 1, "
      "context_strategy_override = 'smart_summary', multi_model_display_mode_override = "
      "'side-by-side', multi_model_targets_json = '[{\"providerId\":\"p\",\"modelId\":\"a\"},"
      "{\"providerId\":\"q\",\"modelId\":\"b\",\"thinkingLevel\":null}]', sort_order = 3, "
      "created_at = 100, updated_at = 200 WHERE id = 'c1'");
  // The first attachment has no data, the second no id or file path. The export writes the missing
  // id and path as empty strings, but leaves the missing data key out.
  db_.exec(
      "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
      "is_active, status) VALUES ('u1', 'c1', 'user', 'Hi', '[{\"id\":\"f1\",\"file_type\":"
      "\"text/plain\",\"file_name\":\"a.txt\",\"file_path\":\"files/a.txt\",\"file_size\":3},"
      "{\"file_type\":\"text/plain\",\"file_name\":\"b.txt\",\"file_size\":2,\"data\":\"aGk=\"}]',"
      " 10, 1, 'complete')");
  message("a1", "c1", "assistant", 11, true, "Hello",
          ", provider_id, model_id, completion_tokens, parent_message_id, tokens_per_second, "
          "first_token_latency_ms",
          ", 'p', 'a', 5, 'u1', 12.5, 300");
  // An inactive version, which must not appear among the exported messages.
  message("a1b", "c1", "assistant", 11, false, "Old");

  const Json exported = ok("export_conversation", {{"conversationId", "c1"}, {"format", "json"}});
  // The whole text is compared, so key order, indentation and nulls are all fixed. The temperature
  // shows that 0.7 passes through single precision, which turns it into 0.699999988079071; 0.5 and
  // 12.5 are exact in binary and come out unchanged.
  EXPECT_EQ(exported.get<std::string>(), R"({
  "conversation": {
    "id": "c1",
    "title": "Trip",
    "model_id": "m",
    "provider_id": "p",
    "system_prompt": "Be brief",
    "temperature": 0.699999988079071,
    "max_tokens": 1024,
    "top_p": 0.5,
    "frequency_penalty": null,
    "search_enabled": true,
    "search_provider_id": null,
    "thinking_budget": null,
    "thinking_level": "high",
    "enabled_mcp_server_ids": [
      "fs"
    ],
    "enabled_knowledge_base_ids": [],
    "enabled_memory_namespace_ids": [],
    "message_count": 2,
    "is_pinned": false,
    "is_archived": false,
    "context_compression": true,
    "context_strategy_override": "smart_summary",
    "context_message_limit": null,
    "compression_keep_last_n": null,
    "multi_model_display_mode_override": "side-by-side",
    "multi_model_targets": [
      {
        "providerId": "p",
        "modelId": "a"
      },
      {
        "providerId": "q",
        "modelId": "b",
        "thinkingLevel": null
      }
    ],
    "multi_model_continuation_mode": "selected",
    "category_id": null,
    "parent_conversation_id": null,
    "sort_order": 3,
    "mode": "chat",
    "tab_pin_order": null,
    "created_at": 100,
    "updated_at": 200
  },
  "messages": [
    {
      "id": "u1",
      "conversation_id": "c1",
      "role": "user",
      "content": "Hi",
      "provider_id": null,
      "model_id": null,
      "token_count": null,
      "prompt_tokens": null,
      "completion_tokens": null,
      "attachments": [
        {
          "id": "f1",
          "file_type": "text/plain",
          "file_name": "a.txt",
          "file_path": "files/a.txt",
          "file_size": 3
        },
        {
          "id": "",
          "file_type": "text/plain",
          "file_name": "b.txt",
          "file_path": "",
          "file_size": 2,
          "data": "aGk="
        }
      ],
      "thinking": null,
      "created_at": 10,
      "parent_message_id": null,
      "version_index": 0,
      "is_active": true,
      "tool_calls_json": null,
      "tool_call_id": null,
      "status": "complete",
      "tokens_per_second": null,
      "first_token_latency_ms": null
    },
    {
      "id": "a1",
      "conversation_id": "c1",
      "role": "assistant",
      "content": "Hello",
      "provider_id": "p",
      "model_id": "a",
      "token_count": null,
      "prompt_tokens": null,
      "completion_tokens": 5,
      "attachments": [],
      "thinking": null,
      "created_at": 11,
      "parent_message_id": "u1",
      "version_index": 0,
      "is_active": true,
      "tool_calls_json": null,
      "tool_call_id": null,
      "status": "complete",
      "tokens_per_second": 12.5,
      "first_token_latency_ms": 300
    }
  ]
})");
  const Json empty = ok("export_conversation", {{"conversationId", "c2"}, {"format", "json"}});
  // An empty list stays on one line, and the text ends with the closing brace, without a line
  // break.
  EXPECT_TRUE(empty.get<std::string>().ends_with("\n  },\n  \"messages\": []\n}"));
}

TEST_F(MessageReadingCommandsTest, MarkdownExportAndFormatChecks) {
  // The title contains Markdown marks of its own to show that the export copies them as they are:
  // the heading becomes "# # Plan *now*".
  conversation("c3", "# Plan *now*");
  message("s", "c3", "system", 1, true, "rules");
  // An empty message still gets its heading. The two line breaks before the content and the two
  // after it then stand together as four.
  message("u", "c3", "user", 2, true, "");
  message("a", "c3", "assistant", 3, true, "**done**");
  message("a_old", "c3", "assistant", 3, false, "old");
  message("t", "c3", "tool", 4, true, "{}");
  EXPECT_EQ(ok("export_conversation", {{"conversationId", "c3"}, {"format", "markdown"}}),
            "# # Plan *now*\n\n## System\n\nrules\n\n## User\n\n\n\n## Assistant\n\n**done**\n\n"
            "## Tool\n\n{}\n\n");
  // A conversation without messages exports as its title alone.
  EXPECT_EQ(ok("export_conversation", {{"conversationId", "c2"}, {"format", "markdown"}}),
            "# t\n\n");

  // The name must match exactly: other capitals, an abbreviation or a leading space are refused,
  // and the error repeats the text as given.
  for (const char* format : {"JSON", "Markdown", "md", " json"})
    EXPECT_EQ(error("export_conversation", {{"conversationId", "c3"}, {"format", format}}),
              std::string("Unsupported export format: ") + format);
  // Both arguments are wrong here, and the conversation is the one reported.
  EXPECT_EQ(error("export_conversation", {{"conversationId", "nobody"}, {"format", "md"}}),
            "Not found: Conversation nobody");

  // Stored images leave as media URLs, and the message stays stored so.
  const std::string uri = "data:image/png;base64," + base::base64_encode(kPng);
  message("img", "c3", "user", 5, true, "see ![p](" + uri + ")");
  const std::string text =
      ok("export_conversation", {{"conversationId", "c3"}, {"format", "markdown"}});
  // The export command itself turns the image into a URL: no listing has read this message before.
  EXPECT_EQ(text.find("data:image/"), std::string::npos);
  const std::string stored = db_.value("SELECT content FROM messages WHERE id = 'img'");
  EXPECT_TRUE(stored.starts_with("see ![p](tarsk-media://stored/")) << stored;
  // The newest message comes last, and its exported content equals what the database now holds.
  EXPECT_TRUE(text.ends_with("## User\n\n" + stored + "\n\n"));
}

}  // namespace
}  // namespace tarsk::app
