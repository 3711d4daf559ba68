#include "providers/openai_compat/stream_fast_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "providers/fast_json.hpp"

namespace tarsk::providers {

namespace {

namespace dom = simdjson::dom;
using fast_json::optional_string;

// The readers below give false when the strict reader has to decide. Keys
// are compared byte for byte, as the strict reader compares them; a known
// key met twice is left to the strict reader, which refuses it.

class EventReader {
 public:
  explicit EventReader(std::string_view data) : data_(data) {}

  bool reply(dom::object object, OpenAIResponse& out) {
    std::array<bool, 4> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "id") {
        index = 0;
      } else if (key == "model") {
        index = 1;
      } else if (key == "choices") {
        index = 2;
      } else if (key == "usage") {
        index = 3;
      } else if (key == "error") {
        return false;  // error payloads, "error": null included
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      bool ok = false;
      switch (index) {
        case 0:
          ok = optional_string(field.value, out.id);
          break;
        case 1:
          ok = optional_string(field.value, out.model);
          break;
        case 2:
          ok = choices(field.value, out.choices);
          break;
        default:
          ok = optional_usage(field.value, out.usage);
          break;
      }
      if (!ok) return false;
    }
    // Without choices the event may be read as a Gemini-shaped chunk too.
    return !out.choices.empty();
  }

 private:
  bool choices(dom::element value, std::vector<OpenAIChoice>& out) {
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    out.reserve(array.size());
    for (const dom::element element : array) {
      if (!choice(element, out.emplace_back())) return false;
    }
    return true;
  }

  bool choice(dom::element value, OpenAIChoice& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<bool, 3> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "delta") {
        index = 0;
      } else if (key == "message") {
        index = 1;
      } else if (key == "finish_reason") {
        index = 2;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      bool ok = false;
      if (index == 2) {
        ok = optional_string(field.value, out.finish_reason);
      } else {
        ok = optional_message(field.value, index == 0 ? out.delta : out.message);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool optional_message(dom::element value, std::optional<OpenAIMessageResp>& out) {
    if (value.is_null()) return true;
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    OpenAIMessageResp& message = out.emplace();
    std::array<bool, 5> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "content") {
        index = 0;
      } else if (key == "reasoning_content") {
        index = 1;
      } else if (key == "reasoning") {
        index = 2;
      } else if (key == "tool_calls") {
        index = 3;
      } else if (key == "reasoning_details" || key == "images" || key == "text" || key == "part" ||
                 key == "parts" || key == "value" || key == "output_text") {
        // Reasoning details and the keys that can give text or images.
        return false;
      } else {
        continue;  // extra fields that show nowhere
      }
      if (std::exchange(seen[index], true)) return false;
      bool ok = false;
      switch (index) {
        case 0:
          ok = text(field.value, message.content);
          break;
        case 1:
          ok = text(field.value, message.reasoning_content);
          break;
        case 2:
          ok = text(field.value, message.reasoning);
          break;
        default:
          ok = tool_calls(field.value, message.tool_calls);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool tool_calls(dom::element value, std::optional<std::vector<OpenAIToolCallDelta>>& out) {
    if (value.is_null()) return true;
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    std::vector<OpenAIToolCallDelta>& calls = out.emplace();
    calls.reserve(array.size());
    for (const dom::element element : array) {
      if (!tool_call(element, calls.emplace_back())) return false;
    }
    return true;
  }

  bool tool_call(dom::element value, OpenAIToolCallDelta& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<bool, 4> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "index") {
        index = 0;
      } else if (key == "id") {
        index = 1;
      } else if (key == "type") {
        index = 2;
      } else if (key == "function") {
        index = 3;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      bool ok = false;
      switch (index) {
        case 0:
          ok = unsigned_integer(field.value, std::numeric_limits<std::uint64_t>::max(), out.index);
          break;
        case 1:
          ok = optional_string(field.value, out.id);
          break;
        case 2:
          ok = optional_string(field.value, out.type);
          break;
        default:
          ok = optional_function(field.value, out.function);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool optional_function(dom::element value, std::optional<OpenAIToolCallFunctionDelta>& out) {
    if (value.is_null()) return true;
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    OpenAIToolCallFunctionDelta& function = out.emplace();
    std::array<bool, 2> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "name") {
        index = 0;
      } else if (key == "arguments") {
        index = 1;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      // Arguments other than a string or null are kept as their compact
      // JSON text, which only the strict reader writes.
      if (!optional_string(field.value, index == 0 ? function.name : function.arguments)) {
        return false;
      }
    }
    return true;
  }

  bool optional_usage(dom::element value, std::optional<OpenAIUsage>& out) {
    if (value.is_null()) return true;
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    OpenAIUsage& usage = out.emplace();
    std::array<bool, 3> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::uint32_t* target;
      std::size_t index;
      if (key == "prompt_tokens") {
        index = 0;
        target = &usage.prompt_tokens;
      } else if (key == "completion_tokens") {
        index = 1;
        target = &usage.completion_tokens;
      } else if (key == "total_tokens") {
        index = 2;
        target = &usage.total_tokens;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      std::uint64_t number = 0;
      if (!unsigned_integer(field.value, std::numeric_limits<std::uint32_t>::max(), number)) {
        return false;
      }
      *target = static_cast<std::uint32_t>(number);
    }
    return true;
  }

  // The text-value rule for strings and null: an empty string gives none.
  static bool text(dom::element value, std::optional<std::string>& out) {
    if (!optional_string(value, out)) return false;
    if (out && out->empty()) out.reset();
    return true;
  }

  bool unsigned_integer(dom::element value, std::uint64_t max, std::uint64_t& out) const {
    return fast_json::unsigned_integer(value, max, data_, out);
  }

  std::string_view data_;
};

}  // namespace

static_assert(FastChunkReader::kMaxEventBytes == fast_json::kMaxEventBytes);

struct FastChunkReader::Parser {
  fast_json::EventParser parser;
};

FastChunkReader::FastChunkReader() : parser_(std::make_unique<Parser>()) {}

FastChunkReader::~FastChunkReader() = default;
FastChunkReader::FastChunkReader(FastChunkReader&&) noexcept = default;
FastChunkReader& FastChunkReader::operator=(FastChunkReader&&) noexcept = default;

std::optional<OpenAIResponse> FastChunkReader::read(std::string_view data) {
  if (!parser_) return std::nullopt;
  auto object = parser_->parser.object(data);
  if (!object) return std::nullopt;
  OpenAIResponse reply;
  if (!EventReader(data).reply(*object, reply)) return std::nullopt;
  return reply;
}

}  // namespace tarsk::providers
