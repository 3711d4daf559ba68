/*
 * Builds a form body by appending each part to one string as it is added, and checks media types
 * with a small left-to-right parser. Both ways of adding a part go through the same opening step,
 * which escapes the name, and closing the form moves the string out. File content types and part
 * data are appended unchanged, so the caller must check a type first.
 */
#include "base/http/multipart.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/random.hpp"

namespace tarsk::base::http {

namespace {

// The length of the token at the front of `text`.
std::size_t token_length(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_token_char(text[length])) ++length;
  return length;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// The length of the quoted string at the front of `text` (quotes included),
// or 0 when it is not one.
std::size_t quoted_length(std::string_view text) {
  // A lone opening quote runs out of text in the loop and also gives 0, so callers need only one
  // test for failure.
  if (text.empty() || text.front() != '"') return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == '"') return i + 1;
    // A backslash takes the next byte with it, so an escaped quote does not end the string: the
    // six characters "a\"b" give 6. A backslash as the last byte has nothing to escape and fails.
    if (text[i] == '\\') {
      if (i + 1 >= text.size()) return 0;
      ++i;
      continue;
    }
    if ((byte < 0x20 && text[i] != '\t') || byte == 0x7F) return 0;
  }
  return 0;
}

}  // namespace

MultipartForm::MultipartForm() {
  std::array<std::uint8_t, 16> random{};
  secure_random_bytes(random);
  static constexpr char kHex[] = "0123456789abcdef";
  boundary_ = "----tarsk-form-";
  // Two digits per byte, high half first: 0x4F becomes "4f".
  for (const std::uint8_t byte : random) {
    boundary_ += kHex[byte >> 4];
    boundary_ += kHex[byte & 0x0F];
  }
}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Leaves the Content-Disposition line open, without its CRLF, so that a file part can still append
// its filename; the caller must end the line and the headers.
void MultipartForm::begin_part(std::string_view name) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += escape_form_name(name);
  body_ += '"';
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  begin_part(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartForm::add_file(std::string_view name, std::string_view file_name,
                             std::string_view content_type, std::string_view data) {
  begin_part(name);
  body_ += "; filename=\"";
  body_ += escape_form_name(file_name);
  body_ += "\"\r\nContent-Type: ";
  body_ += content_type;
  body_ += "\r\n\r\n";
  body_ += data;
  body_ += "\r\n";
}

// Moves the body out, so the form is not to be used afterwards.
std::string MultipartForm::finish() && {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

std::string escape_form_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string media_type_problem(std::string_view text) {
  std::string_view rest = text;
  const std::size_t type = token_length(rest);
  if (type == 0) return "the type is missing or holds a character not allowed in a token";
  rest.remove_prefix(type);
  if (rest.empty() || rest.front() != '/') return "a \"/\" must separate the type and the subtype";
  rest.remove_prefix(1);
  const std::size_t subtype = token_length(rest);
  if (subtype == 0) return "the subtype is missing or holds a character not allowed in a token";
  rest.remove_prefix(subtype);
  // Each pass takes one parameter. A semicolon promises another, so "image/png;" is refused for a
  // missing name, while trailing blanks alone are accepted.
  while (true) {
    skip_blanks(rest);
    if (rest.empty()) return {};
    if (rest.front() != ';') return "unexpected text after the subtype";
    rest.remove_prefix(1);
    skip_blanks(rest);
    const std::size_t name = token_length(rest);
    if (name == 0) return "a parameter has no name";
    rest.remove_prefix(name);
    if (rest.empty() || rest.front() != '=') return "a parameter has no value";
    rest.remove_prefix(1);
    std::size_t value = token_length(rest);
    // Tried only when no token is there. An empty quoted string still has length 2, so q="" passes
    // where a bare q= does not.
    if (value == 0) value = quoted_length(rest);
    if (value == 0) return "a parameter value is neither a token nor a quoted string";
    rest.remove_prefix(value);
  }
}

}  // namespace tarsk::base::http
