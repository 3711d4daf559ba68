/*
 * Turns log fields into text in two stages: each field formats its value when constructed, and the
 * line builder only joins finished pieces. Text values pass through one escaping routine, so a
 * line feed inside a value cannot split the line. Keys are held as views, so their characters must
 * outlive the field.
 */
#include "base/log_fields.hpp"

#include <fmt/format.h>

namespace tarsk::base::log {

namespace {

// `text` in double quotes, with quotes, backslashes and control characters
// escaped; `debug` also writes NUL as `\0` and escapes DEL, as a debug
// listing does.
std::string quote_escaped(std::string_view text, bool debug) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (debug && c == '\0') {
          out += "\\0";
        } else if (static_cast<unsigned char>(c) < 0x20 || (debug && c == 0x7F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote_log_value(std::string_view text) { return quote_escaped(text, false); }

std::string quote_debug_text(std::string_view text) { return quote_escaped(text, true); }

LogField::LogField(std::string_view key_, std::string_view text)
    : key(key_), value(quote_log_value(text)) {}
LogField::LogField(std::string_view key_, std::int64_t number)
    : key(key_), value(fmt::format("{}", number)) {}
LogField::LogField(std::string_view key_, std::uint64_t number)
    : key(key_), value(fmt::format("{}", number)) {}
LogField LogField::word(std::string_view key, std::string_view name) {
  // The bool constructor serves only to make a field; its "false" is replaced below, with no
  // quoting or escaping of `name`.
  LogField field(key, false);
  field.value = std::string(name);
  return field;
}

LogField::LogField(std::string_view key_, bool flag) : key(key_), value(flag ? "true" : "false") {}

// Message and keys go in unescaped: "m" with n=12 and s="a b" gives `m n=12 s="a b"`.
std::string log_line(std::string_view message, std::initializer_list<LogField> fields) {
  std::string out(message);
  for (const auto& f : fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    out.append(f.value);
  }
  return out;
}

}  // namespace tarsk::base::log
