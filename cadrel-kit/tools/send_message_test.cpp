/*
 * Tests the message tool through a bench while reading its store through the handle that the
 * factory hands out. One test runs a fixed script and inspects the boxes afterwards; the other
 * races broadcasts against the creation of new boxes.
 */
#include "cadrel-kit/tools/send_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(SendMessage, DeliversToNamesAndBroadcastsToTheExistingMailboxes) {
  std::shared_ptr<MailboxStore> store;
  testing::ToolBench bench({make_send_message_tool(&store)});
  // The first broadcast finds no boxes and so reaches nobody. Names are case-sensitive: "ann" and
  // "Ann" are two boxes.
  static const struct {
    const char* input;
    const char* answer;
  } steps[] = {
      {R"({"to":"*","content":"anyone?"})", "Message broadcast to all agents"},
      {R"({"to":"ann","content":"hi"})", "Message sent to ann"},
      {R"({"to":"Ann","content":"hey","type":"shutdown_request"})", "Message sent to Ann"},
      {R"({"to":"ann","content":"odd","type":"whatever"})", "Message sent to ann"},
      {R"({"to":"*","content":"all","type":3})", "Message broadcast to all agents"},
      {R"({"to":1,"content":"x"})", "Invalid input: Missing 'to'"},
      {R"({"to":"ann"})", "Invalid input: Missing 'content'"},
  };
  for (const auto& s : steps) EXPECT_EQ(bench.answer("SendMessage", s.input), s.answer) << s.input;

  const auto ann = mailbox_messages(*store, "ann");
  // "hi", "odd" and the later broadcast "all"; "anyone?" was sent before the box existed.
  ASSERT_EQ(ann.size(), 3u);
  EXPECT_EQ(ann[0].from, "self");
  EXPECT_EQ(ann[0].type, "text");
  EXPECT_EQ(ann[1].type, "whatever");
  EXPECT_EQ(ann[2].content, "all");
  EXPECT_EQ(ann[2].to, "ann");
  // The broadcast gave its type as the number 3, which falls back to "text".
  EXPECT_EQ(ann[2].type, "text");
  const auto big_ann = mailbox_messages(*store, "Ann");
  ASSERT_EQ(big_ann.size(), 2u);
  EXPECT_EQ(big_ann[0].type, "shutdown_request");
  EXPECT_EQ(big_ann[1].to, "Ann");
  EXPECT_EQ(big_ann[1].timestamp, ann[2].timestamp);  // one time for every copy
  EXPECT_TRUE(mailbox_messages(*store, "*").empty());
  EXPECT_TRUE(bench.tool("SendMessage").is_concurrency_safe(Json::object()));
}

TEST(SendMessage, BroadcastsRacingNewMailboxes) {
  std::shared_ptr<MailboxStore> store;
  testing::ToolBench bench({make_send_message_tool(&store)});
  bench.answer("SendMessage", R"({"to":"seed","content":"0"})");
  {
    // The inner block ends the threads' lifetime: each jthread joins on destruction, so the checks
    // below see all deliveries.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Odd threads broadcast; threads 0 and 2 open new boxes m0 to m49 and m200 to m249.
          const std::string to = t % 2 ? "\"*\"" : "\"m" + std::to_string(t * 100 + i) + "\"";
          bench.answer("SendMessage", R"({"to":)" + to + R"(,"content":"c"})");
        }
      });
    }
  }
  // "seed" exists before the threads start, so it misses none of the 2 × 50 broadcasts.
  EXPECT_EQ(mailbox_messages(*store, "seed").size(), 101u);  // its own and 100 broadcasts
  EXPECT_TRUE(mailbox_messages(*store, "*").empty());
  // How many broadcasts m7 received depends on timing, so only the recipient of each copy is
  // checked.
  for (const auto& message : mailbox_messages(*store, "m7")) EXPECT_EQ(message.to, "m7");
}

}  // namespace
}  // namespace cadrel
