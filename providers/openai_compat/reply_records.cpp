/*
 * Turns JSON text or an already parsed value into reply records and id lists by means of constant
 * tables, one per record, that pair each key with a reader. Outer tables refer to inner ones, so a
 * reply is read from the response down through choices, messages and tool calls, and the first
 * failure travels back up as the result. Text and arguments members go through two lenient rules
 * that cannot fail, and these are also offered as functions of their own. The tables build on each
 * other, so each must be defined before the one that nests it.
 */
#include "providers/openai_compat/reply_records.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

// Entries for the members read by the text-value and arguments rules, which
// never fail: the member takes what the rule gives.
template <typename Record, std::optional<std::string> Record::*Member,
          std::optional<std::string> (*Rule)(const Json*)>
ReadResult<void> set_by_rule(Record& record, const Json& value) {
  // The value is a member that was found, so the rule never sees a null pointer from here. A JSON
  // null still leaves the member without a value.
  record.*Member = Rule(&value);
  return {};
}

// A value of an unexpected type does not fail the record: {"content": 5} yields no characters, so
// content stays unset.
template <typename Record, std::optional<std::string> Record::*Member>
constexpr json::MemberField<Record> text(std::string_view name) {
  return {{name}, &set_by_rule<Record, Member, read_text_field>};
}

// Unlike a text member, an object is kept here as JSON: {"a": 1} is stored as the text {"a":1}.
template <typename Record, std::optional<std::string> Record::*Member>
constexpr json::MemberField<Record> arguments(std::string_view name) {
  return {{name}, &set_by_rule<Record, Member, read_arguments_field>};
}

// The array forms hold every member up to the last one without a default:
// `array_minimum` below.

constexpr auto kReasoningDetailTable = json::record_table<ReasoningDetail>(
    "ReasoningDetail", {text<ReasoningDetail, &ReasoningDetail::text>("text")});

ReadResult<std::vector<ReasoningDetail>> read_reasoning_details(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kReasoningDetailTable.read(item); });
}

using FunctionDelta = OpenAIToolCallFunctionDelta;
// One element is enough in the array form: ["f"] gives the name and leaves arguments unset, while
// [] is refused.
constexpr auto kFunctionDeltaTable =
    json::record_table<FunctionDelta>(
        "OpenAIToolCallFunctionDelta",
        {
            member<&FunctionDelta::name, json::read_optional_string>({"name"}),
            arguments<FunctionDelta, &FunctionDelta::arguments>("arguments"),
        })
        .array_minimum(1);

using ToolCallDelta = OpenAIToolCallDelta;
// The last member counts as one without a default, so the array form needs all four values, with
// null for an optional one that has nothing to say. In the object form an absent index stays 0.
constexpr auto kToolCallDeltaTable =
    json::record_table<ToolCallDelta>(
        "OpenAIToolCallDelta",
        {
            member<&ToolCallDelta::index, json::read_u64>({"index"}),
            member<&ToolCallDelta::id, json::read_optional_string>({"id"}),
            member<&ToolCallDelta::type, json::read_optional_string>({"type"}),
            json::nested<&ToolCallDelta::function, kFunctionDeltaTable>({"function"}),
        })
        .array_minimum(4);

ReadResult<std::vector<ToolCallDelta>> read_tool_call_deltas(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kToolCallDeltaTable.read(item); });
}

constexpr auto kUsageTable = json::record_table<OpenAIUsage>(
    "OpenAIUsage",
    {
        member<&OpenAIUsage::prompt_tokens, json::read_u32>({"prompt_tokens"}),
        member<&OpenAIUsage::completion_tokens, json::read_u32>({"completion_tokens"}),
        member<&OpenAIUsage::total_tokens, json::read_u32>({"total_tokens"}),
    });

// Members of a message other than its five are kept as they came.
ReadResult<void> keep_extra_field(OpenAIMessageResp& message, std::string_view key,
                                  const Json& value) {
  // A plain insert would keep the first value of a repeated key; assigning makes the later one
  // win.
  message.extra_fields.insert_or_assign(std::string(key), json::JsonBox(value));
  return {};
}

// The message or delta object; read from an object only.
using Message = OpenAIMessageResp;
// The array form is turned off because its values have no keys under which unknown members could
// be kept. The two lists accept null as no value, but a bad entry inside either fails the message.
constexpr auto kMessageTable =
    json::record_table<Message>(
        "OpenAIMessageResp",
        {
            text<Message, &Message::content>("content"),
            text<Message, &Message::reasoning_content>("reasoning_content"),
            text<Message, &Message::reasoning>("reasoning"),
            member<&Message::reasoning_details, json::read_nullable<read_reasoning_details>>(
                {"reasoning_details"}),
            member<&Message::tool_calls, json::read_nullable<read_tool_call_deltas>>(
                {"tool_calls"}),
        },
        /*positional=*/false)
        .keep_unknown(&keep_extra_field);
// Same members and same handling of unknown keys; only the record name in failure texts differs.
constexpr auto kDeltaTable = kMessageTable.named("OpenAIDelta");

// Message and delta are both optional, so one table serves whole replies and streamed chunks, and
// a choice with neither still reads.
constexpr auto kChoiceTable =
    json::record_table<OpenAIChoice>(
        "OpenAIChoice",
        {
            json::nested<&OpenAIChoice::message, kMessageTable>({"message"}),
            json::nested<&OpenAIChoice::delta, kDeltaTable>({"delta"}),
            member<&OpenAIChoice::finish_reason, json::read_optional_string>({"finish_reason"}),
        })
        .array_minimum(3);

ReadResult<std::vector<OpenAIChoice>> read_choices(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kChoiceTable.read(item); });
}

// The choices reader is not wrapped in read_nullable, unlike the lists of a message, which is why
// null fails here while an absent key leaves the vector empty.
constexpr auto kResponseTable =
    json::record_table<OpenAIResponse>(
        "OpenAIResponse",
        {
            member<&OpenAIResponse::id, json::read_optional_string>({"id"}),
            member<&OpenAIResponse::model, json::read_optional_string>({"model"}),
            member<&OpenAIResponse::choices, read_choices>({"choices"}),
            json::nested<&OpenAIResponse::usage, kUsageTable>({"usage"}),
        })
        .array_minimum(4);

// An envelope {"data": [{"id": …}, …]} giving the ids in order; the entry
// record and the envelope's name differ by service.
struct IdEntry {
  std::string id;
};

// The flag after the key marks it as required: an entry without an id fails the whole list.
constexpr auto kModelEntryTable = json::record_table<IdEntry>(
    "ModelEntry", {member<&IdEntry::id, json::read_string>({"id", true})});
constexpr auto kSiliconFlowItemTable = kModelEntryTable.named("SiliconFlowModelItem");

// The table is a template argument, so the same code serves both services and each failure names
// its own entry record.
template <const auto& EntryTable>
ReadResult<std::vector<std::string>> read_ids(const Json& value) {
  return json::read_list(value, [](const Json& item) -> ReadResult<std::string> {
    return std::move(TRY(EntryTable.read(item)).id);
  });
}

struct IdEnvelope {
  std::vector<std::string> ids;
};

constexpr auto kIdEnvelopeTable = json::record_table<IdEnvelope>(
    "ModelsResponse", {member<&IdEnvelope::ids, read_ids<kModelEntryTable>>({"data", true})});
// Without the required flag, {} gives an empty list here, while the envelope above refuses it.
constexpr auto kSiliconFlowResponseTable = json::record_table<IdEnvelope>(
    "SiliconFlowModelsResponse",
    {member<&IdEnvelope::ids, read_ids<kSiliconFlowItemTable>>({"data"})});

// The parsed value ends with this call; the ids are strings of their own and are moved out. A
// parse failure and a record failure leave by the same error type.
template <std::size_t N>
ReadResult<std::vector<std::string>> read_id_envelope(
    std::string_view text, const json::RecordTable<IdEnvelope, N>& table) {
  const Json parsed = TRY(json::parse(text));
  return std::move(TRY(table.read(parsed)).ids);
}

}  // namespace

// Calls itself for nested values, all writing to one buffer. For {"text": "", "content": [{"text":
// "a"}, "b"]} the empty text appends nothing, so content is tried next and gives "ab".
void append_part_text(const Json& value, std::string& buffer) {
  if (value.is_string()) {
    buffer += value.get_ref<const std::string&>();
  } else if (value.is_array()) {
    for (const auto& element : value) append_part_text(element, buffer);
  } else if (value.is_object()) {
    // The order is the priority. PartTextScanner keeps the same list for reading straight from the
    // event's text, so a change here has to be made there too, or the two readings part ways.
    static constexpr std::array<const char*, 7> kKeys = {"text", "content", "delta",      "parts",
                                                         "part", "value",   "output_text"};
    for (const char* key : kKeys) {
      const auto found = value.find(key);
      if (found == value.end()) continue;
      // Growth of the buffer, not the presence of the key, decides whether to stop. The size is
      // taken afresh for each key because the buffer may already hold text from earlier elements.
      const std::size_t before = buffer.size();
      append_part_text(*found, buffer);
      if (buffer.size() > before) return;
    }
  }
}

// Empty text and no text become the same answer, so a caller that gets a value can rely on at
// least one character.
std::optional<std::string> json_value_text(const Json& value) {
  std::string buffer;
  append_part_text(value, buffer);
  if (buffer.empty()) return std::nullopt;
  return buffer;
}

std::optional<std::string> read_text_field(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return json_value_text(*value);
}

// An empty string stays a value here, unlike under the text rule, so "arguments sent but empty"
// remains distinct from "no arguments".
std::optional<std::string> read_arguments_field(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return base::json::compact(*value);
}

ReadResult<OpenAIResponse> read_openai_response(const Json& value) {
  return kResponseTable.read(value);
}

ReadResult<OpenAIResponse> parse_openai_response(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read_openai_response(*parsed);
}

ReadResult<std::vector<std::string>> read_model_entries(std::string_view text) {
  return read_id_envelope(text, kIdEnvelopeTable);
}

ReadResult<std::vector<std::string>> read_siliconflow_model_items(std::string_view text) {
  return read_id_envelope(text, kSiliconFlowResponseTable);
}

}  // namespace tarsk::providers
