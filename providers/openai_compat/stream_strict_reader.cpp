#include "providers/openai_compat/stream_strict_reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/scan.hpp"
#include "base/json/value.hpp"
#include "providers/openai_compat/part_text_scan.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using json::Json;
using json::Scanner;
constexpr std::size_t kWithoutArrayForm = json::quick::kNoArrayForm;

// Reads one event's records as the record tables of reply_records.cpp read
// them; each reader gives false where they fail, and where the event is to
// be read otherwise. `depth` is always the number of containers around the
// value at the next token.
class ScannedEvent {
 public:
  explicit ScannedEvent(std::string_view data) : scan_(data, json::kMaxDepth) {}

  // The reply (read_openai_response) for what a stream shows of it: its
  // usage and first choice into `shown`, the other choices into `later`
  // (checked only), the id and the model checked only. False for a reply
  // without choices and for an error payload.
  bool reply(ShownChunk& shown, OpenAIChoice& later) {
    static constexpr std::array<std::string_view, 4> kKeys = {"id", "model", "choices", "usage"};
    // As the services write a chunk.
    static constexpr auto kUsual = json::usual_order(
        kKeys, std::to_array<std::string_view>({"id", "object", "created", "model", "service_tier",
                                                "system_fingerprint", "choices", "usage"}));
    if (scan_.next() != '{') return false;
    std::size_t choices = 0;
    shown.usage.reset();
    const bool read = json::scan_record<kUsual>(
        scan_, 0, kKeys, kWithoutArrayForm,
        [&](std::size_t index, std::size_t depth) __attribute__((always_inline)) {
          switch (index) {
            case 0:
            case 1:
              return scan_.optional_string(nullptr);
            case 2:
              return scan_.array(depth, [&](std::size_t inner) {
                // The record of the last event, read over in place.
                return choice(inner, choices++ == 0 ? shown.first_choice : later);
              });
            default:
              // Most events have none: null is read here, without a call.
              if (scan_.next() == 'n') return scan_.null();
              return usage(depth, shown.usage);
          }
        },
        [&](std::string_view key, std::size_t depth) __attribute__((always_inline)) {
          // An error payload is read as one, whatever else the event holds.
          static constexpr std::string_view kError = "error";
          if (json::same_key(key, kError) && scan_.next() != 'n') return false;
          return scan_.skip_value(depth);
        });
    return read && choices > 0 && scan_.at_end();
  }

 private:
  // The text-value rule (read_text_field): null as none, a string as its
  // text (an empty one as none), any other value as the text of its parts.
  [[gnu::always_inline]] bool text_value(std::size_t depth, std::optional<std::string>& out) {
    const char c = scan_.next();
    if (c == 'n') {
      out.reset();
      return scan_.null();
    }
    // The last event's text, kept with its allocation.
    std::string& text = out ? *out : out.emplace();
    if (c == '"') [[likely]] {
      if (!scan_.string(&text)) return false;
    } else {
      text.clear();
      if (!parts_.append(depth, text)) return false;
    }
    if (text.empty()) out.reset();
    return true;
  }

  // A list of records (read_list) that may be null: an array only, each
  // element read into a fresh record.
  template <typename T, typename Read>
  bool nullable_list(std::size_t depth, std::optional<std::vector<T>>& out, Read&& read) {
    const char c = scan_.next();
    if (c == 'n') {
      out.reset();
      return scan_.null();
    }
    if (c != '[') return false;
    std::vector<T>& list = out.emplace();
    return scan_.array(depth, [&](std::size_t inner) { return read(inner, list.emplace_back()); });
  }

  // Read over the record of the last event's list: a text not met is
  // emptied after.
  bool reasoning_detail(std::size_t depth, ReasoningDetail& out) {
    static constexpr std::array<std::string_view, 1> kKeys = {"text"};
    bool met = false;
    if (!json::scan_record(scan_, depth, kKeys, 0, [&](std::size_t, std::size_t inner) {
          met = true;
          return text_value(inner, out.text);
        })) {
      return false;
    }
    if (!met) out.text.reset();
    return true;
  }

  // The reasoning details (read_list), null as none: the last event's list
  // read over in place, keeping the allocations of its records.
  bool reasoning_details(std::size_t depth, std::optional<std::vector<ReasoningDetail>>& out) {
    const char c = scan_.next();
    if (c == 'n') {
      out.reset();
      return scan_.null();
    }
    if (c != '[') return false;
    std::vector<ReasoningDetail>& list = out ? *out : out.emplace();
    std::size_t count = 0;
    if (!scan_.array(depth, [&](std::size_t inner) {
          if (count == list.size()) list.emplace_back();
          return reasoning_detail(inner, list[count++]);
        })) {
      return false;
    }
    list.resize(count);
    return true;
  }

  // The arguments rule (read_arguments_field): a string verbatim, any other
  // value but null as its compact text.
  bool arguments(std::size_t depth, std::optional<std::string>& out) {
    const char c = scan_.next();
    if (c == 'n') {
      out.reset();
      return scan_.null();
    }
    if (c == '"') return scan_.string(&out.emplace());
    Json value;
    if (!scan_.value(depth, value)) return false;
    out = json::compact(value);
    return true;
  }

  bool function(std::size_t depth, std::optional<OpenAIToolCallFunctionDelta>& out) {
    if (scan_.next() == 'n') {
      out.reset();
      return scan_.null();
    }
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
    OpenAIToolCallFunctionDelta& function = out.emplace();
    return json::scan_record(scan_, depth, kKeys, 1, [&](std::size_t index, std::size_t inner) {
      if (index == 0) return scan_.optional_string(&function.name);
      return arguments(inner, function.arguments);
    });
  }

  bool tool_call(std::size_t depth, OpenAIToolCallDelta& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"index", "id", "type", "function"};
    return json::scan_record(scan_, depth, kKeys, 4, [&](std::size_t index, std::size_t inner) {
      switch (index) {
        case 0:
          return scan_.unsigned_integer(std::numeric_limits<std::uint64_t>::max(), out.index);
        case 1:
          return scan_.optional_string(&out.id);
        case 2:
          return scan_.optional_string(&out.type);
        default:
          return function(inner, out.function);
      }
    });
  }

  // A message or delta: null as none; else read from an object only, the
  // members it does not list kept as they came, a repeat keeping its later
  // value.
  bool message(std::size_t depth, std::optional<OpenAIMessageResp>& out) {
    if (scan_.next() == 'n') {
      out.reset();
      return scan_.null();
    }
    static constexpr std::array<std::string_view, 5> kKeys = {
        "content", "reasoning_content", "reasoning", "reasoning_details", "tool_calls"};
    // The record of the last event read over in place, keeping the
    // allocations it holds, rather than made anew: the members the
    // message does not have are emptied after.
    // A delta mostly holds one of the texts alone.
    static constexpr auto kUsual =
        json::usual_order(kKeys, std::to_array<std::string_view>({"content"}));
    OpenAIMessageResp& message = out ? *out : out.emplace();
    if (!message.extra_fields.empty()) message.extra_fields.clear();
    unsigned met = 0;
    const bool read = json::scan_record<kUsual>(
        scan_, depth, kKeys, kWithoutArrayForm,
        [&](std::size_t index, std::size_t inner) {
          met |= 1u << index;
          switch (index) {
            case 0:
              return text_value(inner, message.content);
            case 1:
              return text_value(inner, message.reasoning_content);
            case 2:
              return text_value(inner, message.reasoning);
            case 3:
              return reasoning_details(inner, message.reasoning_details);
            default:
              return nullable_list(
                  inner, message.tool_calls,
                  [&](std::size_t d, OpenAIToolCallDelta& o) { return tool_call(d, o); });
          }
        },
        [&](std::string_view key, std::size_t inner) {
          // The key lives in the scanner's buffer, which the value's own
          // keys reuse.
          std::string name(key);
          Json value;
          if (!scan_.value(inner, value)) return false;
          message.extra_fields.insert_or_assign(std::move(name), json::JsonBox(std::move(value)));
          return true;
        });
    if (!read) return false;
    if ((met & 1u) == 0) message.content.reset();
    if ((met & 2u) == 0) message.reasoning_content.reset();
    if ((met & 4u) == 0) message.reasoning.reset();
    if ((met & 8u) == 0) message.reasoning_details.reset();
    if ((met & 16u) == 0) message.tool_calls.reset();
    return true;
  }

  // Read over the record of the last event: the members the choice does
  // not have are emptied after.
  [[gnu::always_inline]] bool choice(std::size_t depth, OpenAIChoice& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"message", "delta", "finish_reason"};
    static constexpr auto kUsual = json::usual_order(
        kKeys, std::to_array<std::string_view>({"index", "delta", "logprobs", "finish_reason"}));
    unsigned met = 0;
    if (!json::scan_record<kUsual>(scan_, depth, kKeys, 3,
                                   [&](std::size_t index, std::size_t inner) {
                                     met |= 1u << index;
                                     switch (index) {
                                       case 0:
                                         return message(inner, out.message);
                                       case 1:
                                         return message(inner, out.delta);
                                       default:
                                         return scan_.optional_string(&out.finish_reason);
                                     }
                                   })) {
      return false;
    }
    if ((met & 1u) == 0) out.message.reset();
    if ((met & 2u) == 0) out.delta.reset();
    if ((met & 4u) == 0) out.finish_reason.reset();
    return true;
  }

  bool usage(std::size_t depth, std::optional<OpenAIUsage>& out) {
    if (scan_.next() == 'n') {
      out.reset();
      return scan_.null();
    }
    static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens",
                                                              "total_tokens"};
    static constexpr auto kUsual = json::usual_order(kKeys, kKeys);
    OpenAIUsage& usage = out.emplace();
    std::uint32_t* const targets[] = {&usage.prompt_tokens, &usage.completion_tokens,
                                      &usage.total_tokens};
    return json::scan_record<kUsual>(scan_, depth, kKeys, 0, [&](std::size_t index, std::size_t) {
      std::uint64_t number = 0;
      if (!scan_.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), number)) return false;
      *targets[index] = static_cast<std::uint32_t>(number);
      return true;
    });
  }

  Scanner scan_;
  PartTextScanner parts_{scan_};
};

}  // namespace

const ShownChunk* StrictChunkReader::read(std::string_view data) {
  ScannedEvent reading(data);
  if (!reading.reply(shown_, later_)) return nullptr;
  return &shown_;
}

}  // namespace tarsk::providers
