#include "base/json/value.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/json/text.hpp"

namespace tarsk::base::json {

namespace {

const Json& null_json() {
  static const Json null_value;
  return null_value;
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

// Appends `text` as a JSON string, escaped as nlohmann's writer escapes it
// (the short escapes, the six-character u00xx escape in lower-case hex for
// other control characters, everything else as is). False, with `out` unchanged, when the text is
// not valid UTF-8.
bool append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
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
  auto by_library = [&](const Json& v) {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      char digits[24];
      auto [end, ec] = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits,
                                           value.get_ref<const Json::number_unsigned_t&>())
                           : std::to_chars(digits, digits + sizeof digits,
                                           value.get_ref<const Json::number_integer_t&>());
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      if (!append_string(out, text)) by_library(value);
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
        if (!append_string(out, key)) by_library(Json(key));
        out.push_back(':');
        append_compact(out, item);
      }
      out.push_back('}');
      return;
    }
    default:  // floating point, binary, discarded
      by_library(value);
      return;
  }
}

}  // namespace

JsonBox::JsonBox() = default;
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox::~JsonBox() = default;

const Json& JsonBox::get() const { return value_ ? *value_ : null_json(); }

Json& JsonBox::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

bool operator==(const JsonBox& a, const JsonBox& b) { return a.get() == b.get(); }

std::string compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string compact_string(std::string_view text) {
  std::string out;
  if (!append_string(out, text)) append_compact(out, Json(text));
  return out;
}

std::expected<std::string, std::string> compact_strict(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& error) {
    // Without the "[json.exception.type_error.316] " label.
    std::string_view text = error.what();
    if (auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(text));
  }
}

std::string pretty(const Json& value, unsigned indent) {
  return value.dump(static_cast<int>(indent), ' ', false, Json::error_handler_t::replace);
}

std::string f32_text(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "null";
  return std::string(buffer, end);
}

double f32_as_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  const std::string text = f32_text(value);
  double stored = 0;
  std::from_chars(text.data(), text.data() + text.size(), stored);
  return stored;
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json();
  return Json(f32_as_double(value));
}

Json optional_f32_json(const std::optional<float>& value) {
  return value ? f32_json(*value) : Json();
}

}  // namespace tarsk::base::json
