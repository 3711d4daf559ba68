// The conversation commands of the real program through its bridge, on its
// own migrated database file: the sidebar's order and switches at the 32-bit
// edges, the update's strategy coupling, search, branching, deletion with
// stored files, and the reply versions. Messages are written into the file
// the way the chat turn stores them (a user row, its replies as versions
// with the user's time + 1, the message count raised per row).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Each test gets its own fixture object, so its own started program and database. The tests send
// commands through ok() and error(), which give the reply or the error text, and use exec(),
// column() and value() to set up or check rows behind the program's back.
class ConversationCommandsE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    // A fatal assertion inside a helper only leaves that helper. The macro makes SetUp stop as
    // well, so no provider row is written after a failed start.
    ASSERT_NO_FATAL_FAILURE(start({{"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}));
    // create() names this provider in every conversation it makes, so the row has to exist before
    // the first test body runs.
    ASSERT_NO_FATAL_FAILURE(add_provider_row("p"));
  }

  std::string create(const std::string& title) {
    return ok("create_conversation",
              {{"title", title}, {"modelId", "m"}, {"providerId", "p"}})["id"]
        .get<std::string>();
  }

  fs::path documents() const { return home_.path() / "Documents" / "tarsk"; }
  // Opens the database anew for each query, so the result reflects what the file holds at that
  // moment and not an earlier read.
  std::string value(const std::string& sql) {
    auto conn = open_program_database();
    return testing::query_value(conn, sql);
  }

  // One stored message, as the chat turn writes it.
  void message(const std::string& conversation, const std::string& id, const std::string& role,
               std::int64_t at, const std::string& content,
               std::optional<std::string> parent = std::nullopt, int version = 0,
               bool active = true) {
    // A missing parent is written as a bare NULL, not as quoted text, so that a user row has no
    // parent at all. The status is complete for every row made here.
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "parent_message_id, version_index, is_active, status) VALUES ('" +
        id + "', '" + conversation + "', '" + role + "', '" + content + "', '[]', " +
        std::to_string(at) + ", " + (parent ? "'" + *parent + "'" : "NULL") + ", " +
        std::to_string(version) + ", " + (active ? "1" : "0") + ", 'complete')");
    // Raised for inactive versions too: a question with three reply versions counts as four.
    exec("UPDATE conversations SET message_count = message_count + 1 WHERE id = '" + conversation +
         "'");
  }

  // The (id, sort_order) pairs of list_conversations.
  std::vector<std::pair<std::string, std::int64_t>> sidebar() {
    // A vector of pairs keeps the order of the reply, which is the thing the caller compares.
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& c : ok("list_conversations"))
      out.emplace_back(c["title"].get<std::string>(), c["sort_order"].get<std::int64_t>());
    return out;
  }
  // A NULL column reads as -999, since stoll needs digits to parse. No test here expects that
  // number as a position, so a lost value shows up as a mismatch.
  std::int64_t field(const std::string& id, const std::string& name) {
    return std::stoll(
        value("SELECT ifnull(" + name + ", -999) FROM conversations WHERE id = '" + id + "'"));
  }
};

// The steps build on each other: a, b, c and p stay in one database, and each expected position
// follows from the moves before it. A step inserted in the middle shifts the numbers after it.
TEST_F(ConversationCommandsE2eTest, SidebarOrderAndSwitchesHoldAtTheInt32Edges) {
  const Json first = ok("create_conversation", {{"title", "a"},
                                                {"modelId", "m"},
                                                {"providerId", "builtin_openai"},
                                                {"systemPrompt", nullptr}});
  // Pins the full shape of the reply, so adding or dropping a field of the conversation fails here
  // first.
  ASSERT_EQ(first.size(), 33u);
  EXPECT_EQ(first["sort_order"], 0);
  EXPECT_TRUE(first["system_prompt"].is_null());
  EXPECT_EQ(first["mode"], "chat");
  // The conversation was created with builtin_openai, yet the reply must carry an id without that
  // prefix.
  EXPECT_FALSE(first["provider_id"].get<std::string>().starts_with("builtin_"));
  const std::string a = first["id"].get<std::string>();
  const std::string b = create("b");
  // A new conversation goes in front of its section, one below the lowest position: a has 0, so b
  // gets -1.
  EXPECT_EQ(field(b, "sort_order"), -1);

  // Creating at the bottom edge renumbers the section behind the newcomer.
  exec("UPDATE conversations SET sort_order = -2147483648 WHERE id = '" + b + "'");
  // b holds the smallest 32-bit integer, and one below it does not fit. The section is therefore
  // counted afresh from the newcomer: c 0, b 1, a 2.
  const std::string c = create("c");
  EXPECT_EQ(field(c, "sort_order"), 0);
  EXPECT_EQ(field(b, "sort_order"), 1);
  EXPECT_EQ(field(a, "sort_order"), 2);

  // Pinning into a pinned section already at the edge renumbers that section.
  const std::string p = create("p");
  // The row is pinned by hand because the command would choose the position itself. With
  // updated_at = 1 it is also the older of the two pinned rows, which puts it after a in the list
  // below.
  exec(
      "UPDATE conversations SET is_pinned = 1, sort_order = -2147483648, updated_at = 1 "
      "WHERE id = '" +
      p + "'");
  // a comes from the unpinned section and takes the front of the pinned one. p moves from the edge
  // to 1, just as b did above.
  const Json pinned = ok("toggle_pin_conversation", {{"id", a}});
  EXPECT_EQ(pinned["is_pinned"], true);
  EXPECT_EQ(pinned["sort_order"], 0);
  EXPECT_EQ(field(p, "sort_order"), 1);
  // Pinned first; inside each group the latest change first.
  const auto listed = sidebar();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].first, "a");
  EXPECT_EQ(listed[1].first, "p");

  // Tab positions: largest + 1, gaps kept, updated_at untouched.
  exec("UPDATE conversations SET updated_at = 5");
  // The loop hands out 1, 2 and 3 in the order a, b, c.
  for (const auto& id : {a, b, c})
    ok("set_conversation_tab_pinned", {{"id", id}, {"pinned", true}});
  ok("set_conversation_tab_pinned", {{"id", b}, {"pinned", false}});
  // Unpinning b left a gap at 2. The largest position is still c's 3, so b returns at 4 and the
  // gap is not filled.
  EXPECT_EQ(ok("set_conversation_tab_pinned", {{"id", b}, {"pinned", true}})["tab_pin_order"], 4);
  EXPECT_EQ(field(a, "tab_pin_order"), 1);
  EXPECT_EQ(field(c, "tab_pin_order"), 3);
  // All rows were set to 5 before the tab changes, so a touched timestamp would show as another
  // number.
  EXPECT_EQ(field(b, "updated_at"), 5);

  // Archiving drops the tab position and moves the row to the archive list.
  const Json archived = ok("toggle_archive_conversation", {{"id", c}});
  EXPECT_TRUE(archived["tab_pin_order"].is_null());
  EXPECT_EQ(ok("list_archived_conversations").size(), 1u);
  EXPECT_EQ(error("set_conversation_tab_pinned", {{"id", c}, {"pinned", true}}),
            "Validation error: Cannot pin an archived conversation to the tab bar");
  // Archiving takes the row out of the sidebar, but it can still be read by its id.
  EXPECT_EQ(ok("get_conversation_snapshot", {{"id", c}})["is_archived"], true);
  // Back at the front of its section.
  EXPECT_EQ(ok("toggle_archive_conversation", {{"id", c}})["sort_order"], 0);
  // While c was archived, b at 1 was the lowest of the unpinned rows. c fits in at 0, so b keeps
  // its place and nothing is renumbered.
  EXPECT_EQ(field(b, "sort_order"), 1);

  // A manual order for the uncategorised conversations, pinned ones included.
  EXPECT_EQ(error("reorder_conversations", {{"conversationIds", {a, a, b}}}),
            "Validation error: Conversation order contains duplicate IDs");
  // Two ids without a repeat, but a and p are left out. Pinned conversations count as part of the
  // container as well.
  EXPECT_EQ(error("reorder_conversations", {{"conversationIds", {b, c}}}),
            "Validation error: Conversation order must contain every active root conversation in "
            "the target container exactly once");
  exec("UPDATE conversations SET updated_at = 5");
  EXPECT_TRUE(
      ok("reorder_conversations", {{"categoryId", nullptr}, {"conversationIds", {c, p, b, a}}})
          .is_null());
  // The positions follow the given list straight through, although c and b are unpinned and p and
  // a are pinned.
  EXPECT_EQ((std::vector<std::int64_t>{field(c, "sort_order"), field(p, "sort_order"),
                                       field(b, "sort_order"), field(a, "sort_order")}),
            (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Reordering must not count as a change to the conversations: all four rows keep the 5 set just
  // before.
  EXPECT_EQ(value("SELECT count(*) FROM conversations WHERE updated_at = 5"), "4");

  EXPECT_EQ(error("get_conversation_snapshot", {{"id", "nope"}}), "Not found: Conversation nope");
  EXPECT_EQ(error("toggle_pin_conversation", {{"id", "nope"}}), "Not found: Conversation nope");
}

// The context strategy and the compression flag describe one choice in two fields, so an update of
// either must leave both in agreement.
TEST_F(ConversationCommandsE2eTest, UpdateKeepsTheStrategyAndCompressionInStep) {
  const std::string id = create("u");
  // Clearing the override inherits the settings' strategy.
  Json settings = ok("get_settings");
  // One key is changed in the full settings object, and the whole object is sent back, so the
  // other settings keep their values.
  settings["default_context_strategy"] = "smart_summary";
  ok("save_settings", {{"settings", settings}});
  // The cases run in order on one conversation. The third clears the raw_truncate left by the
  // second, and compression comes back on because the settings say smart_summary. In the last two
  // both fields are sent and disagree, and the strategy wins: raw_strict turns compression off
  // although true was sent, smart_summary turns it on although false was sent.
  struct Case {
    Json input;
    Json strategy;
    bool compression;
  } cases[] = {
      {{{"context_compression", true}}, "smart_summary", true},
      {{{"context_compression", false}}, "raw_truncate", false},
      {{{"context_strategy_override", nullptr}}, nullptr, true},
      {{{"context_strategy_override", "raw_strict"}, {"context_compression", true}},
       "raw_strict",
       false},
      {{{"context_strategy_override", "smart_summary"}, {"context_compression", false}},
       "smart_summary",
       true},
  };
  for (const auto& c : cases) {
    const Json updated = ok("update_conversation", {{"id", id}, {"input", c.input}});
    // The input is printed on failure, as the line number is the same for all cases.
    EXPECT_EQ(updated["context_strategy_override"], c.strategy) << c.input;
    EXPECT_EQ(updated["context_compression"], c.compression) << c.input;
  }

  const Json provider =
      ok("update_conversation", {{"id", id}, {"input", {{"provider_id", "builtin_openai"}}}});
  // An update must replace the builtin_ id just as creating does.
  EXPECT_FALSE(provider["provider_id"].get<std::string>().starts_with("builtin_"));
  // -1 is the first value below the allowed range.
  EXPECT_EQ(error("update_conversation", {{"id", id}, {"input", {{"context_message_limit", -1}}}}),
            "Validation error: context_message_limit must be an integer between 0 and 2147483647");
  // An array is rejected as an argument before any field is looked at. Only the start of the text
  // is compared; the detail after the colon is left open.
  EXPECT_TRUE(error("update_conversation", {{"id", id}, {"input", Json::array()}})
                  .starts_with("invalid args `input` for command `update_conversation`: "));
  // An empty object is a valid input, so the unknown id is the only thing left to fail on.
  EXPECT_EQ(error("update_conversation", {{"id", "nope"}, {"input", Json::object()}}),
            "Not found: Conversation nope");
}

// Four conversations cover a match in the title, a match in a message, a match inside a code
// block, and an archived one with matching words.
TEST_F(ConversationCommandsE2eTest, SearchFindsTitlesAndSnippetsButNeverArchivedOnes) {
  const std::string titled = create("Quarterly \"plan\"");
  const std::string body = create("Notes");
  const std::string code = create("Snippets");
  const std::string hidden = create("Quarterly archive");
  message(body, "m1", "user", 10, "the quarterly \"plan\" is ready");
  message(code, "m2", "user", 10,
          "```html\n<img src=\"data:image/png;base64,iVBORw0KGgoAAAA\"> plan\n```");
  message(hidden, "m3", "user", 10, "quarterly plan archived");
  // Archived only after its message is written, so there is matching text stored in it.
  ok("toggle_archive_conversation", {{"id", hidden}});

  // U+3000 is the ideographic space. A query of nothing but white space finds nothing, rather than
  // everything.
  EXPECT_EQ(ok("search_conversations", {{"query", " \u3000 "}}), Json::array());

  // The outer spaces and the letter case must not matter, and the double quotes must not break the
  // search. The code conversation lacks the word quarterly, so two hits remain.
  const Json hits = ok("search_conversations", {{"query", "  quarterly \"PLAN\"  "}});
  ASSERT_EQ(hits.size(), 2u) << hits;
  EXPECT_EQ(hits[0]["conversation"]["id"], titled);
  // This conversation was found by its title and has no messages, so there is no text to preview.
  // The title hit is listed ahead of the message hit.
  EXPECT_TRUE(hits[0]["matched_message_preview"].is_null());
  EXPECT_EQ(hits[1]["conversation"]["id"], body);
  EXPECT_EQ(hits[1]["matched_message_preview"], "the quarterly \"plan\" is ready");

  // A data URI inside a code block is masked in the preview.
  const Json masked = ok("search_conversations", {{"query", "plan"}});
  // The place of this hit in the list is not fixed, so it is looked up by id. Without the flag the
  // test would pass if the conversation were not found at all.
  bool found = false;
  for (const auto& hit : masked) {
    if (hit["conversation"]["id"] != code) continue;
    found = true;
    const std::string preview = hit["matched_message_preview"].get<std::string>();
    EXPECT_EQ(preview.find("data:image/"), std::string::npos) << preview;
  }
  EXPECT_TRUE(found) << masked;
}

// The source has two question groups with a context-clear marker between them, at times 100, 200
// and 300. One branch ends before the marker and one after it.
TEST_F(ConversationCommandsE2eTest, BranchTakesAnInactiveVersionAndStartsAfterTheLastMarker) {
  const std::string source = create("source");
  message(source, "u1", "user", 100, "first question");
  message(source, "v1a", "assistant", 101, "answer a", "u1", 0, false);
  message(source, "v1b", "assistant", 101, "answer b", "u1", 1, true);
  message(source, "clear", "system", 200, "<!-- context-clear -->");
  message(source, "u2", "user", 300, "second question");
  message(source, "v2", "assistant", 301, "second answer", "u2", 0, true);

  // v1a is the inactive version of the first reply. The branch must follow the message that was
  // asked for and not the active v1b, which leaves u1 and v1a, so a count of 2. The null title
  // falls back to the title of the source.
  const Json at_version = ok("branch_conversation", {{"conversationId", source},
                                                     {"untilMessageId", "v1a"},
                                                     {"asChild", true},
                                                     {"title", nullptr}});
  EXPECT_EQ(at_version["title"], "source");
  EXPECT_EQ(at_version["parent_conversation_id"], source);
  EXPECT_EQ(at_version["message_count"], 2);
  const std::string copy = at_version["id"].get<std::string>();
  // v1a is stored with is_active 0 in the source, so the 1 after "answer a" shows that the copy
  // made it the active reply. The filter on the new id is needed because the source rows stay in
  // the same table.
  EXPECT_EQ(column("SELECT content || ':' || is_active FROM messages WHERE conversation_id = '" +
                   copy + "' ORDER BY created_at, rowid"),
            (std::vector<std::string>{"first question:1", "answer a:1"}));

  const Json after_marker =
      ok("branch_conversation",
         {{"conversationId", source}, {"untilMessageId", "v2"}, {"asChild", false}, {"title", ""}});
  // An empty title is a given title and is kept, unlike null above.
  EXPECT_EQ(after_marker["title"], "");
  // The copy starts after the marker at 200: the first question, its replies and the marker itself
  // are all left out.
  EXPECT_EQ(column("SELECT content FROM messages WHERE conversation_id = '" +
                   after_marker["id"].get<std::string>() + "' ORDER BY created_at, rowid"),
            (std::vector<std::string>{"second question", "second answer"}));

  EXPECT_EQ(error("branch_conversation",
                  {{"conversationId", source}, {"untilMessageId", "nope"}, {"asChild", false}}),
            "Not found: Message nope in conversation");
}

// All three files are uploaded for the conversation that gets deleted. They differ in who else
// links to them and in whether they are still on disk.
TEST_F(ConversationCommandsE2eTest, DeletionKeepsSharedFilesAndToleratesMissingOnes) {
  const std::string doomed = create("doomed");
  const std::string keeper = create("keeper");
  auto upload = [&](const std::string& name, const std::string& bytes) {
    // The eight bytes are the PNG signature, which fits the declared image/png. The text after it
    // gives each file different content.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + bytes;
    return ok("upload_file", {{"data", base::base64_encode(png)},
                              {"fileName", name},
                              {"mimeType", "image/png"},
                              {"conversationId", doomed}});
  };
  const Json own = upload("own.png", "own");
  const Json shared = upload("shared.png", "shared");
  const Json gone = upload("gone.png", "gone");
  // This is the form in which message text refers to a stored file, by its id.
  auto link = [](const Json& file) {
    return "![](tarsk-media://stored/" + file["id"].get<std::string>() + ")";
  };
  message(doomed, "d1", "user", 10, link(own) + link(shared) + link(gone));
  // The only thing that protects the shared file is this link from another conversation, since it
  // was uploaded for the doomed one.
  message(keeper, "k1", "user", 10, link(shared));
  auto path = [&](const Json& file) {
    // storage_path is relative to the documents folder, so it has to be joined to it before the
    // disk is checked.
    return documents() / file["storage_path"].get<std::string>();
  };
  // Only the file goes; its row in stored_files stays. The deletion then meets a row without a
  // file and must still succeed.
  fs::remove(path(gone));

  EXPECT_TRUE(ok("delete_conversation", {{"id", doomed}}).is_null());
  EXPECT_FALSE(fs::exists(path(own)));
  EXPECT_TRUE(fs::exists(path(shared)));
  // The row of the missing file has to go too, so shared is the only one left.
  EXPECT_EQ(column("SELECT id FROM stored_files"),
            (std::vector<std::string>{shared["id"].get<std::string>()}));
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE conversation_id = '" + doomed + "'"), "0");

  // A second deletion is an error and not a silent success. The wording has no "Not found: "
  // prefix, unlike the errors of the snapshot and pin commands.
  EXPECT_EQ(error("delete_conversation", {{"id", doomed}}),
            "Conversation " + doomed + " not found");
}

// The question u has three reply versions plus a tool step s and its result r. The raw inserts for
// s and r bypass message(), so message_count is not raised for them.
TEST_F(ConversationCommandsE2eTest, VersionsAreListedSwitchedAndDeletedAsAGroup) {
  const std::string conv = create("versions");
  message(conv, "u", "user", 100, "question");
  message(conv, "v0", "assistant", 101, "zero", "u", 0, false);
  message(conv, "v1", "assistant", 101, "one", "u", 1, true);
  message(conv, "v2", "assistant", 101, "two", "u", 2, false);
  // A tool step and its result: stored, never counted.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
      "parent_message_id, version_index, is_active, status, tool_calls_json) VALUES ('s', '" +
      conv + "', 'assistant', '', '[]', 101, 'u', -1, 1, 'complete', '[]')");
  // r hangs below s, not directly below u, so deleting the group has to go down two levels to
  // reach it.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
      "parent_message_id, version_index, is_active, status, tool_call_id) VALUES ('r', '" +
      conv + "', 'tool', 'result', '[]', 101, 's', -1, 1, 'complete', 'call')");
  message(conv, "later", "user", 200, "later");

  const Json versions =
      ok("list_message_versions", {{"conversationId", conv}, {"parentMessageId", "u"}});
  // s is a child of u as well, but its version_index of -1 keeps it out of the versions.
  ASSERT_EQ(versions.size(), 3u);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& v : versions)
    seen.emplace_back(v["id"].get<std::string>(), v["is_active"].get<bool>());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"v0", false}, {"v1", true}, {"v2", false}}));

  const Json batch = ok("list_message_versions_batch",
                        {{"conversationId", conv}, {"parentMessageIds", {"u", "none", "u"}}});
  // u was asked for twice and appears under one key. A parent without replies still gets its key,
  // with an empty array.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch["u"].size(), 3u);
  EXPECT_EQ(batch["none"], Json::array());
  // Json::array() is spelled out because empty braces do not make an array in nlohmann::json.
  EXPECT_EQ(ok("list_message_versions_batch",
               {{"conversationId", conv}, {"parentMessageIds", Json::array()}}),
            Json::object());

  EXPECT_TRUE(ok("switch_message_version",
                 {{"conversationId", conv}, {"parentMessageId", "u"}, {"messageId", "v2"}})
                  .is_null());
  EXPECT_EQ(error("switch_message_version",
                  {{"conversationId", conv}, {"parentMessageId", "u"}, {"messageId", "nope"}}),
            "Not found: Message nope");
  // v1 exists, but its parent is u. This is a different error from an unknown id, and the switch
  // made just before must survive both failures.
  EXPECT_EQ(error("switch_message_version",
                  {{"conversationId", conv}, {"parentMessageId", "later"}, {"messageId", "v1"}}),
            "Validation error: Message v1 is not a reply version of message later in "
            "conversation " +
                conv);
  // Exactly one version is active, so v1 was switched off when v2 was switched on. The tool step s
  // also has is_active = 1, and the version_index condition keeps it out of the result.
  EXPECT_EQ(column("SELECT id FROM messages WHERE parent_message_id = 'u' AND is_active = 1 "
                   "AND version_index >= 0"),
            (std::vector<std::string>{"v2"}));

  // u, v0, v1, v2 and later make five; s and r are not counted.
  EXPECT_EQ(field(conv, "message_count"), 5);
  EXPECT_TRUE(
      ok("delete_message_group", {{"conversationId", conv}, {"userMessageId", "u"}}).is_null());
  // No filter by conversation is needed, as this test has only one. Only the unrelated question is
  // left, so r went along with s.
  EXPECT_EQ(column("SELECT id FROM messages"), (std::vector<std::string>{"later"}));
  // Seven rows were stored and six deleted, but only four of those were counted: 5 - 4 = 1.
  EXPECT_EQ(field(conv, "message_count"), 1);
  EXPECT_EQ(error("delete_message_group", {{"conversationId", conv}, {"userMessageId", "u"}}),
            "Message u not found");
}

}  // namespace
}  // namespace tarsk
