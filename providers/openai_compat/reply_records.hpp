#pragma once

// The records in which the program reads OpenAI-style chat-completions
// answers: one whole reply (each choice fills `message`) or one streamed chunk
// (each choice fills `delta`), and the model-list envelopes of the Responses
// adapter and of the SiliconFlow image-model discovery.
//
// Reading rules, for every record unless its comment says otherwise:
// - keys match exactly; unknown keys are skipped (OpenAIMessageResp keeps
//   them in `extra_fields`); a known key given twice fails the read;
// - a failure anywhere fails the outermost record: no partial reply;
// - every record but OpenAIMessageResp is also read from a JSON array holding
//   its fields in declaration order; only fields with a default may be left
//   out, and only at the end.
// Failure texts are the strict reader's (base/json/error.hpp) and name the
// record as "struct OpenAIDelta" and so on; callers word their own messages.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace tarsk::providers {

// Keys of a message or delta other than the five known ones, each with its
// value as received; a key given twice keeps its later value.
using ExtraFields = std::map<std::string, base::json::JsonBox, std::less<>>;

struct ReasoningDetail {
  std::optional<std::string> text;  // text value
  bool operator==(const ReasoningDetail&) const = default;
};

struct OpenAIToolCallFunctionDelta {
  std::optional<std::string> name;
  // A string verbatim (an empty one included); any other value as its
  // compact JSON text.
  std::optional<std::string> arguments;
  bool operator==(const OpenAIToolCallFunctionDelta&) const = default;
};

// One tool call of a whole reply, or one streamed piece of a tool call.
struct OpenAIToolCallDelta {
  std::uint64_t index = 0;  // joins the streamed pieces of one call
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<OpenAIToolCallFunctionDelta> function;
  bool operator==(const OpenAIToolCallDelta&) const = default;
};

// The `message` of a whole reply's choice. A streamed chunk's `delta`
// (OpenAIDelta) has the same fields and rules. Read only from a JSON object.
struct OpenAIMessageResp {
  std::optional<std::string> content;            // text value
  std::optional<std::string> reasoning_content;  // text value
  std::optional<std::string> reasoning;          // text value
  std::optional<std::vector<ReasoningDetail>> reasoning_details;
  std::optional<std::vector<OpenAIToolCallDelta>> tool_calls;
  ExtraFields extra_fields;
  bool operator==(const OpenAIMessageResp&) const = default;
};
using OpenAIDelta = OpenAIMessageResp;

struct OpenAIChoice {
  std::optional<OpenAIMessageResp> message;
  std::optional<OpenAIDelta> delta;
  std::optional<std::string> finish_reason;  // as sent
  bool operator==(const OpenAIChoice&) const = default;
};

struct OpenAIUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;  // as sent, never computed
  bool operator==(const OpenAIUsage&) const = default;
};

struct OpenAIResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<OpenAIChoice> choices;  // absent: empty; null fails
  std::optional<OpenAIUsage> usage;   // null: none
  bool operator==(const OpenAIResponse&) const = default;
};

// Exactly one JSON value, white space around it allowed. Strings must be
// valid UTF-8.
base::json::ReadResult<OpenAIResponse> parse_openai_response(std::string_view text);
base::json::ReadResult<OpenAIResponse> read_openai_response(const nlohmann::ordered_json& value);

// The text-value rule: absent (null pointer), null, or a value that yields
// no characters by append_part_text gives no value.
std::optional<std::string> read_text_field(const nlohmann::ordered_json* value);
// The same for a value at hand.
std::optional<std::string> json_value_text(const nlohmann::ordered_json& value);
// The arguments rule: absent or null gives no value, a string its text, any
// other value its compact JSON text.
std::optional<std::string> read_arguments_field(const nlohmann::ordered_json* value);

// Appends the text of a JSON value: a string as it is; an array element by
// element with no separator; an object through the first of "text",
// "content", "delta", "parts", "part", "value", "output_text" that appends at
// least one character; numbers, booleans and null nothing.
void append_part_text(const nlohmann::ordered_json& value, std::string& buffer);

// ---- Model-list envelopes ----

// `ModelsResponse`: {"data": [ModelEntry…]}, `data` required. Gives the ids
// in reply order.
base::json::ReadResult<std::vector<std::string>> read_model_entries(std::string_view text);
// `SiliconFlowModelsResponse`: {"data": [SiliconFlowModelItem…]}, `data`
// absent reads as empty. Gives the ids in reply order.
base::json::ReadResult<std::vector<std::string>> read_siliconflow_model_items(
    std::string_view text);

}  // namespace tarsk::providers
