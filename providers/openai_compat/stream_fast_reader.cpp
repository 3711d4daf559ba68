#include "providers/openai_compat/stream_fast_reader.hpp"

#include <simdjson.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_scan.hpp"
#include "base/json/quick.hpp"

namespace tarsk::providers {

namespace {

// Deeper nesting goes to the strict reader, which has its own limit.
constexpr std::size_t kMaxDepth = 64;

// The text of a JSON event, read token by token. Every reading function
// gives false where the strict reader has to decide: text that is not
// JSON, or JSON this reader does not vouch for.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    // Compact JSON, as services write it, has none.
    while (at_ < text_.size() && static_cast<unsigned char>(text_[at_]) <= ' ') {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  // The next byte after white space, NUL at the end (no token starts with
  // one).
  char next() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

  bool take(char c) {
    if (next() != c) return false;
    ++at_;
    return true;
  }

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

  std::size_t position() const { return at_; }
  void seek(std::size_t at) { at_ = at; }

  // A string at the next token, decoded into `out` (or only checked when
  // `out` is null).
  bool string(std::string* out) {
    std::string_view plain;
    if (!scan_string(out, plain)) return false;
    if (out != nullptr && plain.data() != nullptr) out->assign(plain);
    return true;
  }

  // A member's key: its text as written when it holds no escape (no copy),
  // else decoded into a buffer of the scanner's own; valid until the next
  // key is read.
  bool key(std::string_view& name) {
    std::string_view plain;
    if (!scan_string(&key_buffer_, plain)) return false;
    name = plain.data() != nullptr ? plain : std::string_view(key_buffer_);
    return take(':');
  }

  // A null at the next token.
  bool null() { return next() == 'n' && literal("null"); }

  // Null as none, a string as its text, into `out` (only checked when
  // `out` is null); false for any other kind.
  bool optional_string(std::optional<std::string>* out) {
    const char c = next();
    if (c == 'n') {
      if (!null()) return false;
      if (out != nullptr) out->reset();
      return true;
    }
    if (c != '"') return false;
    if (out == nullptr) return string(nullptr);
    return string(&out->emplace());
  }

  // An integer from 0 to `max` written with digits only; false for any
  // other value (a sign, a fraction or an exponent are the strict
  // reader's to read).
  bool unsigned_integer(std::uint64_t max, std::uint64_t& out) {
    skip_space();
    const std::size_t begin = at_;
    bool plain = false;
    std::uint64_t value = 0;
    if (!number(plain, value)) return false;
    if (!plain || value > max) {
      at_ = begin;
      return false;
    }
    out = value;
    return true;
  }

  // Any value, checked and passed over.
  bool skip_value(std::size_t depth) {
    switch (next()) {
      case '"':
        return string(nullptr);
      case '{':
        return object(depth,
                      [&](std::string_view, std::size_t inner) { return skip_value(inner); });
      case '[':
        return array(depth, [&](std::size_t inner) { return skip_value(inner); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        bool plain = false;
        std::uint64_t value = 0;
        return number(plain, value);
      }
    }
  }

  // An object at the next token, one level below `depth`:
  // `on_member(key, depth of its value)` reads each member's value.
  template <typename OnMember>
  bool object(std::size_t depth, OnMember&& on_member) {
    if (next() != '{' || depth + 1 > kMaxDepth) return false;
    ++at_;
    if (take('}')) return true;
    for (;;) {
      if (next() != '"') return false;
      std::string_view name;
      if (!key(name) || !on_member(name, depth + 1)) return false;
      const char c = next();
      if (c != ',' && c != '}') return false;
      ++at_;
      if (c == '}') return true;
    }
  }

  // The same for an array: `on_element(depth of the element)`.
  template <typename OnElement>
  bool array(std::size_t depth, OnElement&& on_element) {
    if (next() != '[' || depth + 1 > kMaxDepth) return false;
    ++at_;
    if (take(']')) return true;
    for (;;) {
      if (!on_element(depth + 1)) return false;
      const char c = next();
      if (c != ',' && c != ']') return false;
      ++at_;
      if (c == ']') return true;
    }
  }

 private:
  bool literal(std::string_view word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }

  // A number as JSON writes one; `plain` when it is digits only and fits in
  // 64 bits (its value in `value`). A number whose double could be
  // infinite, which the strict reader refuses, is not taken: more than 200
  // digits before the point, or an exponent of more than two digits.
  bool number(bool& plain, std::uint64_t& value) {
    const auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    const std::size_t begin = at_;
    if (!digit()) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    const std::size_t integer_digits = at_ - begin;
    bool whole = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
      whole = false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      const std::size_t exponent_begin = at_;
      if (!digit()) return false;
      while (digit()) ++at_;
      if (at_ - exponent_begin > 2) return false;
      whole = false;
    }
    if (integer_digits > 200) return false;
    plain = false;
    if (negative || !whole || integer_digits > 20) return true;
    std::uint64_t n = 0;
    for (std::size_t i = begin; i < begin + integer_digits; ++i) {
      const auto d = static_cast<std::uint64_t>(text_[i] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return true;
      n = n * 10 + d;
    }
    plain = true;
    value = n;
    return true;
  }

  static bool hex4(std::string_view text, std::size_t at, std::uint32_t& out) {
    if (at + 4 > text.size()) return false;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value << 4 | d;
    }
    out = value;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string at the next token. Without escapes, `plain` is its text as
  // written (nothing is copied); with them, `plain` stays empty and the
  // text is decoded into `decoded` (only checked when that is null). A
  // \u escape of a lone surrogate is not taken.
  bool scan_string(std::string* decoded, std::string_view& plain) {
    if (next() != '"') return false;
    const std::size_t begin = ++at_;
    bool non_ascii = false;
    std::size_t stop = base::find_json_string_stop(text_, begin, non_ascii);
    if (stop < text_.size() && text_[stop] == '"') {
      plain = text_.substr(begin, stop - begin);
      if (non_ascii && !simdjson::validate_utf8(plain.data(), plain.size())) return false;
      at_ = stop + 1;
      return true;
    }
    if (decoded != nullptr) decoded->clear();
    std::size_t run = begin;  // the first byte not yet copied
    for (;;) {
      if (stop >= text_.size() || text_[stop] != '\\') {
        if (stop >= text_.size() || text_[stop] != '"') return false;  // the end, a control
        break;
      }
      if (decoded != nullptr) decoded->append(text_, run, stop - run);
      if (stop + 1 >= text_.size()) return false;
      const char escape = text_[stop + 1];
      std::size_t after = stop + 2;
      const char meant = base::json::quick::one_letter_escape(escape);
      if (meant == 0) {
        if (escape != 'u') return false;
        std::uint32_t cp = 0;
        if (!hex4(text_, after, cp)) return false;
        after += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.compare(after, 2, "\\u") != 0 || !hex4(text_, after + 2, low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return false;
          }
          after += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decoded != nullptr) append_utf8(*decoded, cp);
      }
      if (meant != 0 && decoded != nullptr) *decoded += meant;
      run = after;
      stop = base::find_json_string_stop(text_, run, non_ascii);
    }
    if (decoded != nullptr) decoded->append(text_, run, stop - run);
    // Escapes are ASCII: the bytes as written are UTF-8 exactly when the
    // text between the escapes is.
    if (non_ascii && !simdjson::validate_utf8(text_.data() + begin, stop - begin)) return false;
    at_ = stop + 1;
    plain = {};
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string key_buffer_;
};

// Reads the members of an object whose keys are in `keys`, in the order
// they are written: `on_member(index of the key, depth)` reads the value and
// gives false when the strict reader has to decide. A known key met twice
// gives false too (the record readers refuse it); other keys are checked
// and passed over, as the record readers skip them. Keys are compared byte
// for byte after decoding, as they compare them.
// Keys are short: compared byte by byte, without a call.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& keys, std::string_view name) {
  std::size_t index = 0;
  while (index < N && !same_key(keys[index], name)) ++index;
  return index;
}

template <std::size_t N, typename OnMember>
bool read_members(Scanner& scan, std::size_t depth, const std::array<std::string_view, N>& keys,
                  OnMember&& on_member) {
  std::bitset<N> seen;
  return scan.object(depth, [&](std::string_view name, std::size_t inner) {
    const std::size_t index = key_index(keys, name);
    if (index == N) return scan.skip_value(inner);
    if (seen[index]) return false;
    seen[index] = true;
    return on_member(index, inner);
  });
}

class EventReader {
 public:
  explicit EventReader(std::string_view data) : scan_(data) {}

  // The last string of the first choice (one of its texts or a tool call's
  // arguments) read, as written (quotes included: `begin` to `end`), and the
  // field it went to. The reading stores such a string and decides nothing
  // by it.
  struct Spot {
    std::size_t begin = 0;
    std::size_t end = 0;
    FastChunkReader::Field field{};
    std::size_t call = 0;  // of the tool calls, for arguments
  };
  const std::optional<Spot>& spot() const { return spot_; }

  // Where a reading of the top-level object may start: its beginning, or
  // just before one of its keys (`at`, with the known keys met before).
  struct Start {
    std::size_t at = 0;
    std::bitset<5> seen;
  };

  // The reply's members from `start` on: `id` and `model` into the strings
  // given (only checked when they are null), each choice into the record
  // that `choice(index)` gives. `choices_start` is where the key "choices"
  // began.
  template <typename Choice>
  bool reply(Start start, std::optional<std::string>* id, std::optional<std::string>* model,
             std::optional<OpenAIUsage>& usage, Choice&& choice, Start& choices_start) {
    static constexpr std::array<std::string_view, 5> kKeys = {"id", "model", "choices", "usage",
                                                              "error"};
    std::bitset<5> seen = start.seen;
    if (start.at == 0) {
      if (!scan_.take('{')) return false;
      if (scan_.take('}')) return false;  // no choices
    } else {
      scan_.seek(start.at);
    }
    std::size_t choices = 0;
    for (;;) {
      if (scan_.next() != '"') return false;
      const Start here{scan_.position(), seen};
      std::string_view name;
      if (!scan_.key(name)) return false;
      const std::size_t index = key_index(kKeys, name);
      bool read = true;
      if (index == kKeys.size()) {
        read = scan_.skip_value(1);
      } else if (seen[index]) {
        return false;
      } else {
        seen[index] = true;
        switch (index) {
          case 0:
            read = scan_.optional_string(id);
            break;
          case 1:
            read = scan_.optional_string(model);
            break;
          case 2:
            choices_start = here;
            read = scan_.array(1, [&](std::size_t inner) {
              const bool first = choices == 0;
              return read_choice(inner, choice(choices++), first);
            });
            break;
          case 3:
            read = optional_usage(1, usage);
            break;
          default:
            return false;  // error payloads, "error": null included
        }
      }
      if (!read) return false;
      const char c = scan_.next();
      if (c != ',' && c != '}') return false;
      scan_.seek(scan_.position() + 1);
      if (c == '}') break;
    }
    // Without choices the event may be read as a Gemini-shaped chunk too.
    return scan_.at_end() && choices > 0;
  }

 private:
  using Field = FastChunkReader::Field;

  bool read_choice(std::size_t depth, OpenAIChoice& out, bool first) {
    static constexpr std::array<std::string_view, 3> kKeys = {"delta", "message", "finish_reason"};
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      if (index == 2) return scan_.optional_string(&out.finish_reason);
      first_ = first;
      in_delta_ = index == 0;
      return optional_message(inner, index == 0 ? out.delta : out.message);
    });
  }

  // Notes a string at the next token as the spot, once it has been read.
  template <typename Read>
  bool spotted(FastChunkReader::Field field, Read&& read) {
    const bool string = first_ && scan_.next() == '"';
    const std::size_t begin = scan_.position();
    if (!read()) return false;
    if (string) spot_ = Spot{begin, scan_.position(), field, call_};
    return true;
  }

  bool optional_message(std::size_t depth, std::optional<OpenAIMessageResp>& out) {
    if (scan_.next() == 'n') return scan_.null();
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
    if (scan_.next() != '{') return false;
    OpenAIMessageResp& message = out.emplace();
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      if (index < 3) {
        static constexpr Field kDelta[] = {Field::DeltaContent, Field::DeltaReasoningContent,
                                           Field::DeltaReasoning};
        static constexpr Field kMessage[] = {Field::MessageContent, Field::MessageReasoningContent,
                                             Field::MessageReasoning};
        std::optional<std::string>* const targets[] = {&message.content, &message.reasoning_content,
                                                       &message.reasoning};
        return spotted((in_delta_ ? kDelta : kMessage)[index],
                       [&] { return text(*targets[index]); });
      }
      if (index == 3) return tool_calls(inner, message.tool_calls);
      return false;
    });
  }

  bool tool_calls(std::size_t depth, std::optional<std::vector<OpenAIToolCallDelta>>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '[') return false;
    std::vector<OpenAIToolCallDelta>& calls = out.emplace();
    return scan_.array(depth, [&](std::size_t inner) {
      call_ = calls.size();
      return tool_call(inner, calls.emplace_back());
    });
  }

  bool tool_call(std::size_t depth, OpenAIToolCallDelta& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"index", "id", "type", "function"};
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      switch (index) {
        case 0:
          return scan_.unsigned_integer(std::numeric_limits<std::uint64_t>::max(), out.index);
        case 1:
          return scan_.optional_string(&out.id);
        case 2:
          return scan_.optional_string(&out.type);
        default:
          return optional_function(inner, out.function);
      }
    });
  }

  bool optional_function(std::size_t depth, std::optional<OpenAIToolCallFunctionDelta>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '{') return false;
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
    OpenAIToolCallFunctionDelta& function = out.emplace();
    // Arguments other than a string or null are kept as their compact JSON
    // text, which only the strict reader writes.
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t) {
      if (index == 0) return scan_.optional_string(&function.name);
      return spotted(in_delta_ ? Field::DeltaArguments : Field::MessageArguments,
                     [&] { return scan_.optional_string(&function.arguments); });
    });
  }

  bool optional_usage(std::size_t depth, std::optional<OpenAIUsage>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '{') return false;
    static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens",
                                                              "total_tokens"};
    OpenAIUsage& usage = out.emplace();
    std::uint32_t* const targets[] = {&usage.prompt_tokens, &usage.completion_tokens,
                                      &usage.total_tokens};
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t) {
      std::uint64_t number = 0;
      if (!scan_.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), number)) return false;
      *targets[index] = static_cast<std::uint32_t>(number);
      return true;
    });
  }

  // The text-value rule for strings and null: an empty string gives none.
  bool text(std::optional<std::string>& out) {
    if (!scan_.optional_string(&out)) return false;
    if (out && out->empty()) out.reset();
    return true;
  }

  Scanner scan_;
  std::optional<Spot> spot_;
  // Where the reading is: in the first choice, in its delta, at which of
  // the tool calls.
  bool first_ = false;
  bool in_delta_ = false;
  std::size_t call_ = 0;
};

bool worth_reading(std::string_view data) {
  return !data.empty() && data.size() <= FastChunkReader::kMaxEventBytes && data.front() == '{';
}

}  // namespace

std::optional<OpenAIResponse> FastChunkReader::read(std::string_view data) const {
  if (!worth_reading(data)) return std::nullopt;
  OpenAIResponse reply;
  EventReader reader(data);
  EventReader::Start choices_start;
  if (!reader.reply(
          {}, &reply.id, &reply.model, reply.usage,
          [&](std::size_t) -> OpenAIChoice& { return reply.choices.emplace_back(); },
          choices_start)) {
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string>& FastChunkReader::field_of(ShownChunk& shown, Field field,
                                                      std::size_t call) {
  OpenAIChoice& choice = shown.first_choice;
  switch (field) {
    case Field::DeltaContent:
      return choice.delta->content;
    case Field::DeltaReasoningContent:
      return choice.delta->reasoning_content;
    case Field::DeltaReasoning:
      return choice.delta->reasoning;
    case Field::MessageContent:
      return choice.message->content;
    case Field::MessageReasoningContent:
      return choice.message->reasoning_content;
    case Field::MessageReasoning:
      return choice.message->reasoning;
    case Field::DeltaArguments:
      return (*choice.delta->tool_calls)[call].function->arguments;
    case Field::MessageArguments:
      break;
  }
  return (*choice.message->tool_calls)[call].function->arguments;
}

const ShownChunk* FastChunkReader::read_shown(std::string_view data) {
  if (!worth_reading(data)) return nullptr;
  if (read_as_template(data)) return &*template_;
  // The text before the key "choices" is read as it was in the last event
  // when it is the same: every step of a reading depends only on the text
  // before it.
  EventReader::Start start;
  if (data.size() > known_prefix_.size() && data.starts_with(known_prefix_)) {
    start = {known_prefix_.size(), std::bitset<5>(known_seen_)};
  }
  ShownChunk& shown = read_.emplace();
  // The choices after the first are read into one record and dropped.
  std::optional<OpenAIChoice> later;
  EventReader reader(data);
  EventReader::Start choices_start;
  if (!reader.reply(
          start, nullptr, nullptr, shown.usage,
          [&](std::size_t index) -> OpenAIChoice& {
            if (index == 0) return shown.first_choice;
            return later.emplace();
          },
          choices_start)) {
    return nullptr;
  }
  if (choices_start.at != known_prefix_.size() || start.at == 0) {
    known_prefix_.assign(data.substr(0, choices_start.at));
    known_seen_ = choices_start.seen.to_ulong();
  }
  if (const auto& spot = reader.spot()) {
    template_before_.assign(data.substr(0, spot->begin));
    template_after_.assign(data.substr(spot->end));
    template_field_ = spot->field;
    template_call_ = spot->call;
    template_ = shown;
  } else {
    template_.reset();
  }
  return &shown;
}

bool FastChunkReader::read_as_template(std::string_view data) {
  // An event made of the text around the last spot and one string between
  // reads as that event did, with the string in the spot's field: the
  // reading stores the string and decides nothing by it, and reads the
  // same text after it from the same place.
  if (!template_ || data.size() < template_before_.size() + template_after_.size() + 2 ||
      !data.starts_with(template_before_) || !data.ends_with(template_after_) ||
      data[template_before_.size()] != '"') {
    return false;
  }
  Scanner scan(data);
  scan.seek(template_before_.size());
  std::optional<std::string>& field = field_of(*template_, template_field_, template_call_);
  if (!scan.string(&field.emplace()) || scan.position() != data.size() - template_after_.size()) {
    // The spot's field is only ever read from a hit.
    return false;
  }
  const bool arguments =
      template_field_ == Field::DeltaArguments || template_field_ == Field::MessageArguments;
  // The text-value rule: an empty text gives none (arguments keep it).
  if (!arguments && field->empty()) field.reset();
  return true;
}

}  // namespace tarsk::providers
