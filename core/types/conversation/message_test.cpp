/*
 * Checks how a stored message row becomes a Message and then JSON. Each test starts from
 * sample_row, changes the fields under test, converts with message_from_model or
 * messages_from_models, and looks at the record, the error or the JSON. The conversion is lenient
 * for roles, narrowing for numbers and strict for attachments. No database is needed, as the rows
 * are built in memory.
 */
#include "core/types/conversation/message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/value.hpp"
#include "core/entity/message_conversion.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::core {
namespace {

// A row that converts without error. Optional columns are left unset, but attachments has to be
// "[]", because an empty text is refused as invalid JSON.
MessageRow sample_row() {
  MessageRow row;
  row.id = "m1";
  row.conversation_id = "c1";
  row.role = "assistant";
  row.content = "hello";
  row.attachments = "[]";
  row.created_at = 1700000000;
  row.status = "complete";
  row.is_active = 1;
  return row;
}

// Matching is exact and case-sensitive: User with a capital reads as assistant, not user. The
// third column shows that the normal spelling is written back, so a stored Assistant is sent as
// assistant.
TEST(MessageRecordTest, RoleTextsReadLeniently) {
  static const struct {
    const char* stored;
    MessageRole role;
    const char* sent;
  } cases[] = {
      {"user", MessageRole::user, "user"},
      {"system", MessageRole::system, "system"},
      {"tool", MessageRole::tool, "tool"},
      {"assistant", MessageRole::assistant, "assistant"},
      {"Assistant", MessageRole::assistant, "assistant"},
      {"User", MessageRole::assistant, "assistant"},
      {"bot", MessageRole::assistant, "assistant"},
      {"", MessageRole::assistant, "assistant"},
  };
  for (const auto& c : cases) {
    MessageRow row = sample_row();
    row.role = c.stored;
    auto message = message_from_model(row);
    ASSERT_TRUE(message) << c.stored;
    EXPECT_EQ(message->role, c.role) << c.stored;
    EXPECT_EQ(message_to_json(*message)["role"], c.sent) << c.stored;
  }
}

// Just the value 1 means active; 2 and -1 read as false, unlike the conversation flags, where 2 is
// true. Counts keep their low 32 bits: 2^32 + 5 becomes 5, and -1 becomes 4294967295.
TEST(MessageRecordTest, StoredNumbersAndFlagsAreNarrowed) {
  static const struct {
    std::int32_t is_active;
    std::int64_t token_count;
    bool active;
    std::uint32_t count;
  } cases[] = {
      {1, 7, true, 7},
      {0, 0, false, 0},
      {2, (std::int64_t{1} << 32) + 5, false, 5},
      {-1, -1, false, 4294967295u},
  };
  for (const auto& c : cases) {
    MessageRow row = sample_row();
    row.is_active = c.is_active;
    row.token_count = c.token_count;
    row.prompt_tokens = c.token_count;
    row.completion_tokens = c.token_count;
    auto message = message_from_model(row);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->is_active, c.active) << c.is_active;
    EXPECT_EQ(message->token_count, c.count) << c.token_count;
    EXPECT_EQ(message->prompt_tokens, c.count);
    EXPECT_EQ(message->completion_tokens, c.count);
  }
}

// An object, an empty text, a list holding an attachment without its fields, and null are each
// refused. The error is matched by its prefix, so the parser's detail after it may vary.
TEST(MessageRecordTest, AttachmentsMustBeAJsonList) {
  for (const char* text : {"{}", "", "[{}]", "null"}) {
    MessageRow row = sample_row();
    row.attachments = text;
    auto message = message_from_model(row);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error().kind(), CoreError::Kind::Validation);
    EXPECT_TRUE(message.error().message().starts_with("Invalid message attachments JSON: "))
        << message.error().message();
  }
  MessageRow good = sample_row();
  MessageRow bad = sample_row();
  bad.id = "m2";
  bad.attachments = "{}";
  // The bad row sits between two good ones: a single failure fails the whole list, with no partial
  // result, whereas the conversation lists skip such a row.
  auto list = messages_from_models({good, bad, good});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("Invalid message attachments JSON: "));
}

TEST(MessageRecordTest, JsonHasTwentyKeysInRecordOrderWithNulls) {
  MessageRow row = sample_row();
  row.branch_id = "b1";  // read, never sent
  // NaN is set so that the expected text shows it as null, next to columns that are null because
  // they were left unset.
  row.tokens_per_second = std::numeric_limits<double>::quiet_NaN();
  auto message = message_from_model(row);
  ASSERT_TRUE(message);
  EXPECT_EQ(base::json::compact(message_to_json(*message)),
            R"({"id":"m1","conversation_id":"c1","role":"assistant","content":"hello",)"
            R"("provider_id":null,"model_id":null,"token_count":null,"prompt_tokens":null,)"
            R"("completion_tokens":null,"attachments":[],"thinking":null,"created_at":1700000000,)"
            R"("parent_message_id":null,"version_index":0,"is_active":true,"tool_calls_json":null,)"
            R"("tool_call_id":null,"status":"complete","tokens_per_second":null,)"
            R"("first_token_latency_ms":null})");
}

// Values that could be mistaken for absent ones are kept: the second attachment's empty id and
// path, its size of 0, and negative numbers such as the version index of -1. The data key appears
// just for the attachment that stored one.
TEST(MessageRecordTest, JsonWritesEveryPresentValue) {
  MessageRow row = sample_row();
  row.role = "tool";
  row.provider_id = "openai";
  row.model_id = "gpt";
  row.token_count = 12;
  row.prompt_tokens = 3;
  row.completion_tokens = 9;
  row.attachments =
      R"([{"id":"f1","file_type":"image/png","file_name":"a.png","file_path":"images/a.png","file_size":5},)"
      R"({"id":"","file_type":"text/plain","file_name":"b.txt","file_path":"","file_size":0,"data":"aGk="}])";
  row.thinking = "hmm";
  row.parent_message_id = "s1";
  row.version_index = -1;
  row.is_active = 0;
  row.tool_calls_json = "[]";
  row.tool_call_id = "call_1";
  row.status = "error";
  row.tokens_per_second = 14.0;
  row.first_token_latency_ms = -3;
  auto message = message_from_model(row);
  ASSERT_TRUE(message);
  EXPECT_EQ(
      base::json::compact(message_to_json(*message)),
      R"({"id":"m1","conversation_id":"c1","role":"tool","content":"hello",)"
      R"("provider_id":"openai","model_id":"gpt","token_count":12,"prompt_tokens":3,)"
      R"("completion_tokens":9,"attachments":[{"id":"f1","file_type":"image/png",)"
      R"("file_name":"a.png","file_path":"images/a.png","file_size":5},{"id":"",)"
      R"("file_type":"text/plain","file_name":"b.txt","file_path":"","file_size":0,"data":"aGk="}],)"
      R"("thinking":"hmm","created_at":1700000000,"parent_message_id":"s1","version_index":-1,)"
      R"("is_active":false,"tool_calls_json":"[]","tool_call_id":"call_1","status":"error",)"
      R"("tokens_per_second":14.0,"first_token_latency_ms":-3})");
}

TEST(MessageRecordTest, SpeedThatIsNotFiniteIsNull) {
  for (double speed :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    MessageRow row = sample_row();
    row.tokens_per_second = speed;
    auto message = message_from_model(row);
    ASSERT_TRUE(message);
    // is_null() looks at the tree itself, so a non-finite number that merely prints as null would
    // fail.
    EXPECT_TRUE(message_to_json(*message)["tokens_per_second"].is_null()) << speed;
  }
  MessageRow row = sample_row();
  row.tokens_per_second = 0.7;
  const std::string list = base::json::compact(messages_to_json({*message_from_model(row)}));
  EXPECT_TRUE(list.starts_with("[{") && list.ends_with("}]")) << list;
  // first_token_latency_ms follows this key, so the comma ends the number and proves that 0.7 is
  // printed without extra digits.
  EXPECT_NE(list.find("\"tokens_per_second\":0.7,"), std::string::npos) << list;
}

}  // namespace
}  // namespace tarsk::core
