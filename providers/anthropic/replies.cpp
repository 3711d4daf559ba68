#include "providers/anthropic/replies.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;
using base::json::member;
using base::json::ReadResult;

struct ContentBlock {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<base::json::JsonBox> input;
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct Reply {
  std::string id;
  std::string model;
  std::vector<ContentBlock> content;
  Usage usage;
};

ReadResult<std::optional<base::json::JsonBox>> read_optional_any(const Json& value) {
  if (base::json::is_null(value)) return std::nullopt;
  return std::optional<base::json::JsonBox>(base::json::read_any(value));
}

constexpr auto kBlockTable = base::json::record_table<ContentBlock>(
    "AnthropicContentBlock",
    {
        member<&ContentBlock::type, base::json::read_string>({"type", true}),
        member<&ContentBlock::text, base::json::read_optional_string>({"text"}),
        member<&ContentBlock::thinking, base::json::read_optional_string>({"thinking"}),
        member<&ContentBlock::id, base::json::read_optional_string>({"id"}),
        member<&ContentBlock::name, base::json::read_optional_string>({"name"}),
        member<&ContentBlock::input, read_optional_any>({"input"}),
    });

constexpr auto kUsageTable = base::json::record_table<Usage>(
    "AnthropicUsage",
    {
        member<&Usage::input_tokens, base::json::read_u32>({"input_tokens", true}),
        member<&Usage::output_tokens, base::json::read_u32>({"output_tokens", true}),
    });

ReadResult<std::vector<ContentBlock>> read_blocks(const Json& value) {
  return base::json::read_list(value, [](const Json& item) { return kBlockTable.read(item); });
}

ReadResult<Usage> read_usage(const Json& value) { return kUsageTable.read(value); }

constexpr auto kReplyTable = base::json::record_table<Reply>(
    "AnthropicResponse", {
                             member<&Reply::id, base::json::read_string>({"id", true}),
                             member<&Reply::model, base::json::read_string>({"model", true}),
                             member<&Reply::content, read_blocks>({"content", true}),
                             member<&Reply::usage, read_usage>({"usage", true}),
                         });

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

core::TokenUsage usage_of(std::uint32_t input, std::uint32_t output) {
  return core::TokenUsage{input, output, saturating_sum(input, output)};
}

// A non-negative whole number, kept in 32 bits (larger counts saturate).
std::optional<std::uint32_t> token_count(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  const auto count = value->get<std::uint64_t>();
  return count > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(count);
}

// The member `key` of `value` when `value` is an object that has it.
const Json* member_of(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json* value, std::string_view key) {
  const Json* found = member_of(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

core::ChatStreamChunk last_chunk(AnthropicStreamState& state) {
  core::ChatStreamChunk chunk;
  chunk.done = true;
  chunk.finish_reason = state.finish_reason;
  if (!state.finished_tool_calls.empty()) chunk.tool_calls = std::move(state.finished_tool_calls);
  if (state.input_tokens != 0 || state.output_tokens != 0) {
    chunk.usage = usage_of(state.input_tokens, state.output_tokens);
  }
  return chunk;
}

}  // namespace

core::FinishReason parse_anthropic_stop_reason(std::string_view text) {
  using core::FinishReason;
  if (text == "end_turn" || text == "stop_sequence") return FinishReason::Stop;
  if (text == "tool_use") return FinishReason::ToolCalls;
  if (text == "max_tokens") return FinishReason::OutputLimit;
  if (text == "refusal") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

core::Result<ChatResponse> parse_anthropic_response(std::string_view body) {
  const auto parse_error = [](const base::json::ReadError& error) {
    return std::unexpected(core::CoreError::provider("Parse error: " + error.message));
  };
  auto parsed = base::json::parse(body);
  if (!parsed) return parse_error(parsed.error());
  auto reply = kReplyTable.read(*parsed);
  if (!reply) return parse_error(reply.error());

  ChatResponse out;
  out.id = std::move(reply->id);
  out.model = std::move(reply->model);
  for (ContentBlock& block : reply->content) {
    if (block.type == "text" && block.text) {
      out.content += *block.text;
    } else if (block.type == "thinking" && block.thinking) {
      if (!out.thinking) out.thinking.emplace();
      *out.thinking += *block.thinking;
    } else if (block.type == "tool_use" && block.id && block.name) {
      core::ToolCall call;
      call.id = std::move(*block.id);
      call.type = "function";
      call.function.name = std::move(*block.name);
      if (block.input) call.function.arguments = base::json::compact(block.input->get());
      if (!out.tool_calls) out.tool_calls.emplace();
      out.tool_calls->push_back(std::move(call));
    }
  }
  out.usage = usage_of(reply->usage.input_tokens, reply->usage.output_tokens);
  return out;
}

bool append_quick_anthropic_delta(AnthropicStreamState& state, std::string_view data,
                                  std::vector<core::Result<core::ChatStreamChunk>>& items) {
  if (!state.quick_reading) return false;
  const std::string_view trimmed = base::unicode::trim_white_space(data);
  if (trimmed.empty()) return false;
  // Read into its place among the items (an empty chunk built member by
  // member: value-initialising it would first clear all its bytes).
  if (state.quick.read_delta_into(trimmed, *items.emplace_back(core::ChatStreamChunk{}))) {
    return true;
  }
  items.pop_back();
  return false;
}

namespace {

core::Result<std::optional<core::ChatStreamChunk>> read_strict_anthropic_event(
    AnthropicStreamState& state, std::string_view event_name, std::string_view trimmed) {
  auto parsed = base::json::parse(trimmed);
  if (!parsed) return std::unexpected(core::CoreError::provider("Malformed stream event"));
  const Json& event = *parsed;

  // The kind: the data's own "type" when it has a text one, else the event
  // line's name.
  std::string_view kind = event_name;
  if (event.is_object()) {
    auto type = event.find("type");
    if (type != event.end() && type->is_string()) kind = type->get_ref<const std::string&>();
  }

  if (kind == "error") {
    auto message = text_member(member_of(&event, "error"), "message");
    return std::unexpected(core::CoreError::provider(
        message ? std::move(*message) : std::string("Anthropic stream error")));
  }
  if (kind == "message_stop") return last_chunk(state);
  if (kind == "content_block_stop") {
    if (state.open_tool_call) {
      state.finished_tool_calls.push_back(std::move(*state.open_tool_call));
      state.open_tool_call.reset();
    }
    return std::nullopt;
  }
  if (!event.is_object()) return std::nullopt;

  if (kind == "message_start") {
    const Json* usage = member_of(member_of(&event, "message"), "usage");
    if (auto input = token_count(member_of(usage, "input_tokens"))) state.input_tokens = *input;
    return std::nullopt;
  }
  if (kind == "content_block_start") {
    const Json* block = member_of(&event, "content_block");
    if (text_member(block, "type") == "tool_use") {
      core::ToolCall call;
      call.id = text_member(block, "id").value_or("");
      call.type = "function";
      call.function.name = text_member(block, "name").value_or("");
      state.open_tool_call = std::move(call);
    }
    return std::nullopt;
  }
  if (kind == "content_block_delta") {
    const Json* delta = member_of(&event, "delta");
    const auto delta_type = text_member(delta, "type");
    if (delta_type == "text_delta") {
      core::ChatStreamChunk chunk;
      chunk.content = text_member(delta, "text");
      return chunk;
    }
    if (delta_type == "thinking_delta") {
      core::ChatStreamChunk chunk;
      chunk.thinking = text_member(delta, "thinking");
      return chunk;
    }
    if (delta_type == "input_json_delta" && state.open_tool_call) {
      if (auto fragment = text_member(delta, "partial_json")) {
        state.open_tool_call->function.arguments += *fragment;
      }
    }
    return std::nullopt;
  }
  if (kind == "message_delta") {
    if (auto stop_reason = text_member(member_of(&event, "delta"), "stop_reason")) {
      state.finish_reason = parse_anthropic_stop_reason(*stop_reason);
    }
    const Json* usage = member_of(&event, "usage");
    if (usage == nullptr) return std::nullopt;
    state.output_tokens = token_count(member_of(usage, "output_tokens")).value_or(0);
    core::ChatStreamChunk chunk;
    chunk.usage = usage_of(state.input_tokens, state.output_tokens);
    return chunk;
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::optional<core::ChatStreamChunk>> process_anthropic_event(
    AnthropicStreamState& state, std::string_view event_name, std::string_view data) {
  // Every way out returns `step`, which is built in the caller's place: the
  // quick reader reads straight into it. (The empty chunk is built member by
  // member: value-initialising it would first clear all its bytes.)
  core::Result<std::optional<core::ChatStreamChunk>> step(std::in_place, core::ChatStreamChunk{});
  const std::string_view trimmed = base::unicode::trim_white_space(data);
  if (!trimmed.empty() && state.quick_reading && state.quick.read_delta_into(trimmed, **step)) {
    return step;
  }
  if (trimmed.empty()) {
    step->reset();
  } else {
    step = read_strict_anthropic_event(state, event_name, trimmed);
  }
  return step;
}

}  // namespace tarsk::providers
