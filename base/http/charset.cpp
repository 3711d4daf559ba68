/*
 * Turns response bytes into UTF-8 text. A leading byte-order mark is looked at first, then the
 * charset parameter of the Content-Type, and the lossy UTF-8 reading is the last resort, so the
 * caller gets a string whatever the input. Named sets go through ICU to UTF-16 and from there to
 * UTF-8. Each conversion opens its own converter, so calls share no state here.
 */
#include "base/http/charset.hpp"

#include <unicode/ucnv.h>

#include <memory>

#include "base/http/header_lines.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {
namespace {

// Lets the unique_ptr close the converter on each way out of the conversion.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Bytes in a named character set as UTF-8; none when ICU knows no such set.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  std::u16string utf16;
  const char* source = bytes.data();
  const char* const source_end = source + bytes.size();
  char16_t buffer[4096];
  for (;;) {
    UChar* target = reinterpret_cast<UChar*>(buffer);
    // Reset on each pass: ICU does nothing when called with a failure status, and a full buffer
    // leaves one behind.
    status = U_ZERO_ERROR;
    // `source` moves forward with each call, so the next pass resumes there. Flushing marks the
    // end of the input, so a character cut short is not held back for more.
    ucnv_toUnicode(converter.get(), &target, target + std::size(buffer), &source, source_end,
                   nullptr, /*flush=*/true, &status);
    // Appended before the status is checked, because an overflow also leaves a buffer of good
    // output.
    utf16.append(buffer, static_cast<std::size_t>(reinterpret_cast<char16_t*>(target) - buffer));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) return std::nullopt;
    break;
  }
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = unicode::kReplacementCharacter;
    }
    unicode::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// The first charset parameter decides: an empty one gives none, even if another follows.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    // Found before any `continue`, so each pass moves on to the next parameter or ends the loop.
    pos = content_type.find(';');
    std::string_view param = trim_blanks(content_type.substr(0, pos));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!unicode::equals_ignoring_ascii_case(trim_blanks(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    // The size check keeps a single quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> charset;
  if (content_type) charset = charset_of(*content_type);
  if (charset && !unicode::equals_ignoring_ascii_case(*charset, "utf-8") &&
      !unicode::equals_ignoring_ascii_case(*charset, "utf8"))
    if (auto converted = convert_to_utf8(body, *charset)) return std::move(*converted);
  return unicode::to_utf8_lossy(body);
}

std::string decode_body_text_with_bom(std::string_view body,
                                      std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return unicode::to_utf8_lossy(body.substr(3));
  const bool little = body.starts_with("\xFF\xFE");
  if (little || body.starts_with("\xFE\xFF")) {
    // The byte order is named outright because the mark that shows it is cut off.
    if (auto converted = convert_to_utf8(body.substr(2), little ? "UTF-16LE" : "UTF-16BE"))
      return std::move(*converted);
  }
  return decode_body_text(body, content_type);
}

}  // namespace tarsk::base::http
