/*
 * Reads one chat request body, with each record driven by a table of field names and two bit
 * masks. record picks the object or list form, finds a field's index and hands it to a switch that
 * fills the matching member, which may call record again for a nested one. Meanwhile path_ holds
 * the steps down to the value being read; a failure leaves them in place, so that fail can put the
 * path beside the message. content and free_value go over their value twice, first to check its
 * syntax and then to build it.
 */
#include "gateway/chat/chat_body_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/text.hpp"
#include "base/json/value.hpp"
#include "gateway/json_cursor.hpp"

namespace tarsk::gateway {
namespace {

using ErrorKind = ChatBodyError::Kind;

// One record's names and which of its fields must be there (object form) or
// may be left off the end (positional form), as bit masks over field order.
struct RecordSpec {
  std::string_view name;
  std::string_view count_text;
  std::span<const std::string_view> fields;
  std::uint32_t required;
  std::uint32_t positional_defaults;
};

// The order is a contract: an index here is the case number in read_request, the bit in the spec's
// masks and the place in the list form. Moving or inserting a field means changing all three.
constexpr std::array<std::string_view, 13> kRequestFields = {"model",
                                                             "messages",
                                                             "stream",
                                                             "temperature",
                                                             "top_p",
                                                             "max_tokens",
                                                             "tools",
                                                             "thinking_budget",
                                                             "thinking_level",
                                                             "reasoning_profile",
                                                             "use_max_completion_tokens",
                                                             "thinking_param_style",
                                                             "extra_body"};
constexpr std::array<std::string_view, 5> kMessageFields = {"role", "content", "reasoning_content",
                                                            "tool_calls", "tool_call_id"};
constexpr std::array<std::string_view, 3> kPartFields = {"type", "text", "image_url"};
constexpr std::array<std::string_view, 1> kImageUrlFields = {"url"};
constexpr std::array<std::string_view, 2> kToolFields = {"type", "function"};
constexpr std::array<std::string_view, 3> kToolFunctionFields = {"name", "description",
                                                                 "parameters"};
constexpr std::array<std::string_view, 3> kToolCallFields = {"id", "type", "function"};
constexpr std::array<std::string_view, 2> kCallFunctionFields = {"name", "arguments"};

// Bit 0 is the first field: 0b11 requires `model` and `messages`, and 0b100 gives `stream` a
// default in the list form.
const RecordSpec kRequestSpec{"struct ChatRequest", "struct ChatRequest with 13 elements",
                              kRequestFields, 0b11, 0b100};
// 0b1 requires `role` alone in an object, while 0b110 lets a list pass over `content` and
// `reasoning_content` when its missing fields are checked.
const RecordSpec kMessageSpec{"struct ChatMessage", "struct ChatMessage with 5 elements",
                              kMessageFields, 0b1, 0b110};
const RecordSpec kPartSpec{"struct ContentPart", "struct ContentPart with 3 elements", kPartFields,
                           0b1, 0};
const RecordSpec kImageUrlSpec{"struct ImageUrl", "struct ImageUrl with 1 element", kImageUrlFields,
                               0b1, 0};
const RecordSpec kToolSpec{"struct ChatTool", "struct ChatTool with 2 elements", kToolFields, 0b11,
                           0};
const RecordSpec kToolFunctionSpec{"struct ChatToolFunction",
                                   "struct ChatToolFunction with 3 elements", kToolFunctionFields,
                                   0b1, 0};
const RecordSpec kToolCallSpec{"struct ToolCall", "struct ToolCall with 3 elements",
                               kToolCallFields, 0b111, 0};
const RecordSpec kCallFunctionSpec{"struct ToolCallFunction",
                                   "struct ToolCallFunction with 2 elements", kCallFunctionFields,
                                   0b11, 0};

constexpr std::string_view kContentMismatch =
    "data did not match any variant of untagged enum ChatContent";

struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

class BodyReader : public JsonCursor {
 public:
  explicit BodyReader(std::string_view text) : JsonCursor(text, kChatBodyMaxDepth) {}

  // Set by fail and overwritten by a later failure, so the last one reported is what the caller
  // gets.
  std::optional<ChatBodyError> error;

  bool read_body(core::ChatRequest& out) {
    if (!read_request(out)) return false;
    skip_ws();
    // The first extra byte counts as taken: after a 27-byte body followed by `{}`, the column is
    // 28.
    if (pos_ < s_.size()) return syntax("trailing characters", pos_ + 1);
    return true;
  }

 private:
  // Returns false so that a reader can report and stop in one return statement. The path is built
  // here, while path_ still holds the steps of the value that failed.
  bool fail(FailureKind kind, std::string_view message, std::size_t taken) override {
    error = ChatBodyError{kind == FailureKind::Syntax ? ErrorKind::Syntax : ErrorKind::Data,
                          std::string(message) + position_text(taken), path_text()};
    return false;
  }

  std::string path_text() const {
    std::string text;
    for (const PathStep& step : path_) {
      if (step.is_index) {
        text += fmt::format("[{}]", step.index);
      } else {
        if (!text.empty()) text += '.';
        text += step.key;
      }
    }
    return text;
  }

  // ---- typed values
  bool text(std::string& out) {
    skip_ws();
    if (peek() != '"') return wrong_type("a string");
    return string(out);
  }
  // null is consumed and leaves the member absent, whereas an empty string is a present value. The
  // other opt_ readers treat null the same way.
  bool opt_text(std::optional<std::string>& out) {
    if (null_next()) return literal("null");
    return text(out.emplace());
  }
  bool flag(bool& out) {
    skip_ws();
    int c = peek();
    if (c == 't') {
      if (!literal("true")) return false;
      out = true;
      return true;
    }
    if (c == 'f') {
      if (!literal("false")) return false;
      out = false;
      return true;
    }
    return wrong_type("a boolean");
  }
  bool opt_flag(std::optional<bool>& out) {
    if (null_next()) return literal("null");
    return flag(out.emplace());
  }
  bool opt_f64(std::optional<double>& out) {
    if (null_next()) return literal("null");
    skip_ws();
    int c = peek();
    if (c != '-' && (c < '0' || c > '9')) return wrong_type("f64");
    NumberToken n;
    if (!number(n)) return false;
    switch (n.kind) {
      case NumberToken::Kind::Unsigned:
        out = static_cast<double>(n.unsigned_value);
        break;
      case NumberToken::Kind::Negative:
        out = static_cast<double>(n.negative_value);
        break;
      case NumberToken::Kind::Float:
        out = n.float_value;
        break;
    }
    return true;
  }
  bool opt_u32(std::optional<std::uint32_t>& out) {
    if (null_next()) return literal("null");
    skip_ws();
    int c = peek();
    if (c != '-' && (c < '0' || c > '9')) return wrong_type("u32");
    NumberToken n;
    if (!number(n)) return false;
    // A number the cursor holds as a float is refused even when whole: `100.0` and `1e3` both fail
    // as a wrong type, not as a bad value.
    if (n.kind == NumberToken::Kind::Float) {
      return data(base::json::invalid_type_found(number_text(n), "u32"), pos_);
    }
    if (n.kind == NumberToken::Kind::Negative && n.negative_value != 0) {
      return data(base::json::invalid_value_found(number_text(n), "u32"), pos_);
    }
    // Only a zero can still be Negative at this point, and it is stored as 0.
    std::uint64_t value = n.kind == NumberToken::Kind::Unsigned ? n.unsigned_value : 0;
    // 4294967295 is the largest value taken; one more fails here, before the cast could wrap it to
    // 0.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return data(base::json::invalid_value_found(number_text(n), "u32"), pos_);
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // Any JSON value (null: absent), members kept in order; a repeated key
  // keeps its first place and its last value.
  bool free_value(std::optional<base::json::JsonBox>& out, bool object_only) {
    if (null_next()) return literal("null");
    skip_ws();
    if (object_only && peek() != '{') return wrong_type("a map");
    // skip_value finds where the value ends and applies the body's nesting limit to it. The parse
    // below sees just that slice and knows nothing of its place in the body, so its error is
    // reported at pos_.
    std::size_t start = pos_;
    if (!skip_value()) return false;
    std::string_view value_text = s_.substr(start, pos_ - start);
    auto read = base::json::read_text_lenient(
        value_text, [&](const base::json::Json& value) -> base::json::ReadResult<void> {
          out.emplace(value);
          return {};
        });
    if (!read) return syntax(read.error().message, pos_);
    return true;
  }

  template <typename T, typename ReadElement>
  bool list(std::vector<T>& out, ReadElement&& element) {
    skip_ws();
    if (peek() != '[') return wrong_type("a sequence");
    return list_elements([&](std::size_t i) {
      // The step is popped only on success, so that a failure keeps the index for path_text. The
      // element is appended before it is read; a half-read one may stay behind, but the list is
      // dropped on failure.
      path_.push_back(PathStep{{}, i, true});
      if (!element(out.emplace_back())) return false;
      path_.pop_back();
      return true;
    });
  }
  template <typename T, typename ReadElement>
  bool opt_list(std::optional<std::vector<T>>& out, ReadElement&& element) {
    if (null_next()) return literal("null");
    return list(out.emplace(), std::forward<ReadElement>(element));
  }

  // ---- records
  template <typename ReadField>
  bool record(const RecordSpec& spec, ReadField&& field) {
    // Both forms end in the same field callback, which gets an index into spec.fields, so a
    // record's reader is written once. The form may change from one level to the next.
    skip_ws();
    int c = peek();
    if (c == '{') return object_form(spec, field);
    if (c == '[') return positional_form(spec, field);
    return wrong_type(spec.name);
  }

  template <typename ReadField>
  bool object_form(const RecordSpec& spec, ReadField& field) {
    // One bit per field, so a record can have at most 32.
    std::uint32_t seen = 0;
    const bool read = object_members([&](const std::string& key) {
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i] == key) {
          index = i;
          break;
        }
      }
      // An unknown key adds no path step, so broken syntax in its value is reported at the path of
      // the record.
      if (index == spec.fields.size()) return skip_value();
      // Tested before the step is pushed: a second `model` is an error of the body itself, with an
      // empty path.
      if (seen & (1u << index)) return data(base::json::duplicate_field(key), pos_);
      seen |= 1u << index;
      path_.push_back(PathStep{key, 0, false});
      if (!field(index)) return false;
      path_.pop_back();
      return true;
    });
    if (!read) return false;
    // Runs once the closing brace is taken, so keys may come in any order. The first missing one
    // in field order is named: `{}` reports `model`, not `messages`.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if ((spec.required & (1u << i)) && !(seen & (1u << i))) {
        return data(base::json::missing_field(spec.fields[i]), pos_);
      }
    }
    return true;
  }

  template <typename ReadField>
  bool positional_form(const RecordSpec& spec, ReadField& field) {
    std::size_t count = 0;
    const bool read = list_elements([&](std::size_t i) {
      // A 14th element in the request's list ends here as a syntax error, before it is read or
      // given a path step.
      if (i == spec.fields.size()) return syntax("trailing characters", pos_ + 1);
      path_.push_back(PathStep{{}, i, true});
      if (!field(i)) return false;
      path_.pop_back();
      count = i + 1;
      return true;
    });
    if (!read) return false;
    // The number reported is the first missing index without a default, not the length found:
    // `["m",[]]` has two elements, index 2 (`stream`) is passed over, and index 3 fails as
    // `invalid length 3`.
    for (std::size_t i = count; i < spec.fields.size(); ++i) {
      if (!(spec.positional_defaults & (1u << i))) {
        return data(base::json::invalid_length(i, spec.count_text), pos_);
      }
    }
    return true;
  }

  bool read_request(core::ChatRequest& r) {
    return record(kRequestSpec, [&](std::size_t i) {
      switch (i) {
        case 0:
          return text(r.model);
        case 1:
          return list(r.messages, [&](core::ChatMessage& m) { return message(m); });
        case 2:
          // Not an opt_ reader: null is refused here, though the key may be left out of an object.
          return flag(r.stream);
        case 3:
          return opt_f64(r.temperature);
        case 4:
          return opt_f64(r.top_p);
        case 5:
          return opt_u32(r.max_tokens);
        case 6:
          return opt_list(r.tools, [&](core::ChatTool& t) { return tool(t); });
        case 7:
          return opt_u32(r.thinking_budget);
        case 8:
          return opt_text(r.thinking_level);
        case 9:
          return opt_text(r.reasoning_profile);
        case 10:
          return opt_flag(r.use_max_completion_tokens);
        case 11:
          return opt_text(r.thinking_param_style);
        default:
          return free_value(r.extra_body, true);
      }
    });
  }

  bool message(core::ChatMessage& m) {
    return record(kMessageSpec, [&](std::size_t i) {
      switch (i) {
        case 0:
          return text(m.role);
        case 1:
          return content(m.content);
        case 2:
          return opt_text(m.reasoning_content);
        case 3:
          return opt_list(m.tool_calls, [&](core::ToolCall& c) { return tool_call(c); });
        default:
          return opt_text(m.tool_call_id);
      }
    });
  }

  // Text, null, or a list of parts; the value's syntax is checked first,
  // then any misfit is the one content message at the value's end.
  bool content(core::ChatContent& out) {
    if (null_next()) {
      out = std::string();
      return literal("null");
    }
    skip_ws();
    std::size_t start = pos_;
    // The second reading can fail several levels down and leave depth_ and path_ wherever it
    // stopped, so both are put back before the failure is reported.
    int saved_depth = depth_;
    std::size_t saved_path = path_.size();
    // Broken syntax inside a part fails here, at the path of `content`, as no steps for the parts
    // have been pushed yet.
    if (!skip_value()) return false;
    std::size_t end = pos_;
    pos_ = start;
    bool fits = false;
    if (peek() == '"') {
      std::string plain;
      fits = string(plain);
      if (fits) out = std::move(plain);
    } else if (peek() == '[') {
      std::vector<core::ContentPart> parts;
      fits = list(parts, [&](core::ContentPart& p) { return part(p); });
      if (fits) out = std::move(parts);
    }
    if (!fits) {
      depth_ = saved_depth;
      closed_ = false;
      path_.resize(saved_path);
      pos_ = end;
      // This replaces what the inner reader recorded: `[{"type":1}]` first fails as an integer at
      // `content[0].type`, then is reported at `content` with the general message.
      return data(base::json::ReadError{std::string(kContentMismatch)}, end);
    }
    return true;
  }

  bool part(core::ContentPart& p) {
    return record(kPartSpec, [&](std::size_t i) {
      switch (i) {
        case 0:
          return text(p.type);
        case 1:
          return opt_text(p.text);
        default:
          if (null_next()) return literal("null");
          // The member is created when `url` is met; as the spec requires that key, a successful
          // read has it set.
          return record(kImageUrlSpec,
                        [&](std::size_t) { return text(p.image_url.emplace().url); });
      }
    });
  }

  bool tool(core::ChatTool& t) {
    return record(kToolSpec, [&](std::size_t i) {
      if (i == 0) return text(t.type);
      return record(kToolFunctionSpec, [&](std::size_t j) {
        switch (j) {
          case 0:
            return text(t.function.name);
          case 1:
            return opt_text(t.function.description);
          default:
            return free_value(t.function.parameters, false);
        }
      });
    });
  }

  bool tool_call(core::ToolCall& c) {
    return record(kToolCallSpec, [&](std::size_t i) {
      switch (i) {
        case 0:
          return text(c.id);
        case 1:
          return text(c.type);
        default:
          return record(kCallFunctionSpec, [&](std::size_t j) {
            // Arguments stay text and are not parsed here; an object in their place is a wrong
            // type.
            return j == 0 ? text(c.function.name) : text(c.function.arguments);
          });
      }
    });
  }

  std::vector<PathStep> path_;
};

}  // namespace

std::expected<core::ChatRequest, ChatBodyError> read_chat_request_body(std::string_view body) {
  BodyReader reader(body);
  core::ChatRequest request;
  // Relies on each failing step having gone through fail: a reader that returned false without
  // reporting would leave error empty here. The half-filled request is dropped.
  if (!reader.read_body(request)) return std::unexpected(std::move(*reader.error));
  return request;
}

}  // namespace tarsk::gateway
