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

using fast_json::read_array;
using fast_json::read_members;
using fast_json::read_object_members;

// The readers below give false when the strict reader has to decide.

class EventReader {
 public:
  explicit EventReader(std::string_view data) : data_(data) {}

  bool reply(dom::object object, OpenAIResponse& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"id", "model", "choices", "usage",
                                                              "error"};
    const bool read = read_members(object, kKeys, [&](std::size_t index, dom::element value) {
      switch (index) {
        case 0:
          return optional_string(value, out.id);
        case 1:
          return optional_string(value, out.model);
        case 2:
          return read_array(value, out.choices, [&](dom::element element, OpenAIChoice& choice) {
            return read_choice(element, choice);
          });
        case 3:
          return optional_usage(value, out.usage);
        default:
          return false;  // error payloads, "error": null included
      }
    });
    // Without choices the event may be read as a Gemini-shaped chunk too.
    return read && !out.choices.empty();
  }

 private:
  bool read_choice(dom::element value, OpenAIChoice& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"delta", "message", "finish_reason"};
    return read_object_members(value, kKeys, [&](std::size_t index, dom::element member) {
      if (index == 2) return optional_string(member, out.finish_reason);
      return optional_message(member, index == 0 ? out.delta : out.message);
    });
  }

  bool optional_message(dom::element value, std::optional<OpenAIMessageResp>& out) {
    if (value.is_null()) return true;
    // The last seven: reasoning details and the keys that can give text or
    // images, which the strict reader reads.
    static constexpr std::array<std::string_view, 11> kKeys = {"content",
                                                               "reasoning_content",
                                                               "reasoning",
                                                               "tool_calls",
                                                               "reasoning_details",
                                                               "images",
                                                               "text",
                                                               "part",
                                                               "parts",
                                                               "value",
                                                               "output_text"};
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    OpenAIMessageResp& message = out.emplace();
    return read_members(object, kKeys, [&](std::size_t index, dom::element member) {
      switch (index) {
        case 0:
          return text(member, message.content);
        case 1:
          return text(member, message.reasoning_content);
        case 2:
          return text(member, message.reasoning);
        case 3:
          return tool_calls(member, message.tool_calls);
        default:
          return false;
      }
    });
  }

  bool tool_calls(dom::element value, std::optional<std::vector<OpenAIToolCallDelta>>& out) {
    if (value.is_null()) return true;
    return read_array(value, out.emplace(), [&](dom::element element, OpenAIToolCallDelta& call) {
      return tool_call(element, call);
    });
  }

  bool tool_call(dom::element value, OpenAIToolCallDelta& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"index", "id", "type", "function"};
    return read_object_members(value, kKeys, [&](std::size_t index, dom::element member) {
      switch (index) {
        case 0:
          return unsigned_integer(member, std::numeric_limits<std::uint64_t>::max(), out.index);
        case 1:
          return optional_string(member, out.id);
        case 2:
          return optional_string(member, out.type);
        default:
          return optional_function(member, out.function);
      }
    });
  }

  bool optional_function(dom::element value, std::optional<OpenAIToolCallFunctionDelta>& out) {
    if (value.is_null()) return true;
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    OpenAIToolCallFunctionDelta& function = out.emplace();
    // Arguments other than a string or null are kept as their compact JSON
    // text, which only the strict reader writes.
    return read_members(object, kKeys, [&](std::size_t index, dom::element member) {
      return optional_string(member, index == 0 ? function.name : function.arguments);
    });
  }

  bool optional_usage(dom::element value, std::optional<OpenAIUsage>& out) {
    if (value.is_null()) return true;
    static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens",
                                                              "total_tokens"};
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    OpenAIUsage& usage = out.emplace();
    std::uint32_t* const targets[] = {&usage.prompt_tokens, &usage.completion_tokens,
                                      &usage.total_tokens};
    return read_members(object, kKeys, [&](std::size_t index, dom::element member) {
      std::uint64_t number = 0;
      if (!unsigned_integer(member, std::numeric_limits<std::uint32_t>::max(), number))
        return false;
      *targets[index] = static_cast<std::uint32_t>(number);
      return true;
    });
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
