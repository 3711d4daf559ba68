#include "providers/openai_compat/reply_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json/parse.hpp"
#include "providers/openai_compat/record_reading.hpp"

namespace tarsk::providers {

namespace {

using base::json::Field;
using base::json::Json;
using base::json::ReadResult;
using base::json::RecordShape;
using detail::read_list;
using detail::read_struct;

ReadResult<ReasoningDetail> read_reasoning_detail(const Json& value) {
  static constexpr std::array<Field, 1> kFields = {{{"text"}}};
  static constexpr RecordShape kShape{"ReasoningDetail", kFields};
  ReasoningDetail out;
  TRY(read_struct(value, kShape, 0, [&](std::size_t, const Json& item) -> ReadResult<void> {
    out.text = read_text_field(&item);
    return {};
  }));
  return out;
}

ReadResult<OpenAIToolCallFunctionDelta> read_function_delta(const Json& value) {
  static constexpr std::array<Field, 2> kFields = {{{"name"}, {"arguments"}}};
  static constexpr RecordShape kShape{"OpenAIToolCallFunctionDelta", kFields};
  OpenAIToolCallFunctionDelta out;
  TRY(read_struct(value, kShape, 1, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    if (field == 0) {
      out.name = TRY(base::json::read_optional_string(item));
    } else {
      out.arguments = read_arguments_field(&item);
    }
    return {};
  }));
  return out;
}

ReadResult<OpenAIToolCallDelta> read_tool_call_delta(const Json& value) {
  static constexpr std::array<Field, 4> kFields = {{{"index"}, {"id"}, {"type"}, {"function"}}};
  static constexpr RecordShape kShape{"OpenAIToolCallDelta", kFields};
  OpenAIToolCallDelta out;
  TRY(read_struct(value, kShape, 4, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    switch (field) {
      case 0:
        out.index = TRY(base::json::read_u64(item));
        break;
      case 1:
        out.id = TRY(base::json::read_optional_string(item));
        break;
      case 2:
        out.type = TRY(base::json::read_optional_string(item));
        break;
      default:
        out.function = TRY(base::json::read_or_null(item, read_function_delta));
        break;
    }
    return {};
  }));
  return out;
}

ReadResult<OpenAIUsage> read_usage(const Json& value) {
  static constexpr std::array<Field, 3> kFields = {
      {{"prompt_tokens"}, {"completion_tokens"}, {"total_tokens"}}};
  static constexpr RecordShape kShape{"OpenAIUsage", kFields};
  OpenAIUsage out;
  TRY(read_struct(value, kShape, 0, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    std::uint32_t& target = field == 0   ? out.prompt_tokens
                            : field == 1 ? out.completion_tokens
                                         : out.total_tokens;
    target = TRY(base::json::read_u32(item));
    return {};
  }));
  return out;
}

// The message or delta object; `name` is the record's name in messages.
ReadResult<OpenAIMessageResp> read_message_fields(const Json& value, std::string_view name) {
  if (!value.is_object()) {
    return std::unexpected(base::json::invalid_type(value, fmt::format("struct {}", name)));
  }
  static constexpr std::array<std::string_view, 5> kKnown = {
      "content", "reasoning_content", "reasoning", "reasoning_details", "tool_calls"};
  OpenAIMessageResp out;
  std::array<bool, 5> seen{};
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    std::size_t field = 0;
    while (field < kKnown.size() && kKnown[field] != key) ++field;
    if (field == kKnown.size()) {
      out.extra_fields[key] = item;
      continue;
    }
    if (seen[field]) return std::unexpected(base::json::duplicate_field(kKnown[field]));
    seen[field] = true;
    switch (field) {
      case 0:
        out.content = read_text_field(&item);
        break;
      case 1:
        out.reasoning_content = read_text_field(&item);
        break;
      case 2:
        out.reasoning = read_text_field(&item);
        break;
      case 3: {
        if (base::json::is_null(item)) break;
        std::vector<ReasoningDetail> details;
        TRY(read_list(item, details, read_reasoning_detail));
        out.reasoning_details = std::move(details);
        break;
      }
      default: {
        if (base::json::is_null(item)) break;
        std::vector<OpenAIToolCallDelta> calls;
        TRY(read_list(item, calls, read_tool_call_delta));
        out.tool_calls = std::move(calls);
        break;
      }
    }
  }
  return out;
}

ReadResult<OpenAIChoice> read_choice(const Json& value) {
  static constexpr std::array<Field, 3> kFields = {{{"message"}, {"delta"}, {"finish_reason"}}};
  static constexpr RecordShape kShape{"OpenAIChoice", kFields};
  OpenAIChoice out;
  TRY(read_struct(value, kShape, 3, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    if (field == 2) {
      out.finish_reason = TRY(base::json::read_optional_string(item));
      return {};
    }
    if (base::json::is_null(item)) return {};
    auto message = read_message_fields(item, field == 0 ? "OpenAIMessageResp" : "OpenAIDelta");
    if (!message) return std::unexpected(std::move(message).error());
    (field == 0 ? out.message : out.delta) = std::move(*message);
    return {};
  }));
  return out;
}

// An envelope {"data": [{"id": …}, …]} giving the ids in order.
ReadResult<std::vector<std::string>> read_id_envelope(std::string_view text,
                                                      std::string_view envelope,
                                                      std::string_view entry, bool data_required) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const std::array<Field, 1> envelope_fields = {{{"data", data_required}}};
  const RecordShape envelope_shape{envelope, envelope_fields};
  const std::array<Field, 1> entry_fields = {{{"id", true}}};
  const RecordShape entry_shape{entry, entry_fields};
  std::vector<std::string> ids;
  TRY(read_struct(*parsed, envelope_shape, data_required ? 1 : 0,
                  [&](std::size_t, const Json& data) -> ReadResult<void> {
                    return read_list(
                        data, ids, [&](const Json& element) -> ReadResult<std::string> {
                          std::string id;
                          TRY(read_struct(element, entry_shape, 1,
                                          [&](std::size_t, const Json& item) -> ReadResult<void> {
                                            id = TRY(base::json::read_string(item));
                                            return {};
                                          }));
                          return id;
                        });
                  }));
  return ids;
}

}  // namespace

void append_part_text(const Json& value, std::string& buffer) {
  if (value.is_string()) {
    buffer += value.get_ref<const std::string&>();
  } else if (value.is_array()) {
    for (const auto& element : value) append_part_text(element, buffer);
  } else if (value.is_object()) {
    static constexpr std::array<const char*, 7> kKeys = {"text", "content", "delta",      "parts",
                                                         "part", "value",   "output_text"};
    for (const char* key : kKeys) {
      const auto found = value.find(key);
      if (found == value.end()) continue;
      const std::size_t before = buffer.size();
      append_part_text(*found, buffer);
      if (buffer.size() > before) return;
    }
  }
}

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

std::optional<std::string> read_arguments_field(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return base::json::compact(*value);
}

ReadResult<OpenAIResponse> read_openai_response(const Json& value) {
  static constexpr std::array<Field, 4> kFields = {{{"id"}, {"model"}, {"choices"}, {"usage"}}};
  static constexpr RecordShape kShape{"OpenAIResponse", kFields};
  OpenAIResponse out;
  TRY(read_struct(value, kShape, 4, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    switch (field) {
      case 0:
        out.id = TRY(base::json::read_optional_string(item));
        break;
      case 1:
        out.model = TRY(base::json::read_optional_string(item));
        break;
      case 2:
        TRY(read_list(item, out.choices, read_choice));
        break;
      default:
        out.usage = TRY(base::json::read_or_null(item, read_usage));
        break;
    }
    return {};
  }));
  return out;
}

ReadResult<OpenAIResponse> parse_openai_response(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read_openai_response(*parsed);
}

ReadResult<std::vector<std::string>> read_model_entries(std::string_view text) {
  return read_id_envelope(text, "ModelsResponse", "ModelEntry", true);
}

ReadResult<std::vector<std::string>> read_siliconflow_model_items(std::string_view text) {
  return read_id_envelope(text, "SiliconFlowModelsResponse", "SiliconFlowModelItem", false);
}

}  // namespace tarsk::providers
