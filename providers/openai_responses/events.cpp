/*
 * Turns the events of a streamed Responses reply into chat chunks, and reads a whole reply from
 * JSON. process_responses_event settles the event's type, rules out error events, reads the
 * payload through a record table, and then either returns a chunk or updates ResponsesStreamState.
 * Tool calls send nothing while they build up: an item-added event registers one, argument events
 * fill it in, and responses_final_chunk hands them over with the terminal chunk. The item-added
 * event must therefore come before its argument events. Errors travel as results, with read
 * failures wrapped into provider errors.
 */
#include "providers/openai_responses/events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;
using json::member;
using json::ReadResult;

// ---- Event payload records ----

struct StreamTextDelta {
  std::optional<std::string> delta;
};

constexpr auto kTextDeltaTable = json::record_table<StreamTextDelta>(
    "StreamTextDelta", {member<&StreamTextDelta::delta, json::read_optional_string>({"delta"})});

// The text of a delta can sit in `part.delta` or directly in `delta`. Both are optional here, so
// process_responses_event decides which one counts and reports the case where neither is there.
struct StreamTextDeltaEvent {
  std::optional<StreamTextDelta> part;
  std::optional<std::string> delta;
};

// The order of the entries matters, because the payload may also be an array read by position:
// `[null,"pos"]` gives no part and the delta "pos". A third element is a read error.
constexpr auto kTextDeltaEventTable = json::record_table<StreamTextDeltaEvent>(
    "StreamTextDeltaEvent",
    {
        json::nested<&StreamTextDeltaEvent::part, kTextDeltaTable>({"part"}),
        member<&StreamTextDeltaEvent::delta, json::read_optional_string>({"delta"}),
    });

struct StreamReasoningDeltaEvent {
  std::optional<std::string> delta;
};

constexpr auto kReasoningDeltaEventTable = json::record_table<StreamReasoningDeltaEvent>(
    "StreamReasoningDeltaEvent",
    {member<&StreamReasoningDeltaEvent::delta, json::read_optional_string>({"delta"})});

struct StreamOutputItem {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> call_id;
};

constexpr auto kOutputItemTable = json::record_table<StreamOutputItem>(
    "StreamOutputItem",
    {
        member<&StreamOutputItem::id, json::read_optional_string>({"id"}),
        member<&StreamOutputItem::type, json::read_optional_string>({"type"}),
        member<&StreamOutputItem::name, json::read_optional_string>({"name"}),
        member<&StreamOutputItem::call_id, json::read_optional_string>({"call_id"}),
    });

struct StreamOutputItemAdded {
  std::optional<StreamOutputItem> item;
  // Absent is allowed, but a value that is there must be an unsigned integer: `-1` and `1.0` both
  // fail the read.
  std::optional<std::uint64_t> output_index;
};

constexpr auto kOutputItemAddedTable = json::record_table<StreamOutputItemAdded>(
    "StreamOutputItemAdded",
    {
        json::nested<&StreamOutputItemAdded::item, kOutputItemTable>({"item"}),
        member<&StreamOutputItemAdded::output_index, json::read_optional_u64>({"output_index"}),
    });

// The argument delta and done events share their shape; only the name of
// the text member differs.
struct StreamFunctionCallArgs {
  std::optional<std::string> item_id;
  std::optional<std::uint64_t> output_index;
  std::optional<std::string> text;
};

using Args = StreamFunctionCallArgs;
constexpr auto kArgsDeltaTable = json::record_table<Args>(
    "StreamFunctionCallArgsDelta",
    {
        member<&Args::item_id, json::read_optional_string>({"item_id"}),
        member<&Args::output_index, json::read_optional_u64>({"output_index"}),
        member<&Args::text, json::read_optional_string>({"delta"}),
    });
// Both argument tables must keep one common type, since process_responses_event picks between them
// in a conditional expression.
constexpr auto kArgsDoneTable = json::record_table<Args>(
    "StreamFunctionCallArgsDone",
    {
        member<&Args::item_id, json::read_optional_string>({"item_id"}),
        member<&Args::output_index, json::read_optional_u64>({"output_index"}),
        member<&Args::text, json::read_optional_string>({"arguments"}),
    });

// Accepts null as 0, matching the zero defaults in ResponsesUsage for absent counts. Other values
// still have to be a u32, so the string "1" is an error.
ReadResult<std::uint32_t> read_count(const Json& value) {
  if (json::is_null(value)) return 0u;
  return json::read_u32(value);
}

constexpr auto kUsageTable = json::record_table<ResponsesUsage>(
    "ResponsesUsage", {
                          member<&ResponsesUsage::input_tokens, read_count>({"input_tokens"}),
                          member<&ResponsesUsage::output_tokens, read_count>({"output_tokens"}),
                          member<&ResponsesUsage::total_tokens, read_count>({"total_tokens"}),
                      });

// Null gives an empty list. The items are stored without a look at their shape, so an odd entry
// such as `7` does not fail the read; extract_responses_output skips it later.
ReadResult<std::vector<json::JsonBox>> read_output(const Json& value) {
  std::vector<json::JsonBox> items;
  if (json::is_null(value)) return items;
  // The callback itself cannot report an error, so what TRY passes on comes from read_sequence,
  // for example when the value is an object instead of an array.
  TRY(json::read_sequence(value, [&](const Json& item) -> ReadResult<void> {
    items.emplace_back(item);
    return {};
  }));
  return items;
}

struct StreamCompletedEvent {
  ResponsesResponse response;
};

// `response` is required, unlike the members of the delta records: the data `{}` fails with
// "missing field `response`" instead of giving an empty reply.
constexpr auto kCompletedEventTable = json::record_table<StreamCompletedEvent>(
    "StreamCompletedEvent",
    {member<&StreamCompletedEvent::response, read_responses_response>({"response", true})});

// Serves both response.completed and response.incomplete, which carry the reply under the same
// `response` member.
ReadResult<ResponsesResponse> read_completed_event(const Json& value) {
  return std::move(TRY(kCompletedEventTable.read(value)).response);
}

// ---- Helpers ----

core::CoreError provider_error(std::string message) {
  return core::CoreError::provider(std::move(message));
}

core::CoreError malformed(const json::ReadError& error) {
  return provider_error("Malformed Responses stream event: " + error.message);
}

// A path of object members; none when a step is missing or not an object.
const Json* find_path(const Json& root, std::initializer_list<std::string_view> path) {
  // The result points into `root`, so it can be used only while `root` is alive and unchanged. An
  // empty path would give `root` itself.
  const Json* at = &root;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Tries the known places for a message from the most nested to the flattest. The first path that
// exists ends the search, even when its value is no string: `{"error":{"message":42}}` gives the
// general text without a look at a top-level `message`. An empty string counts as found and is
// returned as it is.
std::string stream_error_message(const Json& value) {
  const Json* found = find_path(value, {"response", "error", "message"});
  if (!found) found = find_path(value, {"response", "status_details", "error", "message"});
  if (!found) found = find_path(value, {"error", "message"});
  if (!found) found = find_path(value, {"message"});
  if (found && found->is_string()) return found->get<std::string>();
  return "Responses stream error";
}

core::ChatStreamChunk text_chunk(std::string text) {
  core::ChatStreamChunk chunk;
  chunk.content = std::move(text);
  return chunk;
}

core::ChatStreamChunk thinking_chunk(std::string text) {
  core::ChatStreamChunk chunk;
  chunk.thinking = std::move(text);
  return chunk;
}

// Both checks come before the first write, so a rejected item leaves the state as it was.
core::Result<void> register_function_call(ResponsesStreamState& state, const StreamOutputItem& item,
                                          const std::optional<std::uint64_t>& output_index) {
  if (!item.id) return std::unexpected(provider_error("Missing Responses tool item ID"));
  // The call id falls back to the item id: an item with only the id "fc_9" is later reported as
  // call "fc_9".
  std::string call_id = item.call_id ? *item.call_id : *item.id;
  if (!item.name) return std::unexpected(provider_error("Missing Responses tool name"));
  // Lets later argument events name the call by index alone. If an index comes up again, the newer
  // item takes it over.
  if (output_index) state.item_ids_by_output_index[*output_index] = *item.id;
  // Keyed by item id, not by call id. Assigning replaces an existing entry, so a repeated
  // item-added event starts its arguments again from empty.
  state.pending_tool_calls[*item.id] = PendingResponsesToolCall{std::move(call_id), *item.name, {}};
  return {};
}

using Step = core::Result<std::optional<core::ChatStreamChunk>>;

// Success without a chunk. The caller keeps reading, whereas an error would end the stream.
Step nothing() { return std::optional<core::ChatStreamChunk>(); }

}  // namespace

// Reads both a whole body and the `response` member of a terminal event, so the two follow the
// same rules. Unknown members are ignored, while a repeated one, such as two `id` members, is an
// error.
ReadResult<ResponsesResponse> read_responses_response(const Json& value) {
  using R = ResponsesResponse;
  static constexpr auto kTable = json::record_table<ResponsesResponse>(
      "ResponsesResponse", {
                               member<&R::id, json::read_optional_string>({"id"}),
                               member<&R::model, json::read_optional_string>({"model"}),
                               member<&R::output, read_output>({"output"}),
                               json::nested<&R::usage, kUsageTable>({"usage"}),
                           });
  return kTable.read(value);
}

ReadResult<ResponsesResponse> parse_responses_response(std::string_view body) {
  Json value = TRY(json::parse(body));
  return read_responses_response(value);
}

// The pointer goes into `pending_tool_calls`. Adding other calls to the map does not disturb it,
// but it dangles once the entry is erased, as responses_final_chunk does for the whole map.
core::Result<PendingResponsesToolCall*> locate_responses_tool_call(
    ResponsesStreamState& state, const std::optional<std::string>& item_id,
    const std::optional<std::uint64_t>& output_index) {
  auto before_item = [] {
    return std::unexpected(provider_error("Responses tool arguments arrived before tool item"));
  };
  // An item id decides alone: when it is unknown the event fails, even if its output index would
  // lead to a registered call.
  if (item_id) {
    auto it = state.pending_tool_calls.find(*item_id);
    if (it == state.pending_tool_calls.end()) return before_item();
    return &it->second;
  }
  if (output_index) {
    auto mapped = state.item_ids_by_output_index.find(*output_index);
    if (mapped != state.item_ids_by_output_index.end()) {
      auto it = state.pending_tool_calls.find(mapped->second);
      // Checked separately because responses_final_chunk clears the calls but not the index map,
      // so an index can still name an item that is gone.
      if (it == state.pending_tool_calls.end()) return before_item();
      return &it->second;
    }
  }
  return before_item();
}

ResponsesOutput extract_responses_output(const std::vector<json::JsonBox>& output) {
  ResponsesOutput out;
  std::vector<core::ToolCall> calls;
  // A missing member and one that is not a string both read as "". Callers pass only objects.
  auto string_member = [](const Json& object, std::string_view key) -> std::string {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const json::JsonBox& box : output) {
    const Json& item = box.get();
    if (!item.is_object()) continue;
    const std::string type = string_member(item, "type");
    if (type == "function_call") {
      core::ToolCall call;
      auto call_id = item.find("call_id");
      auto id = item.find("id");
      // A `call_id` of the wrong type is passed over like an absent one: with
      // `"id":"i","call_id":5` the call gets the id "i". With neither usable the id stays empty
      // and the call is still kept.
      if (call_id != item.end() && call_id->is_string()) {
        call.id = call_id->get<std::string>();
      } else if (id != item.end() && id->is_string()) {
        call.id = id->get<std::string>();
      }
      call.type = "function";
      call.function.name = string_member(item, "name");
      // Arguments are expected as JSON text inside a string. A bare object such as `{"a":1}` is
      // not serialized and gives "".
      call.function.arguments = string_member(item, "arguments");
      calls.push_back(std::move(call));
    } else if (type == "message") {
      auto content = item.find("content");
      // Content given as a plain string adds no text; only an array of parts is read.
      if (content == item.end() || !content->is_array()) continue;
      for (const Json& part : *content) {
        if (!part.is_object()) continue;
        auto part_type = part.find("type");
        if (part_type == part.end() || !part_type->is_string() ||
            part_type->get_ref<const std::string&>() != "output_text") {
          continue;
        }
        auto text = part.find("text");
        if (text != part.end() && text->is_string()) {
          // Parts are joined without a separator, also across messages, so "Hel" and "lo" give
          // "Hello".
          out.text += text->get_ref<const std::string&>();
        }
      }
    }
  }
  if (!calls.empty()) out.tool_calls = std::move(calls);
  return out;
}

core::ChatStreamChunk responses_final_chunk(ResponsesStreamState& state,
                                            const ResponsesResponse& response,
                                            core::FinishReason reason) {
  ResponsesOutput final_output = extract_responses_output(response.output);

  std::vector<core::ToolCall> calls;
  // The entries' strings are moved out while looping, and the map's order gives the calls in item
  // id order.
  for (auto& [item_id, pending] : state.pending_tool_calls) {
    calls.push_back(core::ToolCall{std::move(pending.call_id),
                                   "function",
                                   {std::move(pending.name), std::move(pending.arguments)}});
  }
  // The entries are hollow after the moves. Clearing them keeps a later call on the same state
  // from listing them again.
  state.pending_tool_calls.clear();
  if (final_output.tool_calls) {
    for (core::ToolCall& call : *final_output.tool_calls) {
      // Matches by call id, since that is what both sides carry. The reply's version replaces the
      // streamed one in its place and unmatched calls go to the end: pending ca, cb with final cb,
      // fc_new gives ca, the final cb, fc_new.
      auto same = std::find_if(calls.begin(), calls.end(),
                               [&](const core::ToolCall& listed) { return listed.id == call.id; });
      if (same != calls.end()) {
        *same = std::move(call);
      } else {
        calls.push_back(std::move(call));
      }
    }
  }

  core::ChatStreamChunk chunk;
  // Once any non-empty delta was sent, the full text is left out entirely; sending it would repeat
  // what the receiver already has.
  if (!state.text_emitted && !final_output.text.empty())
    chunk.content = std::move(final_output.text);
  chunk.done = true;
  if (response.usage) {
    chunk.usage = core::TokenUsage{response.usage->input_tokens, response.usage->output_tokens,
                                   response.usage->total_tokens};
  }
  // Only Stop is changed, so OutputLimit and ContentFilter still show that the reply was cut short
  // even when calls are present. This has to run before `calls` is moved from below.
  if (reason == core::FinishReason::Stop && !calls.empty()) reason = core::FinishReason::ToolCalls;
  if (!calls.empty()) chunk.tool_calls = std::move(calls);
  chunk.finish_reason = reason;
  return chunk;
}

core::Result<std::optional<core::ChatStreamChunk>> process_responses_event(
    ResponsesStreamState& state, std::string_view event_name, std::string_view data) {
  const std::string_view trimmed = base::unicode::trim_white_space(data);
  if (trimmed.empty()) return nothing();
  // The caller stops at a chunk with `done` set, so reaching this marker means that no terminal
  // event came before it.
  if (trimmed == "[DONE]") {
    return std::unexpected(stream_ended_without_terminal_error());
  }
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::unexpected(malformed(parsed.error()));
  const Json& value = *parsed;

  // The event name wins; the JSON `type` is used only when the name is empty. An array has no
  // `type` member and stays without one.
  std::string type(event_name);
  if (type.empty() && value.is_object()) {
    auto member = value.find("type");
    if (member != value.end() && member->is_string()) type = member->get<std::string>();
  }

  bool error_event = type == "error" || type == "response.failed";
  if (!error_event && value.is_object()) {
    // A non-null `error` member turns an event of any type into an error, so
    // `{"delta":"x","error":{...}}` sends no text. `"error":null` has no effect. This must stay
    // ahead of the type checks below.
    auto member = value.find("error");
    error_event = member != value.end() && !member->is_null();
  }
  if (error_event) return std::unexpected(provider_error(stream_error_message(value)));

  if (type == "response.output_text.delta") {
    auto event = kTextDeltaEventTable.read(value);
    if (!event) return std::unexpected(malformed(event.error()));
    std::optional<std::string> text;
    // The part's delta wins whenever it is there, even when it is empty.
    if (event->part && event->part->delta) {
      text = std::move(event->part->delta);
    } else {
      text = std::move(event->delta);
    }
    if (!text) return std::unexpected(provider_error("Missing Responses text delta"));
    // An empty delta is still sent but does not set the flag; otherwise the terminal chunk would
    // drop text that nobody has received.
    if (!text->empty()) state.text_emitted = true;
    return text_chunk(std::move(*text));
  }
  // The three names share one payload shape. Reasoning leaves `text_emitted` alone, so the reply
  // text can still come with the terminal chunk.
  if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta" ||
      type == "response.reasoning_summary_text.delta") {
    auto event = kReasoningDeltaEventTable.read(value);
    if (!event) return std::unexpected(malformed(event.error()));
    if (!event->delta) return std::unexpected(provider_error("Missing Responses reasoning delta"));
    return thinking_chunk(std::move(*event->delta));
  }
  if (type == "response.output_item.added") {
    auto event = kOutputItemAddedTable.read(value);
    if (!event) return std::unexpected(malformed(event.error()));
    if (!event->item) return std::unexpected(provider_error("Missing Responses output item"));
    // An absent type compares unequal, so items without one are ignored just like messages.
    if (event->item->type == "function_call") {
      TRY(register_function_call(state, *event->item, event->output_index));
    }
    return nothing();
  }
  if (type == "response.function_call_arguments.delta" ||
      type == "response.function_call_arguments.done") {
    const bool done = type == "response.function_call_arguments.done";
    auto event = (done ? kArgsDoneTable : kArgsDeltaTable).read(value);
    if (!event) return std::unexpected(malformed(event.error()));
    // Checked before the lookup, so an event lacking its text gets this error even when its item
    // is unknown too.
    if (!event->text) {
      return std::unexpected(provider_error(done ? "Missing Responses tool arguments"
                                                 : "Missing Responses tool delta"));
    }
    PendingResponsesToolCall* pending =
        TRY(locate_responses_tool_call(state, event->item_id, event->output_index));
    if (done) {
      // The done event carries the complete arguments and replaces what the deltas built up;
      // appending would double the text.
      pending->arguments = std::move(*event->text);
    } else {
      pending->arguments += *event->text;
    }
    return nothing();
  }
  if (type == "response.completed") {
    auto response = read_completed_event(value);
    if (!response) return std::unexpected(malformed(response.error()));
    return responses_final_chunk(state, *response, core::FinishReason::Stop);
  }
  if (type == "response.incomplete") {
    // The reason is settled before the reply is read, so an absent or unfamiliar one ends the
    // stream with its own error and leaves the pending calls in place.
    const Json* reason_value = find_path(value, {"response", "incomplete_details", "reason"});
    core::FinishReason reason;
    if (reason_value && reason_value->is_string() &&
        reason_value->get_ref<const std::string&>() == "max_output_tokens") {
      reason = core::FinishReason::OutputLimit;
    } else if (reason_value && reason_value->is_string() &&
               reason_value->get_ref<const std::string&>() == "content_filter") {
      reason = core::FinishReason::ContentFilter;
    } else {
      return std::unexpected(provider_error("Unknown Responses incomplete reason"));
    }
    auto response = read_completed_event(value);
    if (!response) return std::unexpected(malformed(response.error()));
    return responses_final_chunk(state, *response, reason);
  }
  // Unhandled types, such as response.created, are passed over without an error and without
  // touching the state.
  return nothing();
}

}  // namespace tarsk::providers
