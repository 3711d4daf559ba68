#include "gateway/chat/chat_body_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/text.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"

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

constexpr std::array<std::string_view, 13> kRequestFields = {
    "model",          "messages",        "stream",
    "temperature",    "top_p",           "max_tokens",
    "tools",          "thinking_budget", "thinking_level",
    "reasoning_profile", "use_max_completion_tokens", "thinking_param_style",
    "extra_body"};
constexpr std::array<std::string_view, 5> kMessageFields = {
    "role", "content", "reasoning_content", "tool_calls", "tool_call_id"};
constexpr std::array<std::string_view, 3> kPartFields = {"type", "text", "image_url"};
constexpr std::array<std::string_view, 1> kImageUrlFields = {"url"};
constexpr std::array<std::string_view, 2> kToolFields = {"type", "function"};
constexpr std::array<std::string_view, 3> kToolFunctionFields = {"name", "description",
                                                                  "parameters"};
constexpr std::array<std::string_view, 3> kToolCallFields = {"id", "type", "function"};
constexpr std::array<std::string_view, 2> kCallFunctionFields = {"name", "arguments"};

const RecordSpec kRequestSpec{"struct ChatRequest", "struct ChatRequest with 13 elements",
                              kRequestFields, 0b11, 0b100};
const RecordSpec kMessageSpec{"struct ChatMessage", "struct ChatMessage with 5 elements",
                              kMessageFields, 0b1, 0b110};
const RecordSpec kPartSpec{"struct ContentPart", "struct ContentPart with 3 elements", kPartFields,
                           0b1, 0};
const RecordSpec kImageUrlSpec{"struct ImageUrl", "struct ImageUrl with 1 element",
                               kImageUrlFields, 0b1, 0};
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

// A JSON number as read: its kind decides what the typed fields take.
struct NumberToken {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
};

struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

class BodyReader {
 public:
  explicit BodyReader(std::string_view text) : s_(text) {}

  std::optional<ChatBodyError> error;

  bool read_body(core::ChatRequest& out) {
    if (!read_request(out)) return false;
    skip_ws();
    if (pos_ < s_.size()) return syntax("trailing characters", pos_ + 1);
    return true;
  }

 private:
  // ---- failures
  bool fail(ErrorKind kind, std::string_view message, std::size_t taken) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < taken && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error = ChatBodyError{kind,
                          fmt::format("{} at line {} column {}", message, line,
                                      taken - std::min(taken, line_start)),
                          path_text()};
    return false;
  }
  bool syntax(std::string_view message, std::size_t taken) {
    return fail(ErrorKind::Syntax, message, std::min(taken, s_.size()));
  }
  bool data(const base::json::ReadError& e, std::size_t taken) {
    return fail(ErrorKind::Data, e.message, taken);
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

  // ---- lexing
  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

  bool enter() {
    if (++depth_ > kChatBodyMaxDepth) return syntax("recursion limit exceeded", pos_ + 1);
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= s_.size()) return syntax("EOF while parsing a value", s_.size());
      if (s_[pos_] != expected) return syntax("expected ident", pos_ + 1);
      ++pos_;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return syntax("EOF while parsing a string", s_.size());
      char c = s_[pos_++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return syntax("invalid escape", pos_);
      out = out * 16 + digit;
    }
    return true;
  }

  // At '"'; the decoded text into `out`.
  bool string(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (run > pos_) {
        std::string_view plain = s_.substr(pos_, run - pos_);
        auto valid = base::unicode::validate_utf8(plain);
        if (!valid) return syntax("invalid unicode code point", pos_ + valid.error().index + 1);
        out.append(plain);
        pos_ = run;
      }
      if (pos_ >= s_.size()) return syntax("EOF while parsing a string", s_.size());
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        return syntax("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (pos_ >= s_.size()) return syntax("EOF while parsing a string", s_.size());
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t unit;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return syntax("lone leading surrogate in hex escape", pos_);
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return syntax("unexpected end of hex escape", std::min(pos_ + 1, s_.size()));
            }
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return syntax("lone leading surrogate in hex escape", pos_);
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          base::unicode::append_utf8(out, static_cast<char32_t>(unit));
          break;
        }
        default:
          return syntax("invalid escape", pos_);
      }
    }
  }

  bool digits(std::size_t& at) {
    if (at >= s_.size() || s_[at] < '0' || s_[at] > '9') {
      return syntax(at >= s_.size() ? "EOF while parsing a value" : "invalid number", at + 1);
    }
    while (at < s_.size() && s_[at] >= '0' && s_[at] <= '9') ++at;
    return true;
  }

  bool number(NumberToken& out) {
    std::size_t start = pos_;
    std::size_t at = pos_;
    bool negative = s_[at] == '-';
    if (negative) ++at;
    if (at < s_.size() && s_[at] == '0') {
      ++at;
      if (at < s_.size() && s_[at] >= '0' && s_[at] <= '9') return syntax("invalid number", at + 1);
    } else if (!digits(at)) {
      return false;
    }
    bool is_float = false;
    if (at < s_.size() && s_[at] == '.') {
      is_float = true;
      ++at;
      if (!digits(at)) return false;
    }
    if (at < s_.size() && (s_[at] == 'e' || s_[at] == 'E')) {
      is_float = true;
      ++at;
      if (at < s_.size() && (s_[at] == '+' || s_[at] == '-')) ++at;
      if (!digits(at)) return false;
    }
    pos_ = at;
    std::string_view text = s_.substr(start, at - start);
    if (!is_float) {
      std::string_view magnitude = negative ? text.substr(1) : text;
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
      if (ec == std::errc()) {
        if (!negative) {
          out.kind = NumberToken::Kind::Unsigned;
          out.unsigned_value = value;
          return true;
        }
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out.kind = NumberToken::Kind::Negative;
          out.negative_value = static_cast<std::int64_t>(0 - value);
          return true;
        }
      }
    }
    // A fraction, an exponent, or an integer too large for 64 bits.
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity()) {
      return syntax("number out of range", pos_);
    }
    out.kind = NumberToken::Kind::Float;
    out.float_value = value;
    return true;
  }

  // Checks the next value's syntax and moves past it.
  bool skip_value() {
    skip_ws();
    int c = peek();
    switch (c) {
      case -1:
        return syntax("EOF while parsing a value", s_.size());
      case '"': {
        std::string scratch;
        return string(scratch);
      }
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '{': {
        if (!enter()) return false;
        skip_ws();
        if (peek() == '}') {
          ++pos_;
          --depth_;
          return true;
        }
        std::string key;
        for (;;) {
          skip_ws();
          if (!object_key(key)) return false;
          if (!skip_value()) return false;
          if (!object_next()) return false;
          if (closed_) {
            closed_ = false;
            --depth_;
            return true;
          }
        }
      }
      case '[': {
        if (!enter()) return false;
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          --depth_;
          return true;
        }
        for (;;) {
          if (!skip_value()) return false;
          if (!list_next()) return false;
          if (closed_) {
            closed_ = false;
            --depth_;
            return true;
          }
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          NumberToken scratch;
          return number(scratch);
        }
        return syntax("expected value", pos_ + 1);
    }
  }

  // At a member's key (white space skipped): reads it and its ':'.
  bool object_key(std::string& key) {
    int c = peek();
    if (c == -1) return syntax("EOF while parsing an object", s_.size());
    if (c != '"') return syntax("key must be a string", pos_ + 1);
    if (!string(key)) return false;
    skip_ws();
    c = peek();
    if (c == -1) return syntax("EOF while parsing an object", s_.size());
    if (c != ':') return syntax("expected `:`", pos_ + 1);
    ++pos_;
    return true;
  }

  // After a member: ',' (then another member) or '}' (sets closed_).
  bool object_next() {
    skip_ws();
    int c = peek();
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (peek() == '}') return syntax("trailing comma", pos_ + 1);
      return true;
    }
    if (c == '}') {
      ++pos_;
      closed_ = true;
      return true;
    }
    if (c == -1) return syntax("EOF while parsing an object", s_.size());
    return syntax("expected `,` or `}`", pos_ + 1);
  }

  // After an element: ',' (then another element) or ']' (sets closed_).
  bool list_next() {
    skip_ws();
    int c = peek();
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (peek() == ']') return syntax("trailing comma", pos_ + 1);
      return true;
    }
    if (c == ']') {
      ++pos_;
      closed_ = true;
      return true;
    }
    if (c == -1) return syntax("EOF while parsing a list", s_.size());
    return syntax("expected `,` or `]`", pos_ + 1);
  }

  // The next value as the type messages describe it; a scalar is consumed,
  // a list or object is not (`taken` then stands on its bracket).
  bool describe_next(std::string& found, std::size_t& taken) {
    skip_ws();
    int c = peek();
    switch (c) {
      case -1:
        return syntax("EOF while parsing a value", s_.size());
      case '{':
        found = "map";
        taken = pos_ + 1;
        return true;
      case '[':
        found = "sequence";
        taken = pos_ + 1;
        return true;
      case 'n':
        if (!literal("null")) return false;
        found = "null";
        break;
      case 't':
        if (!literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        std::string text;
        if (!string(text)) return false;
        found = "string " + base::json::quote_text(text);
        break;
      }
      default: {
        if (c != '-' && (c < '0' || c > '9')) return syntax("expected value", pos_ + 1);
        NumberToken n;
        if (!number(n)) return false;
        found = number_text(n);
        break;
      }
    }
    taken = pos_;
    return true;
  }

  static std::string number_text(const NumberToken& n) {
    switch (n.kind) {
      case NumberToken::Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
      case NumberToken::Kind::Negative: return fmt::format("integer `{}`", n.negative_value);
      case NumberToken::Kind::Float:
        return fmt::format("floating point `{}`", base::json::float_text(n.float_value));
    }
    return {};
  }

  bool wrong_type(std::string_view expected) {
    std::string found;
    std::size_t taken = 0;
    if (!describe_next(found, taken)) return false;
    return data(base::json::invalid_type_found(found, expected), taken);
  }

  bool null_next() {
    skip_ws();
    if (peek() != 'n') return false;
    return true;
  }

  // ---- typed values
  bool text(std::string& out) {
    skip_ws();
    if (peek() != '"') return wrong_type("a string");
    return string(out);
  }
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
      case NumberToken::Kind::Unsigned: out = static_cast<double>(n.unsigned_value); break;
      case NumberToken::Kind::Negative: out = static_cast<double>(n.negative_value); break;
      case NumberToken::Kind::Float: out = n.float_value; break;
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
    if (n.kind == NumberToken::Kind::Float) {
      return data(base::json::invalid_type_found(number_text(n), "u32"), pos_);
    }
    if (n.kind == NumberToken::Kind::Negative && n.negative_value != 0) {
      return data(base::json::invalid_value_found(number_text(n), "u32"), pos_);
    }
    std::uint64_t value = n.kind == NumberToken::Kind::Unsigned ? n.unsigned_value : 0;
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
    if (!enter()) return false;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      path_.push_back(PathStep{{}, i, true});
      if (!element(out.emplace_back())) return false;
      path_.pop_back();
      if (!list_next()) return false;
      if (closed_) {
        closed_ = false;
        --depth_;
        return true;
      }
    }
  }
  template <typename T, typename ReadElement>
  bool opt_list(std::optional<std::vector<T>>& out, ReadElement&& element) {
    if (null_next()) return literal("null");
    return list(out.emplace(), std::forward<ReadElement>(element));
  }

  // ---- records
  template <typename ReadField>
  bool record(const RecordSpec& spec, ReadField&& field) {
    skip_ws();
    int c = peek();
    if (c == '{') return object_form(spec, field);
    if (c == '[') return positional_form(spec, field);
    return wrong_type(spec.name);
  }

  template <typename ReadField>
  bool object_form(const RecordSpec& spec, ReadField& field) {
    if (!enter()) return false;
    std::uint32_t seen = 0;
    skip_ws();
    bool closed = false;
    if (peek() == '}') {
      ++pos_;
      closed = true;
    }
    std::string key;
    while (!closed) {
      skip_ws();
      if (!object_key(key)) return false;
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i] == key) {
          index = i;
          break;
        }
      }
      if (index == spec.fields.size()) {
        if (!skip_value()) return false;
      } else {
        if (seen & (1u << index)) return data(base::json::duplicate_field(key), pos_);
        seen |= 1u << index;
        path_.push_back(PathStep{key, 0, false});
        if (!field(index)) return false;
        path_.pop_back();
      }
      if (!object_next()) return false;
      closed = std::exchange(closed_, false);
    }
    --depth_;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if ((spec.required & (1u << i)) && !(seen & (1u << i))) {
        return data(base::json::missing_field(spec.fields[i]), pos_);
      }
    }
    return true;
  }

  template <typename ReadField>
  bool positional_form(const RecordSpec& spec, ReadField& field) {
    if (!enter()) return false;
    std::size_t count = 0;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        if (count == spec.fields.size()) return syntax("trailing characters", pos_ + 1);
        path_.push_back(PathStep{{}, count, true});
        if (!field(count)) return false;
        path_.pop_back();
        ++count;
        if (!list_next()) return false;
        if (std::exchange(closed_, false)) break;
      }
    }
    --depth_;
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
        case 0: return text(r.model);
        case 1: return list(r.messages, [&](core::ChatMessage& m) { return message(m); });
        case 2: return flag(r.stream);
        case 3: return opt_f64(r.temperature);
        case 4: return opt_f64(r.top_p);
        case 5: return opt_u32(r.max_tokens);
        case 6: return opt_list(r.tools, [&](core::ChatTool& t) { return tool(t); });
        case 7: return opt_u32(r.thinking_budget);
        case 8: return opt_text(r.thinking_level);
        case 9: return opt_text(r.reasoning_profile);
        case 10: return opt_flag(r.use_max_completion_tokens);
        case 11: return opt_text(r.thinking_param_style);
        default: return free_value(r.extra_body, true);
      }
    });
  }

  bool message(core::ChatMessage& m) {
    return record(kMessageSpec, [&](std::size_t i) {
      switch (i) {
        case 0: return text(m.role);
        case 1: return content(m.content);
        case 2: return opt_text(m.reasoning_content);
        case 3: return opt_list(m.tool_calls, [&](core::ToolCall& c) { return tool_call(c); });
        default: return opt_text(m.tool_call_id);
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
    int saved_depth = depth_;
    std::size_t saved_path = path_.size();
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
      return data(base::json::ReadError{std::string(kContentMismatch)}, end);
    }
    return true;
  }

  bool part(core::ContentPart& p) {
    return record(kPartSpec, [&](std::size_t i) {
      switch (i) {
        case 0: return text(p.type);
        case 1: return opt_text(p.text);
        default:
          if (null_next()) return literal("null");
          return record(kImageUrlSpec, [&](std::size_t) { return text(p.image_url.emplace().url); });
      }
    });
  }

  bool tool(core::ChatTool& t) {
    return record(kToolSpec, [&](std::size_t i) {
      if (i == 0) return text(t.type);
      return record(kToolFunctionSpec, [&](std::size_t j) {
        switch (j) {
          case 0: return text(t.function.name);
          case 1: return opt_text(t.function.description);
          default: return free_value(t.function.parameters, false);
        }
      });
    });
  }

  bool tool_call(core::ToolCall& c) {
    return record(kToolCallSpec, [&](std::size_t i) {
      switch (i) {
        case 0: return text(c.id);
        case 1: return text(c.type);
        default:
          return record(kCallFunctionSpec, [&](std::size_t j) {
            return j == 0 ? text(c.function.name) : text(c.function.arguments);
          });
      }
    });
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool closed_ = false;  // the last object_next / list_next met the closing bracket
  std::vector<PathStep> path_;
};

}  // namespace

std::expected<core::ChatRequest, ChatBodyError> read_chat_request_body(std::string_view body) {
  BodyReader reader(body);
  core::ChatRequest request;
  if (!reader.read_body(request)) return std::unexpected(std::move(*reader.error));
  return request;
}

}  // namespace tarsk::gateway
