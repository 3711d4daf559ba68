// The chat-completions body reader: what each record takes, and the kind,
// path and words of every failure.

#include "gateway/chat/chat_body_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json/value.hpp"

namespace tarsk::gateway {
namespace {

using Kind = ChatBodyError::Kind;

// One body mixes the forms: the request, its tool and the first two messages are objects, while
// the last two messages and the tool call inside the third are lists. Its keys are out of record
// order, and `tool_choice` and `detail` are unknown keys that must be skipped.
TEST(ChatBodyReaderTest, ReadsEveryFieldInBothForms) {
  const std::string body = R"({
    "model": "gpt-4o", "stream": true, "temperature": 1, "top_p": 0.5, "max_tokens": 4294967295,
    "thinking_budget": 0, "thinking_level": "high", "reasoning_profile": "r",
    "use_max_completion_tokens": false, "thinking_param_style": "s",
    "tool_choice": {"deep": [1, {"x": null}]},
    "extra_body": {"b": 1, "a": {"z": 1, "y": 2}, "b": 3},
    "tools": [{"type": "anything", "function": {"name": "f", "parameters": [1, 2]}}],
    "messages": [
      {"role": "system", "content": null},
      {"role": "odd", "content": [{"type": "x", "text": "t", "image_url": {"url": "u", "detail": "low"}}]},
      ["assistant", "hi", null, [["c1", "function", ["f", "{}"]]], null],
      ["user", null, null, null, null]
    ]})";
  auto read = read_chat_request_body(body);
  ASSERT_TRUE(read) << read.error().message;
  const core::ChatRequest& r = *read;
  EXPECT_EQ(r.model, "gpt-4o");
  EXPECT_TRUE(r.stream);
  // Written as the integer 1, so this covers the Unsigned branch that widens to double.
  EXPECT_EQ(r.temperature, 1.0);
  EXPECT_EQ(r.top_p, 0.5);
  // The largest 32-bit value, one below the first that the failure cases refuse.
  EXPECT_EQ(r.max_tokens, 4294967295u);
  // A given 0 is a set value, not an absent one.
  EXPECT_EQ(r.thinking_budget, 0u);
  EXPECT_EQ(r.thinking_level, "high");
  EXPECT_EQ(r.use_max_completion_tokens, false);
  ASSERT_TRUE(r.extra_body);
  // `b` is given as 1 and later as 3: the last value wins, in the first place, ahead of `a`.
  EXPECT_EQ(base::json::compact(**r.extra_body), R"({"b":3,"a":{"z":1,"y":2}})");
  ASSERT_TRUE(r.tools);
  EXPECT_EQ(base::json::compact(**(*r.tools)[0].function.parameters), "[1,2]");
  ASSERT_EQ(r.messages.size(), 4u);
  // null becomes empty text, not an empty list of parts; std::get would throw on the other
  // alternative.
  EXPECT_EQ(std::get<std::string>(r.messages[0].content), "");
  const auto& parts = std::get<std::vector<core::ContentPart>>(r.messages[1].content);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "x");
  EXPECT_EQ(parts[0].text, "t");
  EXPECT_EQ(parts[0].image_url->url, "u");
  EXPECT_EQ(r.messages[2].role, "assistant");
  ASSERT_TRUE(r.messages[2].tool_calls);
  // The arguments come back as the two characters `{}`, unparsed.
  EXPECT_EQ((*r.messages[2].tool_calls)[0].function.arguments, "{}");
  // The list form takes null for `content` in the same way; the three nulls after it leave
  // optional fields absent.
  EXPECT_EQ(std::get<std::string>(r.messages[3].content), "");
}

TEST(ChatBodyReaderTest, MinimalBodyLeavesOptionalsAbsent) {
  auto read = read_chat_request_body(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(read);
  // Built from the type's own defaults, so the test does not repeat them and follows when they
  // change.
  core::ChatRequest expected;
  expected.model = "m";
  EXPECT_EQ(*read, expected);
  auto empty_tools =
      read_chat_request_body(R"({"model":"m","messages":[],"tools":[],"extra_body":{}})");
  ASSERT_TRUE(empty_tools);
  // An empty list or object that was sent must stay distinct from a key left out.
  EXPECT_TRUE(empty_tools->tools && empty_tools->tools->empty());
  EXPECT_TRUE(empty_tools->extra_body);
}

TEST(ChatBodyReaderTest, FailuresCarryKindPathAndWords) {
  struct Case {
    std::string body;
    // Broken JSON, text after the body, a 14th list element and a number too large for a double
    // are Syntax; well-formed values of the wrong type or range are Data.
    Kind kind;
    // Empty for failures of the request itself, and for bad syntax under the unknown key `x`. A
    // misfit inside `content` stops at `messages[0].content`, while a bad tool call is followed
    // down to `arguments`.
    std::string path;
    std::string message;
  } cases[] = {
      {"", Kind::Syntax, "", "EOF while parsing a value at line 1 column 0"},
      {"{}", Kind::Data, "", "missing field `model` at line 1 column 2"},
      {R"({"model":"m"})", Kind::Data, "", "missing field `messages` at line 1 column 13"},
      {"null", Kind::Data, "",
       "invalid type: null, expected struct ChatRequest at line 1 column 4"},
      {"5", Kind::Data, "",
       "invalid type: integer `5`, expected struct ChatRequest at line 1 column 1"},
      {R"({"model":"m","messages":[]}{})", Kind::Syntax, "",
       "trailing characters at line 1 column 28"},
      {R"({"model":"m","model":"m","messages":[]})", Kind::Data, "",
       "duplicate field `model` at line 1 column 21"},
      {R"({"model":"m","messages":[],"stream":null})", Kind::Data, "stream",
       "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"model":"m","messages":[],"stream":"true"})", Kind::Data, "stream",
       "invalid type: string \"true\", expected a boolean at line 1 column 42"},
      {R"({"model":"m","messages":[],"temperature":"1"})", Kind::Data, "temperature",
       "invalid type: string \"1\", expected f64 at line 1 column 44"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})", Kind::Data, "max_tokens",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"model":"m","messages":[],"max_tokens":-1})", Kind::Data, "max_tokens",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"model":"m","messages":[],"thinking_budget":100.0})", Kind::Data, "thinking_budget",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 50"},
      {R"({"model":"m","messages":[],"max_tokens":1e3})", Kind::Data, "max_tokens",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 43"},
      {R"({"model":"m","messages":[],"extra_body":[]})", Kind::Data, "extra_body",
       "invalid type: sequence, expected a map at line 1 column 41"},
      {R"({"model":"m","messages":[{"role":1}]})", Kind::Data, "messages[0].role",
       "invalid type: integer `1`, expected a string at line 1 column 34"},
      {R"({"model":"m","messages":[{"content":"x"}]})", Kind::Data, "messages[0]",
       "missing field `role` at line 1 column 40"},
      {R"({"model":"m","messages":[{"role":"u","content":["x"]}]})", Kind::Data,
       "messages[0].content",
       "data did not match any variant of untagged enum ChatContent at line 1 column 52"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"text":"t"}]}]})", Kind::Data,
       "messages[0].content",
       "data did not match any variant of untagged enum ChatContent at line 1 column 61"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"type":"i","image_url":{}}]}]})",
       Kind::Data, "messages[0].content",
       "data did not match any variant of untagged enum ChatContent at line 1 column 76"},
      {R"({"model":"m","messages":[{"role":"u","content":5}]})", Kind::Data, "messages[0].content",
       "data did not match any variant of untagged enum ChatContent at line 1 column 48"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"type":1}}]})", Kind::Syntax,
       "messages[0].content", "expected `,` or `]` at line 1 column 59"},
      {R"({"model":"m","messages":[{"role":"a","tool_calls":[{"id":"i","type":"f","function":{"name":"n","arguments":{}}}]}]})",
       Kind::Data, "messages[0].tool_calls[0].function.arguments",
       "invalid type: map, expected a string at line 1 column 108"},
      {R"({"model":"m","messages":[],"tools":[{"function":{"name":"f"}}]})", Kind::Data, "tools[0]",
       "missing field `type` at line 1 column 61"},
      {R"({"model":"m","messages":[],"tools":[{"type":"f"}]})", Kind::Data, "tools[0]",
       "missing field `function` at line 1 column 48"},
      {R"(["m",[],false])", Kind::Data, "",
       "invalid length 3, expected struct ChatRequest with 13 elements at line 1 column 14"},
      {R"(["m",[]])", Kind::Data, "",
       "invalid length 3, expected struct ChatRequest with 13 elements at line 1 column 8"},
      {R"(["m",[],false,null,null,null,null,null,null,null,null,null,null,1])", Kind::Syntax, "",
       "trailing characters at line 1 column 65"},
      {R"({"model":"m","messages":[["user"]]})", Kind::Data, "messages[0]",
       "invalid length 3, expected struct ChatMessage with 5 elements at line 1 column 33"},
      {"{\n\"model\": 7}", Kind::Data, "model",
       "invalid type: integer `7`, expected a string at line 2 column 10"},
      {R"({"model":"m","messages":[],"x":[1,]})", Kind::Syntax, "",
       "trailing comma at line 1 column 35"},
      {R"({"model":"m","messages":[],"temperature":1e999})", Kind::Syntax, "temperature",
       "number out of range at line 1 column 46"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_chat_request_body(c.body);
    // Guards the error() calls below, which need a failed read. It also leaves the whole test, so
    // later cases are not run.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().path, c.path);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(ChatBodyReaderTest, PositionalBodyReadsLikeTheObject) {
  // All 13 places are filled in the list, with null for the optionals that the object leaves out:
  // `top_p` at index 4 and the fields at 6 to 11.
  auto positional = read_chat_request_body(
      R"(["m",[["user","hi",null,null,null]],true,0.5,null,7,null,null,null,null,null,null,{"k":1}])");
  auto object = read_chat_request_body(
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"temperature":0.5,"max_tokens":7,"extra_body":{"k":1}})");
  ASSERT_TRUE(positional) << positional.error().message;
  ASSERT_TRUE(object);
  EXPECT_EQ(*positional, *object);
}

TEST(ChatBodyReaderTest, NestingLimitCountsTheBody) {
  // levels includes the body's own object, so nested(127) puts 126 arrays under `x`. It must be at
  // least 1, or the subtraction would go negative and the cast would make a huge length.
  auto nested = [](int levels) {
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"model":"m","messages":[],"x":)" + inner + "}";
  };
  // The arrays sit under an unknown key, so this also shows that skipped values count towards the
  // limit.
  EXPECT_TRUE(read_chat_request_body(nested(127)));
  auto deep = read_chat_request_body(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, Kind::Syntax);
  // Only the start is compared, which leaves the column open.
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded at line 1"))
      << deep.error().message;
}

}  // namespace
}  // namespace tarsk::gateway
