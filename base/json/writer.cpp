#include "base/json/writer.hpp"
#include "base/json/value.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarsk::base::json {

namespace {

// The library's own compact text of `value`, with U+FFFD for bad UTF-8.
void append_by_library(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The length of the well-formed UTF-8 sequence at the start of `text` (whose
// first byte is not ASCII), or 0 when it is not one: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto tail = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    const unsigned char second = byte(1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    const unsigned char second = byte(1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// True when none of the eight bytes at `p` needs a closer look: no control
// character, no quote, no backslash, nothing beyond ASCII. (Each test finds
// whether such a byte is there exactly; which one it is, is left to the
// byte-by-byte look.)
bool plain_ascii_block(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
  const std::uint64_t quote = has_zero_byte(x ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(x ^ (kOnes * '\\'));
  return ((x & kHigh) | control | quote | backslash) == 0;
}

// Short text that needs no escaping (most keys and many values) goes out
// with the punctuation around it in one append: `lead` (if not 0), the
// quoted text, `trail` (if not 0). False, with nothing appended, when the
// text is long or has a byte that needs a closer look.
constexpr std::size_t kShortText = 96;

bool append_plain_short(std::string& out, char lead, std::string_view text, char trail) {
  if (text.size() > kShortText) return false;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (!plain_ascii_block(text.data() + i)) return false;
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  char buffer[kShortText + 4];
  std::size_t n = 0;
  if (lead) buffer[n++] = lead;
  buffer[n++] = '"';
  std::memcpy(buffer + n, text.data(), text.size());
  n += text.size();
  buffer[n++] = '"';
  if (trail) buffer[n++] = trail;
  out.append(buffer, n);
  return true;
}

// Appends `text` as a JSON string, escaped as nlohmann's writer escapes it
// (the short escapes, the six-character u00xx escape in lower-case hex for
// other control characters, everything else as is). False, with `out` unchanged, when the text is
// not valid UTF-8.
bool append_string(std::string& out, std::string_view text) {
  if (append_plain_short(out, 0, text, 0)) return true;
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8 && plain_ascii_block(text.data() + i)) {
      i += 8;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t length = utf8_sequence(text.substr(i));
      if (length == 0) {
        out.resize(start);
        return false;
      }
      i += length;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
      }
    }
    plain = ++i;
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
  return true;
}

// The compact text of `value` appended to `out`: the same bytes as
// nlohmann's dump with U+FFFD for bad UTF-8, written without its per-byte
// decoder where the text is valid. Numbers with a fraction, bad UTF-8 and
// the rare kinds go to nlohmann's writer itself.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      if (value.is_number_unsigned()) {
        append_integer(out, value.get_ref<const Json::number_unsigned_t&>());
      } else {
        append_integer(out, value.get_ref<const Json::number_integer_t&>());
      }
      return;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      if (!append_string(out, text)) append_by_library(out, value);
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(out, key)) append_by_library(out, Json(key));
        out.push_back(':');
        append_compact(out, item);
      }
      out.push_back('}');
      return;
    }
    default:  // floating point, binary, discarded
      append_by_library(out, value);
      return;
  }
}

}  // namespace

JsonTextWriter::JsonTextWriter(std::string out) : out_(std::move(out)) { out_.clear(); }

JsonTextWriter JsonTextWriter::indented(unsigned indent) {
  JsonTextWriter writer;
  writer.indent_ = indent;
  return writer;
}

void JsonTextWriter::new_line() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * indent_, ' ');
}

void JsonTextWriter::separate() {
  if (after_key_) {
    after_key_ = false;
  } else {
    if (need_comma_) out_.push_back(',');
    if (indent_ != 0 && depth_ != 0) new_line();
  }
  need_comma_ = true;
}

void JsonTextWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  if (indent_ != 0) ++depth_;
}

void JsonTextWriter::end_object() {
  if (indent_ != 0) {
    --depth_;
    if (need_comma_) new_line();
  }
  out_.push_back('}');
  need_comma_ = true;
}

void JsonTextWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  if (indent_ != 0) ++depth_;
}

void JsonTextWriter::end_array() {
  if (indent_ != 0) {
    --depth_;
    if (need_comma_) new_line();
  }
  out_.push_back(']');
  need_comma_ = true;
}

void JsonTextWriter::key(std::string_view key) {
  after_key_ = true;
  if (indent_ != 0) {
    if (need_comma_) out_.push_back(',');
    new_line();
    if (!append_string(out_, key)) append_by_library(out_, Json(key));
    out_.append(": ");
    return;
  }
  if (append_plain_short(out_, need_comma_ ? ',' : 0, key, ':')) return;
  if (need_comma_) out_.push_back(',');
  if (!append_string(out_, key)) append_by_library(out_, Json(key));
  out_.push_back(':');
}

void JsonTextWriter::plain_key(std::string_view key) {
  if (indent_ != 0 || key.size() > kShortText) return this->key(key);
  after_key_ = true;
  // The punctuation and the key in one append.
  char buffer[kShortText + 4];
  std::size_t n = 0;
  if (need_comma_) buffer[n++] = ',';
  buffer[n++] = '"';
  std::memcpy(buffer + n, key.data(), key.size());
  n += key.size();
  buffer[n++] = '"';
  buffer[n++] = ':';
  out_.append(buffer, n);
}

void JsonTextWriter::string(std::string_view text) {
  separate();
  if (!append_string(out_, text)) append_by_library(out_, Json(text));
}

void JsonTextWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonTextWriter::null() {
  separate();
  out_.append("null");
}

void JsonTextWriter::number_unsigned(std::uint64_t value) {
  separate();
  append_integer(out_, value);
}

void JsonTextWriter::number_integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
}

void JsonTextWriter::number_float(double value) {
  separate();
  append_by_library(out_, Json(value));
}

void JsonTextWriter::value(const Json& value) {
  if (indent_ != 0 && value.is_structured()) {
    write_tree(value);
    return;
  }
  separate();
  append_compact(out_, value);
}

void JsonTextWriter::write_tree(const Json& value) {
  if (value.is_object()) {
    begin_object();
    for (const auto& [key, member] : value.items()) {
      this->key(key);
      this->value(member);
    }
    end_object();
  } else {
    begin_array();
    for (const auto& element : value) this->value(element);
    end_array();
  }
}

JsonTreeWriter::JsonTreeWriter() = default;
JsonTreeWriter::~JsonTreeWriter() = default;

Json& JsonTreeWriter::add(Json&& value) {
  if (open_.empty()) {
    root_ = std::make_unique<Json>(std::move(value));
    return *root_;
  }
  Json& parent = *open_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return parent.back();
  }
  // Appended in order; the keys are taken as distinct, so no lookup is needed.
  Json& member = append_member(parent, std::move(key_), std::move(value));
  key_.clear();
  return member;
}

void JsonTreeWriter::begin_object() { open_.push_back(&add(Json::object())); }
void JsonTreeWriter::end_object() { open_.pop_back(); }
void JsonTreeWriter::begin_array() { open_.push_back(&add(Json::array())); }
void JsonTreeWriter::end_array() { open_.pop_back(); }
void JsonTreeWriter::key(std::string_view key) { key_.assign(key); }
void JsonTreeWriter::string(std::string_view text) { add(Json(text)); }
void JsonTreeWriter::boolean(bool value) { add(Json(value)); }
void JsonTreeWriter::null() { add(Json()); }
void JsonTreeWriter::number_unsigned(std::uint64_t value) { add(Json(value)); }
void JsonTreeWriter::number_integer(std::int64_t value) { add(Json(value)); }
void JsonTreeWriter::number_float(double value) { add(Json(value)); }
void JsonTreeWriter::value(const Json& value) { add(Json(value)); }

Json JsonTreeWriter::take() {
  Json out = root_ ? std::move(*root_) : Json();
  root_.reset();
  open_.clear();
  return out;
}

}  // namespace tarsk::base::json
