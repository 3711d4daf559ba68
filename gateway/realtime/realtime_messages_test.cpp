// The realtime client messages as read, every failure's words, and the
// server events as written.

#include "gateway/realtime/realtime_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::gateway {
namespace {

using Kind = RealtimeClientMessage::Kind;

TEST(RealtimeMessagesTest, KindsInBothForms) {
  const struct {
    std::string text;
    Kind kind;
    // Empty both for the kinds without a member and for an append whose audio is "", which reads
    // as a success.
    std::string member;
  } cases[] = {
      {R"({"type":"session.create","model":"gpt-4o-realtime"})", Kind::SessionCreate,
       "gpt-4o-realtime"},
      {R"({"model":"m","x":[1,{"y":null}],"type":"session.create"})", Kind::SessionCreate, "m"},
      {R"({"type":"input_audio_buffer.append","audio":"AAEC"})", Kind::AudioAppend, "AAEC"},
      {R"({"audio":"not base64 at all \u00e9","type":"input_audio_buffer.append"})",
       Kind::AudioAppend, "not base64 at all \xC3\xA9"},
      {R"({"type":"input_audio_buffer.commit","audio":5,"model":{}})", Kind::AudioCommit, ""},
      {R"( {"type":"session.close","type_":1} )", Kind::SessionClose, ""},
      {R"(["session.create","m"])", Kind::SessionCreate, "m"},
      {R"(["input_audio_buffer.append",""])", Kind::AudioAppend, ""},
      {R"(["input_audio_buffer.commit",1,2])", Kind::AudioCommit, ""},
      {R"(["session.close"])", Kind::SessionClose, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_realtime_client_message(c.text);
    // Has to be an ASSERT: going on to read-> without a value would be undefined. It leaves the
    // whole test, so later cases do not run after a failure here.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->text, c.member);
  }
}

TEST(RealtimeMessagesTest, FailuresAndTheirPositions) {
  // Spelled out by hand instead of built from realtime_client_type(), so that a renamed or
  // reordered type shows up as a failing test.
  const std::string kinds =
      "expected one of `session.create`, `input_audio_buffer.append`, "
      "`input_audio_buffer.commit`, `session.close`";
  const struct {
    std::string text;
    // Compared in full, since the session sends these words to the client behind "Invalid message:
    // ".
    std::string error;
  } cases[] = {
      // The outer value: with the position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum RealtimeClientMessage at line 1 "
       "column 1"},
      {"\"x\"",
       "invalid type: string \"x\", expected internally tagged enum RealtimeClientMessage at line "
       "1 column 3"},
      {"null",
       "invalid type: null, expected internally tagged enum RealtimeClientMessage at line 1 column "
       "4"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"model":"m"})", "missing field `type` at line 1 column 13"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"session.close","type":"session.close"})",
       "duplicate field `type` at line 1 column 31"},
      {R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
      {R"({"type":"Session.Create","model":"m"})",
       "unknown variant `Session.Create`, " + kinds + " at line 1 column 24"},
      {R"({"type":"response.create"})",
       "unknown variant `response.create`, " + kinds + " at line 1 column 25"},
      {R"({"type":"session.close"} x)", "trailing characters at line 1 column 26"},
      {R"({"type":"session.close"}{})", "trailing characters at line 1 column 25"},
      {"{\n\"type\": \"session.close\",\n}", "trailing comma at line 3 column 1"},
      {R"({"type":"session.close","x":[1,)", "EOF while parsing a value at line 1 column 31"},
      // Unknown type wins over a broken member after it: the tag is read first.
      {R"({"type":"nope","model":})", "unknown variant `nope`, " + kinds + " at line 1 column 14"},
      // The kind's members: no position.
      {R"({"type":"session.create"})", "missing field `model`"},
      {R"({"type":"input_audio_buffer.append","model":"m"})", "missing field `audio`"},
      {R"({"model":1,"type":"session.create"})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"session.create","model":null})", "invalid type: null, expected a string"},
      {R"({"type":"input_audio_buffer.append","audio":["a"]})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"session.create","model":"a","model":"b"})", "duplicate field `model`"},
      {R"(["session.create"])",
       "invalid length 0, expected struct variant RealtimeClientMessage::SessionCreate with 1 "
       "element"},
      {R"(["input_audio_buffer.append"])",
       "invalid length 0, expected struct variant RealtimeClientMessage::AudioAppend with 1 "
       "element"},
      {R"(["session.create","m","n"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["input_audio_buffer.append",{}])", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_realtime_client_message(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

// The depth sits under the unknown member `x`, which shows that the limit holds for skipped values
// too.
TEST(RealtimeMessagesTest, NestingIsBounded) {
  // The object is itself one level, hence levels - 1 arrays: 127 gives 126 of them and 128 gives
  // 127. `levels` must be at least 1, or the cast turns a negative count into a huge one.
  auto nested = [](int levels) {
    return R"({"type":"session.close","x":)" +
           std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_TRUE(read_realtime_client_message(nested(127)));
  auto deep = read_realtime_client_message(nested(128));
  ASSERT_FALSE(deep);
  // Only the start is fixed; the column where the limit is hit is left open.
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1")) << deep.error();
}

// Whole texts are compared, so a space between tokens or a member ahead of `type` would fail.
TEST(RealtimeMessagesTest, ServerEventsAreCompactWithTypeFirst) {
  using E = RealtimeServerEvent::Kind;
  EXPECT_EQ(realtime_event_text({E::SessionCreated, "id-1"}),
            R"({"type":"session.created","session_id":"id-1"})");
  EXPECT_EQ(realtime_event_text({E::AudioDelta, "AA=="}),
            R"({"type":"response.audio.delta","delta":"AA=="})");
  // The input holds real quotes and a real line break; the raw string on the right holds their
  // escapes, with \n as two characters.
  EXPECT_EQ(realtime_event_text({E::TextDelta, "a \"b\"\n"}),
            R"({"type":"response.text.delta","delta":"a \"b\"\n"})");
  // The text is given on purpose, to show that a kind without a member does not write it.
  EXPECT_EQ(realtime_event_text({E::ResponseDone, "ignored"}), R"({"type":"response.done"})");
  EXPECT_EQ(realtime_event_text({E::Error, "é"}), "{\"type\":\"error\",\"message\":\"\xC3\xA9\"}");
}

}  // namespace
}  // namespace tarsk::gateway
