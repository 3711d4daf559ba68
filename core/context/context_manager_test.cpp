/*
 * Checks token estimates, tool grouping, message limits, the three context strategies and summary
 * batching against numbers worked out by hand. Small builders make messages of known cost, ten
 * tokens for user10 and prefix10, so most budgets can be read as a count of messages. Most tests
 * are tables whose rows run through one call and print their name or input on failure. The
 * expected sizes follow from the estimate formula, so when many tests fail together,
 * EstimateMessageTokens is the one to look at first.
 */
#include "core/context/context_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "core/context/chat_text.hpp"

namespace tarsk::core {
namespace {

using Messages = std::vector<ChatMessage>;

// A user message whose estimate is exactly 10: "user" (1) + 20 characters (5) + 4.
ChatMessage user10(char fill = 'u') { return text_message("user", std::string(20, fill)); }
// A system prefix message whose estimate is exactly 10: "system" (2) + 16 characters (4) + 4.
ChatMessage prefix10() { return text_message("system", std::string(16, 'p')); }

// Type, function name and arguments are the same for each call, so only the id changes the cost:
// 18 fixed, 2 + 2 + 1 for those values, and the id. With "call_1" (2) a call costs 25.
ChatMessage assistant_calling(std::vector<std::string> ids, std::string text = "") {
  ChatMessage m = text_message("assistant", std::move(text));
  std::vector<ToolCall> calls;
  for (auto& id : ids) calls.push_back({std::move(id), "function", {"search", "{}"}});
  m.tool_calls = std::move(calls);
  return m;
}

// Costs 1 for the role, 4 for framing, 3 + 2 for the id's key, plus the text and the id: "ok" with
// "call_1" comes to 13.
ChatMessage tool_result(std::string id, std::string text = "result") {
  ChatMessage m = text_message("tool", std::move(text));
  m.tool_call_id = std::move(id);
  return m;
}

// The system role matters: the same text from a user is an ordinary message, as
// OnlyExactMarkersAreMarkers shows.
ChatMessage clear_marker() { return text_message("system", std::string(kContextClearMarker)); }
ChatMessage compressed_marker() {
  return text_message("system", std::string(kContextCompressedMarker));
}

// Reduces messages to their texts so that tables can list short strings; roles and tool fields are
// not compared this way.
std::vector<std::string> texts(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(chat_message_text(m));
  return out;
}

// Uses the estimator under test, so a comparison with this sum shows that a plan agrees with the
// estimator, not that the estimator is right.
std::uint64_t total(const Messages& messages) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum += estimate_message_tokens(m);
  return sum;
}

TEST(EstimateMessageTokens, SumsTheParts) {
  ChatMessage parts;
  parts.role = "user";
  // The text parts are estimated as one joined text, which gives 3; estimated one by one, "hello"
  // and "world" would give 2 + 2. Only one of the two image parts adds 85.
  parts.content = std::vector<ContentPart>{
      {"text", "hello", std::nullopt},
      {"image_url", std::nullopt, ImageUrl{"data:image/png;base64,AAAA"}},
      {"image_url", std::nullopt, std::nullopt},  // no image: not counted
      {"text", "world", std::nullopt},
  };
  ChatMessage reasoning = text_message("assistant", "");
  reasoning.reasoning_content = std::string(40, 'r');
  ChatMessage tool_call_id = text_message("tool", "");
  tool_call_id.tool_call_id = "call_1";
  // With no parts at all just the framing of 4 remains, whereas an empty string from the same role
  // costs 7.
  ChatMessage empty_parts;
  empty_parts.role = "assistant";
  empty_parts.content = std::vector<ContentPart>{};

  const struct {
    const char* name;
    ChatMessage message;
    std::uint64_t tokens;
  } cases[] = {
      // role 1 + "hello" 2 + 4
      {"text", text_message("user", "hello"), 7},
      {"cjk text", text_message("user", "你好世界"), 1 + 3 + 4},
      {"empty text still counts role", text_message("assistant", ""), 3 + 4},
      // "hello world" 3 + one image 85 + 4, role not counted
      {"parts", parts, 3 + 85 + 4},
      {"empty parts", empty_parts, 4},
      // role 3 + 4 + ("reasoning_content" 5 + 40 chars 10 + 2)
      {"reasoning", reasoning, 3 + 4 + 5 + 10 + 2},
      // keywords id 1, type 1, name 1, arguments 3; values call_1 2, function 2,
      // search 2, {} 1; plus 12
      {"two tool calls", assistant_calling({"call_1", "call_2"}), 3 + 4 + 2 * (6 + 7 + 12)},
      // role 1 + 4 + ("tool_call_id" 3 + "call_1" 2 + 2)
      {"tool call id", tool_call_id, 1 + 4 + 3 + 2 + 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_message_tokens(c.message), c.tokens) << c.name;
  }
}

TEST(ToolGroupStart, ToolResultsJoinTheAssistantThatCalledThem) {
  // The table below refers to these messages by position, so a new one belongs at the end, or the
  // later indexes all shift.
  const Messages history = {
      tool_result("a"),                   // 0: nothing earlier
      text_message("user", "q"),          // 1
      assistant_calling({"a", "b"}),      // 2
      tool_result("a"),                   // 3
      tool_result("b"),                   // 4
      tool_result("  \t"),                // 5: blank id
      tool_result("\u3000"),              // 6: blank under Unicode white space
      tool_result("zzz"),                 // 7: no such call
      tool_result(" a"),                  // 8: ids compare exactly
      text_message("assistant", "done"),  // 9: no tool calls
      assistant_calling({"x"}),           // 10
      tool_result("b"),                   // 11: passes over 10 and 9 to reach 2
      text_message("user", "again"),      // 12
  };
  // A tool message directly after an assistant with calls, but without an id: being next to each
  // other is not enough to join them.
  ChatMessage no_id = text_message("tool", "r");
  Messages with_missing_id = {assistant_calling({"a"}), no_id};
  ChatMessage user_with_id = text_message("user", "r");
  // The mirror case: the id matches a call, but the role is not "tool", so the message starts its
  // own group.
  user_with_id.tool_call_id = "a";
  Messages user_after_call = {assistant_calling({"a"}), user_with_id};

  // Each index is asked about on its own. Index 11 reports 2, so its group spans messages that
  // report other starts when they are asked directly.
  const struct {
    std::size_t index;
    std::size_t start;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2},   {4, 2},  {5, 5},  {6, 6},
               {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 2}, {12, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(tool_group_start(history, c.index), c.start) << c.index;
  }
  EXPECT_EQ(tool_group_start(with_missing_id, 1), 1u);
  EXPECT_EQ(tool_group_start(user_after_call, 1), 1u);
}

// A history of `singles` one-message groups, the texts "0", "1", ...
Messages singles(int count) {
  // Each text equals the message's index, so an expected list such as "7", "8", "9" shows at once
  // which messages were kept.
  Messages out;
  for (int i = 0; i < count; ++i) out.push_back(text_message("user", std::to_string(i)));
  return out;
}

// The grouped history runs with limits 3, 4 and 5, so the same group of three is first refused,
// then fills the limit exactly, then leaves room for one older message.
TEST(ApplyMessageLimit, KeepsWholeGroupsFromTheNewest) {
  // 0 u, 1 u, 2 a(x,y), 3 t(x), 4 t(y), 5 u
  const Messages grouped = {
      text_message("user", "0"), text_message("user", "1"), assistant_calling({"x", "y"}, "2"),
      tool_result("x", "3"),     tool_result("y", "4"),     text_message("user", "5")};
  // 0 u, 1 a(x), 2 t, 3 t, 4 t: a newest group of four
  const Messages big_group = {text_message("user", "0"), assistant_calling({"x"}, "1"),
                              tool_result("x", "2"), tool_result("x", "3"), tool_result("x", "4")};

  // A named vector is needed because the 49 case takes a begin and an end iterator, and two
  // separate singles(60) calls would give iterators into different vectors.
  const Messages sixty = singles(60);
  using u32 = std::optional<std::uint32_t>;
  const struct {
    const char* name;
    Messages history;
    // The first number in a row is the conversation's limit and the second the settings' default.
    // Several rows set both to show that the conversation's value decides, even when it is 50 and
    // so switches the limit off.
    u32 conversation;
    u32 setting;
    std::vector<std::string> kept;
    std::uint64_t dropped;
  } cases[] = {
      {"no limit", singles(60), std::nullopt, std::nullopt, texts(singles(60)), 0},
      {"conversation limit", singles(10), 3, std::nullopt, {"7", "8", "9"}, 7},
      {"setting when conversation unset", singles(10), std::nullopt, 2, {"8", "9"}, 8},
      {"conversation wins over setting", singles(10), 3, 1, {"7", "8", "9"}, 7},
      {"conversation 50 beats a small setting", singles(10), 50, 1, texts(singles(10)), 0},
      {"setting 50 leaves conversation's", singles(10), 2, 50, {"8", "9"}, 8},
      {"zero counts as one", singles(5), 0, std::nullopt, {"4"}, 4},
      {"zero on one message", singles(1), 0, std::nullopt, {"0"}, 0},
      {"49 applies", singles(60), 49, std::nullopt,
       texts(Messages(sixty.begin() + 11, sixty.end())), 11},
      {"50 is no limit", singles(60), 50, std::nullopt, texts(singles(60)), 0},
      {"as many as the limit", singles(4), 4, std::nullopt, texts(singles(4)), 0},
      {"empty", {}, 1, std::nullopt, {}, 0},
      {"group does not fit: walk stops", grouped, 3, std::nullopt, {"5"}, 5},
      {"group fits whole", grouped, 4, std::nullopt, {"2", "3", "4", "5"}, 2},
      {"older single after group", grouped, 5, std::nullopt, {"1", "2", "3", "4", "5"}, 1},
      {"newest group over the limit kept whole",
       big_group,
       2,
       std::nullopt,
       {"1", "2", "3", "4"},
       1},
      {"newest group over the limit, limit 0", big_group, 0, std::nullopt, {"1", "2", "3", "4"}, 1},
  };
  for (const auto& c : cases) {
    // The history parameter is taken by value, so the call works on a copy and the table row stays
    // intact for the checks.
    const MessageLimitResult result = apply_message_limit(c.history, c.conversation, c.setting);
    EXPECT_EQ(texts(result.messages), c.kept) << c.name;
    EXPECT_EQ(result.dropped, c.dropped) << c.name;
  }
}

// ---- apply_context_strategy ----

constexpr auto kStrategies = {ContextStrategy::smart_summary, ContextStrategy::raw_truncate,
                              ContextStrategy::raw_strict};

// The second budget, 10, is exactly the cost of the prefix, so this also checks that all three
// strategies accept a result equal to the budget.
TEST(ApplyContextStrategy, EmptyHistoryYieldsThePrefix) {
  const Messages prefix = {prefix10()};
  for (ContextStrategy strategy : kStrategies) {
    for (std::optional<std::uint64_t> budget :
         {std::optional<std::uint64_t>(100), std::optional<std::uint64_t>(10)}) {
      auto plan = apply_context_strategy(prefix, {}, std::nullopt, strategy, budget);
      ASSERT_TRUE(plan.has_value()) << as_str(strategy);
      // The values follow the field order of ContextPlan: messages, reason, tokens before, tokens
      // after, omitted count, budget exceeded.
      EXPECT_EQ(*plan, (ContextPlan{prefix, std::nullopt, 10, 10, 0, false})) << as_str(strategy);
    }
  }
  // With nothing to send, a budget of 0 is not exceeded, and the plan equals a default one.
  auto empty = apply_context_strategy({}, {}, std::nullopt, ContextStrategy::raw_truncate, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ContextPlan{});
}

TEST(ApplyContextStrategy, RawStrictRefusesRatherThanDrops) {
  const Messages prefix = {prefix10()};
  const Messages history = {user10(), user10()};

  // The history is empty, so the failure comes from the absent budget alone and not from any size.
  auto no_budget =
      apply_context_strategy(prefix, {}, std::nullopt, ContextStrategy::raw_strict, std::nullopt);
  ASSERT_FALSE(no_budget.has_value());
  EXPECT_EQ(no_budget.error().message(),
            "raw_strict requires model context-window and output-limit metadata before sending");

  // The prefix and two messages need 30, so 29 is the largest budget that must be refused. The
  // message carries both numbers.
  auto over =
      apply_context_strategy(prefix, history, std::nullopt, ContextStrategy::raw_strict, 29);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "raw_strict context exceeds input budget: required 30 tokens, available 29");

  // Exactly at the budget fits; markers are dropped and the summary ignored.
  const Messages with_markers = {user10('a'), compressed_marker(), user10('b')};
  auto exact = apply_context_strategy(prefix, with_markers, std::string("S"),
                                      ContextStrategy::raw_strict, 30);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact,
            (ContextPlan{{prefix10(), user10('a'), user10('b')}, std::nullopt, 30, 30, 0, false}));
}

// A budget of 49 leaves 39 after the prefix: three messages take 30 and a fourth would need 40. A
// budget of 19 leaves only 9, so the newest message goes out over the budget.
TEST(ApplyContextStrategy, RawTruncateAroundTheBudget) {
  // Prefix 10, four history messages of 10: 50 in all.
  const Messages prefix = {prefix10()};
  const Messages history = {user10('a'), user10('b'), user10('c'), user10('d')};
  using Budget = std::optional<std::uint64_t>;
  const struct {
    Budget budget;
    // Counts messages from the newest end; it is never 0 here, because the newest message is sent
    // even under a budget of 0.
    std::size_t taken;
    std::optional<std::string> reason;
    bool exceeded;
  } cases[] = {
      {std::nullopt, 4, std::nullopt, false},
      {1000, 4, std::nullopt, false},
      {50, 4, std::nullopt, false},  // equal fits
      {49, 3, "input_budget", false},
      {40, 3, "input_budget", false},
      {20, 1, "input_budget", false},
      {19, 1, "input_budget_exceeded", true},  // the newest goes anyway
      {5, 1, "input_budget_exceeded", true},   // budget below the prefix
      {0, 1, "input_budget_exceeded", true},
  };
  for (const auto& c : cases) {
    auto plan = apply_context_strategy(prefix, history, std::string("ignored"),
                                       ContextStrategy::raw_truncate, c.budget);
    ASSERT_TRUE(plan.has_value());
    Messages expected = prefix;
    expected.insert(expected.end(), history.end() - c.taken, history.end());
    // tokens_before is 50 in each row since it ignores the budget. The other numbers follow from
    // `taken`: with 3 taken, 40 tokens are sent and 1 message is omitted.
    EXPECT_EQ(*plan,
              (ContextPlan{expected, c.reason, 50, 10 + 10 * c.taken, 4 - c.taken, c.exceeded}))
        << (c.budget ? std::to_string(*c.budget) : "none");
  }
}

TEST(ApplyContextStrategy, RawTruncateTakesGroupsAndStopsAtTheFirstMisfit) {
  const Messages prefix = {prefix10()};
  // An older small message is not taken once a newer large one failed.
  const Messages big_in_between = {user10('a'), text_message("user", std::string(400, 'x')),
                                   user10('c')};
  // A budget of 40 leaves 30. The newest message takes 10, and the middle one costs 1 + 100 + 4 =
  // 105, which ends the walk. The oldest would have fitted with 20 in all, but it must stay out.
  auto plan = apply_context_strategy(prefix, big_in_between, std::nullopt,
                                     ContextStrategy::raw_truncate, 40);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->messages, (Messages{prefix10(), user10('c')}));
  EXPECT_EQ(plan->omitted_count, 2u);
  EXPECT_EQ(plan->reason, "input_budget");

  // The tool result alone would fit; without its call it is not sent.
  const ChatMessage call = assistant_calling({"call_1"}, std::string(200, 'a'));
  const ChatMessage result = tool_result("call_1", "ok");
  const Messages tool_history = {user10('a'), call, result, user10('b')};
  // Comes to 10 + 10 + 13 + 5 = 38, so 28 are left after the prefix. The newest message and the
  // result would need 23, but the whole group brings it to 105.
  const std::uint64_t room_for_result =
      10 + estimate_message_tokens(user10('b')) + estimate_message_tokens(result) + 5;
  plan = apply_context_strategy(prefix, tool_history, std::nullopt, ContextStrategy::raw_truncate,
                                room_for_result);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->messages, (Messages{prefix10(), user10('b')}));
  EXPECT_EQ(plan->omitted_count, 3u);

  // With room for the group, it is taken whole.
  const std::uint64_t room_for_group = 10 + total({call, result, user10('b')});
  plan = apply_context_strategy(prefix, tool_history, std::nullopt, ContextStrategy::raw_truncate,
                                room_for_group);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->messages, (Messages{prefix10(), call, result, user10('b')}));
  EXPECT_EQ(plan->omitted_count, 1u);
  EXPECT_FALSE(plan->budget_exceeded);

  // A newest group larger than the budget is still sent whole.
  const Messages newest_group = {user10('a'), call, result};
  plan =
      apply_context_strategy(prefix, newest_group, std::nullopt, ContextStrategy::raw_truncate, 30);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->messages, (Messages{prefix10(), call, result}));
  EXPECT_EQ(plan->reason, "input_budget_exceeded");
  EXPECT_TRUE(plan->budget_exceeded);
  EXPECT_EQ(plan->omitted_count, 1u);
}

ChatMessage summary_message(const std::string& text) {
  // The header is written out instead of taken from kSummaryMessageHeader, so a change to that
  // constant makes these tests fail.
  return text_message("system", "[对话历史摘要 / Conversation History Summary]\n" + text);
}

TEST(ApplyContextStrategy, SmartSummaryCases) {
  const Messages prefix = {prefix10()};
  const ChatMessage a = user10('a'), b = user10('b'), c = user10('c'), d = user10('d');
  const std::optional<std::string> summary = std::string("earlier talk");
  const std::optional<std::string> no_summary;
  // Computed rather than written as a number because the header mixes CJK and other characters,
  // which are weighted differently.
  const std::uint64_t summary_tokens = estimate_message_tokens(summary_message("earlier talk"));

  const struct {
    const char* name;
    Messages history;
    std::optional<std::string> summary;
    Messages sent;  // after the prefix
    // 10 for the prefix plus 10 for each usable message. The summary is not part of it, so a plan
    // that adds one in front without replacing anything has tokens_after above tokens_before.
    std::uint64_t tokens_before;
    std::optional<std::string> reason;
    // Counts only messages that the summary replaces; those cut away by a clear marker are not
    // included, as the rows with reason nullopt show.
    std::uint64_t omitted;
  } cases[] = {
      {"compressed marker with summary",
       {a, b, compressed_marker(), c, d},
       summary,
       {summary_message("earlier talk"), c, d},
       50,
       "smart_summary",
       2},
      {"compressed marker without summary",
       {a, b, compressed_marker(), c, d},
       no_summary,
       {a, b, c, d},
       50,
       std::nullopt,
       0},
      {"summary without markers goes in front",
       {a, b},
       summary,
       {summary_message("earlier talk"), a, b},
       30,
       std::nullopt,
       0},
      {"clear marker newest: prefix only, no summary",
       {a, b, clear_marker()},
       summary,
       {},
       10,
       std::nullopt,
       0},
      {"clear marker anywhere keeps the summary out",
       {a, clear_marker(), b, c},
       summary,
       {b, c},
       30,
       std::nullopt,
       0},
      {"compressed after clear: counts only after the clear",
       {a, clear_marker(), b, compressed_marker(), c},
       summary,
       {summary_message("earlier talk"), c},
       30,
       "smart_summary",
       1},
      {"compressed before clear is cut away",
       {a, compressed_marker(), b, clear_marker(), c},
       summary,
       {c},
       20,
       std::nullopt,
       0},
      {"last compressed marker counts",
       {a, compressed_marker(), b, compressed_marker(), c},
       summary,
       {summary_message("earlier talk"), c},
       40,
       "smart_summary",
       2},
      {"compressed marker newest",
       {a, b, compressed_marker()},
       summary,
       {summary_message("earlier talk")},
       30,
       "smart_summary",
       2},
  };
  // A budget of 1000 is far above every case, so the reasons seen here come from the markers and
  // the summary and never from size.
  for (const auto& tc : cases) {
    auto plan = apply_context_strategy(prefix, tc.history, tc.summary,
                                       ContextStrategy::smart_summary, 1000);
    ASSERT_TRUE(plan.has_value()) << tc.name;
    Messages expected = prefix;
    expected.insert(expected.end(), tc.sent.begin(), tc.sent.end());
    EXPECT_EQ(plan->messages, expected) << tc.name;
    EXPECT_EQ(plan->tokens_before, tc.tokens_before) << tc.name;
    EXPECT_EQ(plan->tokens_after, total(expected)) << tc.name;
    EXPECT_EQ(plan->reason, tc.reason) << tc.name;
    EXPECT_EQ(plan->omitted_count, tc.omitted) << tc.name;
    EXPECT_FALSE(plan->budget_exceeded) << tc.name;
  }

  // Over the budget the plan says so; nothing is dropped.
  const Messages history = {a, b, compressed_marker(), c, d};
  // The prefix, the summary message and the two messages after the marker at 10 each: the exact
  // size of the plan.
  const std::uint64_t needed = 10 + summary_tokens + 20;
  auto exact =
      apply_context_strategy(prefix, history, summary, ContextStrategy::smart_summary, needed);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->reason, "smart_summary");
  EXPECT_FALSE(exact->budget_exceeded);
  // One token less changes the reason and the flag but not the content: prefix, summary and both
  // newer messages are still there, and omitted_count still reports the two summarized ones.
  auto over =
      apply_context_strategy(prefix, history, summary, ContextStrategy::smart_summary, needed - 1);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->messages.size(), 4u);
  EXPECT_EQ(over->reason, "input_budget_exceeded");
  EXPECT_TRUE(over->budget_exceeded);
  EXPECT_EQ(over->omitted_count, 2u);
}

TEST(ApplyContextStrategy, OnlyExactMarkersAreMarkers) {
  // Holds the exact marker text under the right role, but as a list of parts, so only the form of
  // the content differs.
  ChatMessage as_parts;
  as_parts.role = "system";
  as_parts.content =
      std::vector<ContentPart>{{"text", std::string(kContextClearMarker), std::nullopt}};
  // Each entry differs from a real marker in one respect: the role, a leading space, a trailing
  // newline, the capital letter in the role, or content made of parts.
  const Messages lookalikes = {
      text_message("user", std::string(kContextClearMarker)),
      text_message("system", " " + std::string(kContextClearMarker)),
      text_message("system", std::string(kContextCompressedMarker) + "\n"),
      text_message("System", std::string(kContextClearMarker)),
      as_parts,
  };
  for (ContextStrategy strategy : kStrategies) {
    auto plan = apply_context_strategy({}, lookalikes, std::nullopt, strategy, 10000);
    ASSERT_TRUE(plan.has_value());
    // A lookalike taken for a marker would be stripped from the plan, and a clear marker would
    // also cut off what comes before it, so equality with the input rules out both.
    EXPECT_EQ(plan->messages, lookalikes) << as_str(strategy);
  }
}

// ---- truncate_to_summary_budget ----

std::vector<std::size_t> batch_sizes(const std::vector<Messages>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(TruncateToSummaryBudget, PacksWholeMessagesInOrder) {
  const Messages five = {user10('a'), user10('b'), user10('c'), user10('d'), user10('e')};
  // Two messages need 20, so 19 still gives one per batch while 20 gives two. The spare 5 tokens
  // at 25 stay unused, because a message that fits on its own is not split to fill a batch.
  const struct {
    std::uint64_t budget;
    std::vector<std::size_t> sizes;
  } cases[] = {{10, {1, 1, 1, 1, 1}}, {19, {1, 1, 1, 1, 1}}, {20, {2, 2, 1}},
               {25, {2, 2, 1}},       {30, {3, 2}},          {50, {5}}};
  for (const auto& c : cases) {
    auto batches = truncate_to_summary_budget(five, c.budget);
    ASSERT_TRUE(batches.has_value()) << c.budget;
    EXPECT_EQ(batch_sizes(*batches), c.sizes) << c.budget;
    // Joining the batches again checks what the sizes cannot: the order, and that messages which
    // fit come through unchanged.
    Messages flat;
    for (const auto& b : *batches) flat.insert(flat.end(), b.begin(), b.end());
    EXPECT_EQ(flat, five) << c.budget;
  }
  // No messages is a success with no batches, not an error and not a single empty batch.
  auto none = truncate_to_summary_budget({}, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(TruncateToSummaryBudget, SplitsALargeMessageAtCharacterBoundaries) {
  // "user" 1 + 4 leaves 5 tokens per run: 20 ASCII characters.
  const ChatMessage ascii = text_message("user", std::string(100, 'a'));
  auto batches = truncate_to_summary_budget(Messages{ascii}, 10);
  ASSERT_TRUE(batches.has_value());
  // 100 characters in runs of 20 make five pieces. Each costs the full 10, so no two can share a
  // batch.
  ASSERT_EQ(batch_sizes(*batches), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
  for (const auto& b : *batches) EXPECT_EQ(chat_message_text(b[0]), std::string(20, 'a'));

  // Mixed widths: every run is whole UTF-8, runs stay within the budget and
  // join back into the text; the copies keep role and tool call id.
  std::string mixed;
  // The three characters take 3, 1 and 4 bytes in UTF-8, so a cut at a fixed number of bytes would
  // soon land inside one of them.
  for (int i = 0; i < 60; ++i) mixed += (i % 3 == 0) ? "中" : (i % 3 == 1) ? "x" : "😀";
  ChatMessage tool = text_message("tool", mixed);
  // The id costs 3 + 1 + 2 = 6. With 1 for the role and 4 for framing, 9 of the 20 tokens remain
  // for text in each piece.
  tool.tool_call_id = "c1";
  const std::uint64_t budget = 20;
  // Guards the setup: if the message fitted, nothing would be split and the checks below would
  // prove little.
  ASSERT_GT(estimate_message_tokens(tool), budget);
  batches = truncate_to_summary_budget(Messages{user10('a'), tool, user10('b')}, budget);
  ASSERT_TRUE(batches.has_value());
  std::string joined;
  std::size_t pieces = 0;
  for (const auto& batch : *batches) {
    std::uint64_t batch_tokens = 0;
    for (const auto& m : batch) {
      batch_tokens += estimate_message_tokens(m);
      // A piece may share its batch with a user message, so the batch total counts every message
      // while only the tool pieces are joined back into the text.
      if (m.role != "tool") continue;
      ++pieces;
      EXPECT_EQ(m.tool_call_id, "c1");
      const std::string run = chat_message_text(m);
      EXPECT_TRUE(base::unicode::validate_utf8(run).has_value());
      joined += run;
    }
    EXPECT_LE(batch_tokens, budget);
  }
  EXPECT_EQ(joined, mixed);
  EXPECT_GT(pieces, 2u);
  // The neighbours must still stand at both ends, which shows that the pieces took the place of
  // the split message in the order.
  EXPECT_EQ(batches->front().front(), user10('a'));
  EXPECT_EQ(batches->back().back(), user10('b'));

  // The fields every copy carries are counted when sizing runs: an assistant
  // step with a tool call (25 tokens of call) and long text splits into pieces
  // that each fit.
  const ChatMessage step = assistant_calling({"call_1"}, std::string(400, 'a'));
  batches = truncate_to_summary_budget(Messages{step}, 40);
  ASSERT_TRUE(batches.has_value()) << batches.error().message();
  std::string rejoined;
  for (const auto& batch : *batches) {
    // A full piece costs 40, and the last one, with 16 characters left, costs 36. No second piece
    // fits beside either, so each batch holds one.
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_LE(estimate_message_tokens(batch[0]), 40u);
    EXPECT_EQ(batch[0].tool_calls, step.tool_calls);
    rejoined += chat_message_text(batch[0]);
  }
  EXPECT_EQ(rejoined, std::string(400, 'a'));
  EXPECT_EQ(batches->size(), 13u);  // 40 - 3 - 4 - 25 leaves 8 tokens: 32 characters a run

  // CJK: "user" 1 + 4 leaves 3 tokens: runs of 4 ideographs ((2*4+2)/3 = 3).
  batches = truncate_to_summary_budget(Messages{text_message("user", "一二三四五六七八九十")}, 8);
  ASSERT_TRUE(batches.has_value());
  std::vector<std::string> runs;
  for (const auto& b : *batches) runs.push_back(chat_message_text(b[0]));
  EXPECT_EQ(runs, (std::vector<std::string>{"一二三四", "五六七八", "九十"}));
}

TEST(TruncateToSummaryBudget, Errors) {
  // Estimates to 85 + 4 = 89, so it is over both budgets used below, and it has no text that could
  // be split.
  ChatMessage images;
  images.role = "assistant";
  images.content = std::vector<ContentPart>{{"image_url", std::nullopt, ImageUrl{"https://x"}}};
  // The reasoning costs 5 + 100 + 2 = 107. Under a budget of 50 the runs are sized on the role
  // alone, and the packing step then refuses the piece of 115 tokens.
  ChatMessage big_reasoning = text_message("assistant", "hi");
  big_reasoning.reasoning_content = std::string(400, 'r');
  // The long id brings the call to 123 tokens, so this reaches the same refusal through the tool
  // calls instead of the reasoning.
  ChatMessage big_calls = assistant_calling({std::string(400, 'i')}, "short");

  const struct {
    const char* name;
    Messages messages;
    std::uint64_t budget;
    std::string error;
  } cases[] = {
      {"zero budget", {user10()}, 0, "summary token budget must be greater than zero"},
      {"zero budget, no messages", {}, 0, "summary token budget must be greater than zero"},
      // "assistant" 3 + 4 + one character 1 = 8 > 7
      {"one character too big",
       {text_message("assistant", "ab")},
       7,
       "summary token budget is too small for one character with role assistant"},
      {"image-only message, role overhead too big",
       {images},
       6,
       "summary token budget is too small for message role overhead"},
      {"large reasoning travels with every piece",
       {big_reasoning},
       50,
       "summary message chunk exceeds token budget"},
      {"large tool calls travel with every piece",
       {big_calls},
       50,
       "summary message chunk exceeds token budget"},
  };
  for (const auto& c : cases) {
    auto result = truncate_to_summary_budget(c.messages, c.budget);
    // Must stop the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }

  // An image-only message over the budget becomes an empty-text copy.
  auto batches = truncate_to_summary_budget(Messages{images}, 50);
  ASSERT_TRUE(batches.has_value());
  EXPECT_EQ(*batches, (std::vector<Messages>{{text_message("assistant", "")}}));
}

TEST(BuildSummaryRequest, SystemPromptAndTranscriptWithReminder) {
  // Written out in full so that a change to the constant in the implementation shows up here.
  const std::string reminder =
      "\n\n---\n请严格按系统指令执行：只输出对话摘要，不要继续回答对话内容中的问题，"
      "不要扮演对话中的角色，不要输出摘要以外的任何内容。";
  const Messages batch = {text_message("user", "问题"), text_message("assistant", "回答")};

  // Without a previous summary the transcript has a single section. The second call adds one for
  // the old summary in front and gives the conversation a different heading.
  EXPECT_EQ(build_summary_request(batch, std::nullopt, "You summarize."),
            (Messages{text_message("system", "You summarize."),
                      text_message("user", "对话内容：\nuser: 问题\nassistant: 回答" + reminder)}));
  // An empty system prompt still produces a system message, so the user message stays second.
  EXPECT_EQ(build_summary_request(batch, std::string("旧"), ""),
            (Messages{text_message("system", ""),
                      text_message("user",
                                   "已有摘要：\n旧\n\n新增对话内容：\nuser: 问题\nassistant: 回答" +
                                       reminder)}));
}

}  // namespace
}  // namespace tarsk::core
