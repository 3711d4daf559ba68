#include "providers/openai_compat/stream_direct_reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/json/quick.hpp"
#include "base/json/value.hpp"

namespace tarsk::providers {

namespace {

namespace quick = base::json::quick;
namespace dom = quick::dom;
using base::json::Json;

// Readers of the values whose reading no integer can change, as the
// record tables of reply_records.cpp read them: each gives false where they
// fail.

// A string or null, checked only (read_optional_string, the value not kept).
bool optional_string_checked(dom::element value) {
  const dom::element_type type = value.type();
  return type == dom::element_type::STRING || type == dom::element_type::NULL_VALUE;
}

// append_part_text over the document.
void append_part_text(dom::element value, std::string& buffer) {
  switch (value.type()) {
    case dom::element_type::STRING:
      buffer += value.get_string().value_unsafe();
      return;
    case dom::element_type::ARRAY: {
      const dom::array array = value.get_array().value_unsafe();
      for (const dom::element element : array) append_part_text(element, buffer);
      return;
    }
    case dom::element_type::OBJECT: {
      static constexpr std::array<std::string_view, 7> kKeys = {
          "text", "content", "delta", "parts", "part", "value", "output_text"};
      const dom::object object = value.get_object().value_unsafe();
      for (const std::string_view key : kKeys) {
        // The first member with the key, as `find` sees it.
        dom::element found;
        if (object.at_key(key).get(found) != simdjson::SUCCESS) continue;
        const std::size_t before = buffer.size();
        append_part_text(found, buffer);
        if (buffer.size() > before) return;
      }
      return;
    }
    default:
      return;
  }
}

// The text-value rule (read_text_field): never fails.
bool text_value(dom::element value, std::optional<std::string>& out) {
  out.reset();
  if (value.is_null()) return true;
  if (value.type() == dom::element_type::STRING) {
    const std::string_view text = value.get_string().value_unsafe();
    if (!text.empty()) out.emplace(text);
    return true;
  }
  std::string buffer;
  append_part_text(value, buffer);
  if (!buffer.empty()) out = std::move(buffer);
  return true;
}

// A member read as a record of its own held in an optional (`nested`):
// null as none, anything else read into a fresh record.
template <typename T, typename Read>
bool nested(dom::element value, std::optional<T>& out, Read&& read) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read(value, out.emplace());
}

// A list of records (read_list): an array only, each element read into a
// fresh record; null (for the nullable lists) as none.
template <typename T, typename Read>
bool nullable_list(dom::element value, std::optional<std::vector<T>>& out, Read&& read) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return quick::read_array(value, out.emplace(), read);
}

bool read_reasoning_detail(dom::element value, ReasoningDetail& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"text"};
  return quick::read_record(value, kKeys, 0, [&](std::size_t, dom::element member) {
    return text_value(member, out.text);
  });
}

// Reads one event's members, as the record tables of reply_records.cpp read
// them: each reader gives false where they fail. A zero integer may have
// been written "-0", which the strict reader reads as a floating-point
// number: where that could change the outcome the reading is left
// undecided.
class EventReading {
 public:
  explicit EventReading(std::string_view data) : data_(data) {}

  // Whether the built value has to decide after all.
  bool undecided() const { return undecided_; }

  // The value as base::json::parse builds it.
  Json value(dom::element value) {
    Json out;
    if (!quick::to_json(value, zero_may_be_negative(), out)) undecided_ = true;
    return out;
  }

  // The reply (read_openai_response) for what a stream shows of it: its
  // usage and first choice; the id, the model and the other choices checked
  // only. `choices` counts the choices read; `error_payload` tells whether
  // the first "error" member met is there and not null.
  bool reply(dom::element value, ShownChunk& out, std::size_t& choices, bool& error_payload) {
    static constexpr std::array<std::string_view, 4> kKeys = {"id", "model", "choices", "usage"};
    bool error_seen = false;
    return quick::read_record(
        value, kKeys, 4,
        [&](std::size_t index, dom::element member) {
          switch (index) {
            case 0:
            case 1:
              return optional_string_checked(member);
            case 2: {
              dom::array array;
              if (member.get_array().get(array) != simdjson::SUCCESS) return false;
              choices = 0;
              for (const dom::element element : array) {
                if (choices++ == 0) {
                  // A fresh record, its members emptied in place.
                  out.first_choice.message.reset();
                  out.first_choice.delta.reset();
                  out.first_choice.finish_reason.reset();
                  if (!choice(element, out.first_choice)) return false;
                } else if (OpenAIChoice other; !choice(element, other)) {
                  return false;
                }
              }
              return true;
            }
            default:
              return nested(member, out.usage,
                            [&](dom::element v, OpenAIUsage& o) { return usage(v, o); });
          }
        },
        [&](std::string_view key, dom::element member) {
          if (key == "error" && !std::exchange(error_seen, true)) error_payload = !member.is_null();
          return true;
        });
  }

 private:
  bool zero_may_be_negative() {
    if (negative_zero_ < 0) negative_zero_ = quick::may_hold_negative_zero(data_) ? 1 : 0;
    return negative_zero_ == 1;
  }

  // An integer from 0 to `max` (read_u64, read_u32).
  bool unsigned_number(dom::element value, std::uint64_t max, std::uint64_t& out) {
    if (value.type() == dom::element_type::INT64) {
      const std::int64_t number = value.get_int64().value_unsafe();
      if (number < 0) return false;
      if (number == 0 && zero_may_be_negative()) {
        undecided_ = true;
        return false;
      }
      out = static_cast<std::uint64_t>(number);
    } else if (value.type() == dom::element_type::UINT64) {
      out = value.get_uint64().value_unsafe();
    } else {
      return false;
    }
    return out <= max;
  }

  // The arguments rule (read_arguments_field): a string verbatim, any other
  // value but null as its compact text.
  bool arguments(dom::element v, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
    } else if (v.type() == dom::element_type::STRING) {
      out.emplace(v.get_string().value_unsafe());
    } else {
      out = base::json::compact(value(v));
    }
    return true;
  }

  bool function_delta(dom::element value, OpenAIToolCallFunctionDelta& out) {
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
    return quick::read_record(value, kKeys, 1, [&](std::size_t index, dom::element member) {
      if (index == 0) return quick::optional_string(member, out.name);
      return arguments(member, out.arguments);
    });
  }

  bool tool_call_delta(dom::element value, OpenAIToolCallDelta& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"index", "id", "type", "function"};
    return quick::read_record(value, kKeys, 4, [&](std::size_t index, dom::element member) {
      switch (index) {
        case 0:
          return unsigned_number(member, std::numeric_limits<std::uint64_t>::max(), out.index);
        case 1:
          return quick::optional_string(member, out.id);
        case 2:
          return quick::optional_string(member, out.type);
        default:
          return nested(member, out.function, [&](dom::element v, OpenAIToolCallFunctionDelta& o) {
            return function_delta(v, o);
          });
      }
    });
  }

  // A message or delta: read from an object only; the members it does not
  // list kept as they came, a repeat keeping its later value.
  bool message(dom::element value, OpenAIMessageResp& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {
        "content", "reasoning_content", "reasoning", "reasoning_details", "tool_calls"};
    return quick::read_record(
        value, kKeys, quick::kNoArrayForm,
        [&](std::size_t index, dom::element member) {
          switch (index) {
            case 0:
              return text_value(member, out.content);
            case 1:
              return text_value(member, out.reasoning_content);
            case 2:
              return text_value(member, out.reasoning);
            case 3:
              return nullable_list(member, out.reasoning_details, read_reasoning_detail);
            default:
              return nullable_list(
                  member, out.tool_calls,
                  [&](dom::element v, OpenAIToolCallDelta& o) { return tool_call_delta(v, o); });
          }
        },
        [&](std::string_view key, dom::element member) {
          out.extra_fields.insert_or_assign(std::string(key),
                                            base::json::JsonBox(this->value(member)));
          return true;
        });
  }

  bool choice(dom::element value, OpenAIChoice& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"message", "delta", "finish_reason"};
    const auto read_message = [&](dom::element v, OpenAIMessageResp& o) { return message(v, o); };
    return quick::read_record(value, kKeys, 3, [&](std::size_t index, dom::element member) {
      switch (index) {
        case 0:
          return nested(member, out.message, read_message);
        case 1:
          return nested(member, out.delta, read_message);
        default:
          return quick::optional_string(member, out.finish_reason);
      }
    });
  }

  bool usage(dom::element value, OpenAIUsage& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens",
                                                              "total_tokens"};
    return quick::read_record(value, kKeys, 0, [&](std::size_t index, dom::element member) {
      std::uint64_t number = 0;
      if (!unsigned_number(member, std::numeric_limits<std::uint32_t>::max(), number)) {
        return false;
      }
      std::uint32_t& field = index == 0   ? out.prompt_tokens
                             : index == 1 ? out.completion_tokens
                                          : out.total_tokens;
      field = static_cast<std::uint32_t>(number);
      return true;
    });
  }

  std::string_view data_;
  int negative_zero_ = -1;  // unknown until a zero integer is read
  bool undecided_ = false;
};

}  // namespace

DirectChunkReader::DirectChunkReader() : parser_(std::make_unique<quick::EventParser>()) {}
DirectChunkReader::~DirectChunkReader() = default;
DirectChunkReader::DirectChunkReader(DirectChunkReader&&) noexcept = default;
DirectChunkReader& DirectChunkReader::operator=(DirectChunkReader&&) noexcept = default;

DirectChunkReader::Outcome DirectChunkReader::read(std::string_view data, Json& value) {
  const std::optional<dom::element> parsed = parser_->object_element(data);
  if (!parsed) return Outcome::Undecided;
  const dom::element root = *parsed;
  EventReading reading(data);
  // An error payload is read as one, whatever else the event holds.
  std::size_t choices = 0;
  bool error_payload = false;
  shown_.usage.reset();
  const bool read = reading.reply(root, shown_, choices, error_payload);
  if (reading.undecided()) return Outcome::Undecided;
  if (read && !error_payload && choices > 0) return Outcome::Shown;
  Json built = reading.value(root);
  if (reading.undecided()) return Outcome::Undecided;
  value = std::move(built);
  return Outcome::Value;
}

}  // namespace tarsk::providers
