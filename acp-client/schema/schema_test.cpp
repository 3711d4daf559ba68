// The protocol's records: what reads, what fails and with which message, and
// what they write back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp-client/schema/agent_capabilities.hpp"
#include "acp-client/schema/content_block.hpp"
#include "acp-client/schema/elicitation.hpp"
#include "acp-client/schema/permission.hpp"
#include "acp-client/schema/session_config.hpp"
#include "acp-client/schema/session_notification.hpp"
#include "base/json/parse.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::acp::schema {
namespace {

using tarsk::testing::parsed;

// Reads `input` with `read` and writes it back with `write`: the JSON text
// written, or "!" and the error.
template <typename Read, typename Write>
std::string round_trip(const std::string& input, Read read, Write write) {
  // A parse failure gets its own prefix, so a typo in a test's input can't pass for an error of
  // the reader under test.
  auto value = base::json::parse(input);
  if (!value) return "!parse: " + value.error().message;
  // `read` must return a result with an `error().message`; a reader that can't fail, such as
  // read_agent_capabilities, doesn't fit here and is tested without this helper.
  auto record = read(*value);
  if (!record) return "!" + record.error().message;
  return base::json::compact(write(*record));
}

// Inputs put members out of order on purpose: `text` before `type` still writes `type` first, and
// a link's `uri` moves behind `name` and `size`. The order of keys inside `_meta` must survive, so
// `b` stays before `a`. Optional members of the wrong kind vanish (`"uri":5`,
// `"annotations":"bad"`, `"title":null`), while a required `"text":7` fails. An embedded resource
// is told apart by `blob` or `text`, and with neither of them no variant matches.
TEST(AcpContentBlock, ReadsEveryTypeDropsWhatItDoesNotKnowAndNamesFaults) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"type":"text","text":"hi","extra":1,"_meta":{"b":1,"a":2}})",
       R"({"type":"text","text":"hi","_meta":{"b":1,"a":2}})"},
      {R"({"text":"hi","type":"text","annotations":"bad","_meta":[]})",
       R"({"type":"text","text":"hi"})"},
      {R"({"type":"image","data":"AA==","mimeType":"image/png","uri":5})",
       R"({"type":"image","data":"AA==","mimeType":"image/png"})"},
      {R"({"type":"audio","data":"AA==","mimeType":"audio/wav"})",
       R"({"type":"audio","data":"AA==","mimeType":"audio/wav"})"},
      {R"({"type":"resource_link","uri":"file:///a","name":"a","size":12,"title":null})",
       R"({"type":"resource_link","name":"a","size":12,"uri":"file:///a"})"},
      {R"({"type":"resource","resource":{"uri":"file:///b","blob":"AA=="}})",
       R"({"type":"resource","resource":{"blob":"AA==","uri":"file:///b"}})"},
      {R"({"type":"resource","resource":{"uri":"file:///b","text":"t","mimeType":"text/plain"}})",
       R"({"type":"resource","resource":{"mimeType":"text/plain","text":"t","uri":"file:///b"}})"},
      {R"({"type":"text"})", "!missing field `text`"},
      {R"({"type":"text","text":7})", "!invalid type: integer `7`, expected a string"},
      {R"({"text":"x"})", "!missing field `type`"},
      {R"({"type":"video"})",
       "!unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, "
       "`resource`"},
      {R"("text")", "!invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {R"({"type":"resource","resource":{"uri":"u"}})",
       "!data did not match any variant of untagged enum EmbeddedResourceResource"},
      {R"({"type":"text","text":"a","text":"b"})", "!duplicate field `text`"},
  };
  // The input is added to the failure message, since all rows share this one line.
  for (const auto& c : cases)
    EXPECT_EQ(round_trip(c.input, read_content_block, content_block_json), c.expected) << c.input;
}

// The first row fixes the full default output: flags are written as false and the capability
// groups as objects, even for `{}`. In the second, `"audio":"yes"` becomes false instead of true,
// `"list":null` is left out while `"resume":{}` stays, and the unknown members `other` and
// `unknown` go. In the third, a whole group of the wrong kind, `"promptCapabilities":[]`, falls
// back to its defaults without touching its neighbour `mcpCapabilities`.
TEST(AcpAgentCapabilities, MembersOfTheWrongKindTakeTheirDefaults) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"{}",
       R"({"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
       R"("mcpCapabilities":{"http":false,"sse":false},"sessionCapabilities":{},"auth":{}})"},
      {R"({"loadSession":true,"promptCapabilities":{"image":true,"audio":"yes"},)"
       R"("sessionCapabilities":{"resume":{},"list":null,"close":{"x":1},"other":{}},)"
       R"("auth":{"logout":{}},"_meta":{"z":1,"a":2},"unknown":1})",
       R"({"loadSession":true,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":false},)"
       R"("mcpCapabilities":{"http":false,"sse":false},"sessionCapabilities":{"resume":{},"close":{"x":1}},)"
       R"("auth":{"logout":{}},"_meta":{"z":1,"a":2}})"},
      {R"({"loadSession":"yes","promptCapabilities":[],"mcpCapabilities":{"http":true}})",
       R"({"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
       R"("mcpCapabilities":{"http":true,"sse":false},"sessionCapabilities":{},"auth":{}})"},
  };
  // The reader returns the record itself, not a result, so it goes straight into the writer.
  for (const auto& c : cases)
    EXPECT_EQ(
        base::json::compact(agent_capabilities_json(read_agent_capabilities(parsed(c.input)))),
        c.expected)
        << c.input;
  // Even a value that is no object gives the defaults, compared here as a record and not as text.
  EXPECT_EQ(read_agent_capabilities(parsed("null")), AgentCapabilities{});
}

// A bad choice is treated differently by place: inside a group, `{"bad":1}` is dropped and its
// neighbour kept, while a flat list holding just `{"value":"a"}`, with no name, fails the option.
// An empty list is valid. `currentValue` is strict, so the text "true" is not taken for a boolean.
// Optional members of the wrong kind, such as `"category":5`, disappear.
TEST(AcpSessionConfigOption, ReadsFlatGroupedAndBooleanOptionsAndKeepsMetaOrder) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",)"
       R"("options":[{"value":"ask","name":"Ask","description":"d"},{"value":"code","name":"Code"}],)"
       R"("_meta":{"z":1,"tarskSetMethod":"x","a":2}})",
       R"({"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",)"
       R"("options":[{"value":"ask","name":"Ask","description":"d"},{"value":"code","name":"Code"}],)"
       R"("_meta":{"z":1,"tarskSetMethod":"x","a":2}})"},
      {R"({"id":"m","name":"M","category":"permissions","type":"select","currentValue":"a",)"
       R"("options":[{"group":"g1","name":"G1","options":[{"value":"a","name":"A"},{"bad":1}]}]})",
       R"({"id":"m","name":"M","category":"permissions","type":"select","currentValue":"a",)"
       R"("options":[{"group":"g1","name":"G1","options":[{"value":"a","name":"A"}]}]})"},
      {R"({"id":"b","name":"B","type":"boolean","currentValue":true,"category":5,"description":null})",
       R"({"id":"b","name":"B","type":"boolean","currentValue":true})"},
      {R"({"id":"e","name":"E","type":"select","currentValue":"","options":[]})",
       R"({"id":"e","name":"E","type":"select","currentValue":"","options":[]})"},
      {R"({"id":"b","name":"B","type":"boolean","currentValue":"true"})",
       "!invalid type: string \"true\", expected a boolean"},
      {R"({"id":"s","name":"S","type":"select","currentValue":"a","options":[{"value":"a"}]})",
       "!data did not match any variant of untagged enum SessionConfigSelectOptions"},
      {R"({"id":"s","name":"S","type":"slider"})",
       "!unknown variant `slider`, expected `select` or `boolean`"},
      {R"({"name":"S","type":"boolean","currentValue":true})", "!missing field `id`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_trip(c.input, read_session_config_option, session_config_option_json),
              c.expected)
        << c.input;

  // The chosen value "b" sits in the second group, so the checks below need both groups to be
  // walked.
  auto option = read_session_config_option(
      parsed(R"({"id":"g","name":"G","type":"select","currentValue":"b","category":"model",)"
             R"("options":[{"group":"1","name":"one","options":[{"value":"a","name":"A"}]},)"
             R"({"group":"2","name":"two","options":[{"value":"b","name":"B"}]}]})"));
  // Stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(option);
  EXPECT_TRUE(option->has_category(ConfigCategory::Kind::Model));
  std::string values;
  // Each group holds one choice, so joining the values gives "ab" only if both groups are visited,
  // in the order written.
  for (const auto* choice : all_choices(*option->select())) values += choice->value;
  EXPECT_EQ(values, "ab");
  // `{"id":"x"}` has no name and no type. The skipping reader leaves it out and still succeeds, so
  // one element of two remains.
  auto skipping = read_session_config_options_skipping(
      parsed(R"([{"id":"x"},{"id":"b","name":"B","type":"boolean","currentValue":false}])"));
  ASSERT_TRUE(skipping);
  // The size must hold before element 0 is read, hence ASSERT and not EXPECT.
  ASSERT_EQ(skipping->size(), 1u);
  EXPECT_EQ((*skipping)[0].id, "b");
  // The same bad element fails the whole list in the strict reader; this pair of checks pins the
  // difference between the two.
  EXPECT_FALSE(read_session_config_options(parsed(R"([{"id":"x"}])")));
}

// `{"id":5}` is dropped from the middle of the list, and the modes on either side keep their order
// and their `_meta`.
TEST(AcpSessionModeState, DropsModesThatDoNotRead) {
  EXPECT_EQ(
      round_trip(R"({"currentModeId":"plan","availableModes":[{"id":"plan","name":"Plan",)"
                 R"("description":"p","_meta":{"k":1}},{"id":5},{"id":"x","name":"X"}]})",
                 read_session_mode_state, session_mode_state_json),
      R"({"currentModeId":"plan","availableModes":[{"id":"plan","name":"Plan","description":"p",)"
      R"("_meta":{"k":1}},{"id":"x","name":"X"}]})");
  // Leniency covers the list's elements only: without `currentModeId` the state itself fails.
  EXPECT_EQ(
      round_trip(R"({"availableModes":[]})", read_session_mode_state, session_mode_state_json),
      "!missing field `currentModeId`");
}

// Shows how deep the check goes for each kind. Message chunks have their content block read in
// full, so an image without `data` fails. `plan` needs a sequence, and `usage_update` refuses a
// negative size. Tool calls and config options are not checked that far: a `tool_call` with
// `tool_call_id` in place of `toolCallId` reads, and so does an option that has only an id.
// `compaction_update` passes with an arbitrary member.
TEST(AcpSessionNotification, ChecksTheKnownKindsAndKeepsTheUpdateWhole) {
  struct Case {
    std::string update;
    std::string expected;  // kind text, or "!" and the error
  } cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       "agent_message_chunk"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"image"}})",
       "!missing field `data`"},
      {R"({"sessionUpdate":"user_message_chunk"})", "!missing field `content`"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","rawInput":{"p":1}})",
       "tool_call"},
      {R"({"sessionUpdate":"tool_call","tool_call_id":"t1"})", "tool_call"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})",
       "tool_call_update"},
      {R"({"sessionUpdate":"plan","entries":{}})", "!invalid type: map, expected a sequence"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
       "available_commands_update"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})", "current_mode_update"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"x"}]})",
       "config_option_update"},
      {R"({"sessionUpdate":"session_info_update","title":null})", "session_info_update"},
      {R"({"sessionUpdate":"usage_update","used":1,"size":-1})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"sessionUpdate":"compaction_update","anything":true})", "compaction_update"},
      {R"({"content":"x"})", "!missing field `sessionUpdate`"},
  };
  for (const auto& c : cases) {
    // Each row holds the update alone; the text around it supplies the session id and closes the
    // outer object.
    auto read =
        read_session_notification(parsed(R"({"sessionId":"s1","update":)" + c.update + "}"));
    // Success and failure become one string, so a row that should fail but reads shows the kind it
    // got.
    std::string got = read ? read->update.kind_text : "!" + read.error().message;
    EXPECT_EQ(got, c.expected) << c.update;
    // An update that reads must be kept whole, including members the reader didn't check, such as
    // `rawInput`.
    if (read) {
      EXPECT_EQ(read->update.json.get(), parsed(c.update));
    }
  }
  // The table above sees only the kind's text and the raw JSON, so this case checks the typed
  // fields: the enum value, the mode id taken out of the update, and the notification's own
  // `_meta`, which sits beside `update` and not inside it.
  auto mode = read_session_notification(parsed(
      R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"plan"},)"
      R"("_meta":{"t":1}})"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->update.kind, SessionUpdateKind::CurrentModeUpdate);
  EXPECT_EQ(mode->update.current_mode_id, "plan");
  EXPECT_EQ(mode->meta->get(), parsed(R"({"t":1})"));
  // The update is valid here, so the error can come only from the missing session id.
  EXPECT_EQ(read_session_notification(parsed(R"({"update":{"sessionUpdate":"plan","entries":[]}})"))
                .error()
                .message,
            "missing field `sessionId`");
  // A value of the wrong kind is reported as such, not as an object with its members missing.
  EXPECT_EQ(read_session_notification(parsed("[]")).error().message,
            "invalid type: sequence, expected struct SessionNotification");
}

// For an option, an unknown `extra` is dropped, but an unknown kind or a missing name fails it.
TEST(AcpPermissionRecords, OptionKindsAreStrictToolCallMembersLenient) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"optionId":"o","name":"Allow","kind":"allow_always","extra":1})",
       R"({"optionId":"o","name":"Allow","kind":"allow_always"})"},
      {R"({"optionId":"o","name":"N","kind":"maybe"})",
       "!unknown variant `maybe`, expected one of `allow_once`, `allow_always`, `reject_once`, "
       "`reject_always`"},
      {R"({"optionId":"o","kind":"allow_once"})", "!missing field `name`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_trip(c.input, read_permission_option, permission_option_json), c.expected);
  // One input covers the lenient cases of a tool call: `status` has an unlisted text, `title` is a
  // number, `rawInput` is null, `locations` is no array and `other` is unknown. All five
  // disappear, and what is left comes out with `toolCallId` first, though it was written second.
  EXPECT_EQ(
      round_trip(R"({"status":"bogus","toolCallId":"t","kind":"edit","title":1,"rawInput":null,)"
                 R"("rawOutput":{"o":1},"content":[{"type":"content"}],"locations":"x","other":2})",
                 read_tool_call_update, tool_call_update_json),
      R"({"toolCallId":"t","kind":"edit","content":[{"type":"content"}],"rawOutput":{"o":1}})");
}

// Covers a form in a session, a url in a request scope, the faults, and the response written for
// accept.
TEST(AcpElicitationRequest, ReadsModesAndScopes) {
  auto form = read_create_elicitation(parsed(
      R"({"message":"Fill in","mode":"form","sessionId":"s1","toolCallId":"t",)"
      R"("requestedSchema":{"type":"object","title":"T","properties":{"b":{"type":"string"},)"
      R"("a":{"type":"boolean","default":true}},"required":["a"]}})"));
  ASSERT_TRUE(form);
  ASSERT_TRUE(form->session());
  EXPECT_EQ(form->session()->session_id, "s1");
  EXPECT_EQ(form->session()->tool_call_id, "t");
  // `std::get` throws if the request holds another mode, which fails the test.
  const auto& schema = std::get<ElicitationFormMode>(form->mode).requested_schema;
  ASSERT_EQ(schema.properties.size(), 2u);
  EXPECT_EQ(schema.properties[0].first, "b");  // as written; the form sorts them
  // `required` is an optional, so an absent list would compare unequal: this checks its presence
  // and its content together.
  EXPECT_EQ(schema.required, (std::vector<std::string>{"a"}));

  // With no `sessionId`, the integer 4 is accepted as a request id and `session()` has nothing to
  // return.
  auto request_scoped = read_create_elicitation(parsed(
      R"({"message":"m","mode":"url","elicitationId":"e","url":"https://x","requestId":4})"));
  ASSERT_TRUE(request_scoped);
  EXPECT_EQ(request_scoped->session(), nullptr);

  // Each input has one fault, and the third shows more than its own: the empty schema reads, and
  // only then is the scope found missing. In the fourth, the missing `type` is that of property
  // `a`, as the schema itself may leave its type out.
  struct Case {
    std::string input, error;
  } faults[] = {
      {R"({"mode":"form","sessionId":"s","requestedSchema":{}})", "missing field `message`"},
      {R"({"message":"m","mode":"form","sessionId":"s"})", "missing field `requestedSchema`"},
      {R"({"message":"m","mode":"form","requestedSchema":{}})",
       "data did not match any variant of untagged enum ElicitationScope"},
      {R"({"message":"m","mode":"form","sessionId":"s","requestedSchema":{"properties":{"a":{}}}})",
       "missing field `type`"},
  };
  for (const auto& c : faults)
    EXPECT_EQ(read_create_elicitation(parsed(c.input)).error().message, c.error) << c.input;
  // `_meta` has no value, so its key must be missing from the output, not written as null.
  EXPECT_EQ(
      base::json::compact(elicitation_response_json({CreateElicitationResponse::Action::Accept,
                                                     JsonBox(parsed(R"({"a":1})")), std::nullopt})),
      R"({"action":"accept","content":{"a":1}})");
}

}  // namespace
}  // namespace tarsk::acp::schema
