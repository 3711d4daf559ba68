/*
 * Checks, decodes, repairs, cuts and trims UTF-8, and maps case and normal form through ICU. The
 * loops that repair, count and slice step by the length decode_utf8 returns, which is one byte on
 * a fault, so they advance on any input. validate_utf8 uses a quicker check and calls decode_utf8
 * just to name a fault, so well_formed_length must accept the same sequences as decode_utf8. The
 * ICU functions return their input unchanged when ICU reports a failure.
 */
#include "base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace tarsk::base::unicode {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Lets a unique_ptr close the ICU case map on every return path.
struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

std::string Utf8Error::message() const {
  return fmt::format("{} UTF-8 sequence at byte index {}",
                     kind == Utf8ErrorKind::Incomplete ? "incomplete" : "invalid", index);
}

// `pos` must lie inside `text`, as the lead byte is read unchecked. A fault reports length 1
// whatever the lead byte promised, so the next call looks at the following byte afresh.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = s[pos];
  if (lead < 0x80) return {lead, 1, std::nullopt};

  // The sequence length from the lead byte, and the range the second byte
  // must fall in: narrower after E0 (overlong), ED (surrogates), F0
  // (overlong) and F4 (above U+10FFFF).
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms, and F5 and above exceed U+10FFFF; they fall through
  // to the invalid case with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, Utf8ErrorKind::Invalid};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Bytes are judged in order, so the kind of fault depends on which comes first: E2 82 at the
    // end of the text is incomplete, while E2 28 is invalid.
    if (pos + k >= text.size()) return {kReplacementCharacter, 1, Utf8ErrorKind::Incomplete};
    const unsigned char byte = s[pos + k];
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF))
      return {kReplacementCharacter, 1, Utf8ErrorKind::Invalid};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length, std::nullopt};
}

namespace {

// The length of the well-formed sequence at `pos` (the sequences
// decode_utf8 decodes without a fault), checked without decoding it; 0 for
// anything else, whose fault decode_utf8 then tells.
std::size_t well_formed_length(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char lead = s[0];
  const auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(s[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    // The length test comes first and short-circuits, so no byte past the end is read.
    return left >= 3 && s[1] >= low && s[1] <= high && continuation(s[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && s[1] >= low && s[1] <= high && continuation(s[2]) && continuation(s[3]) ? 4
                                                                                                : 0;
  }
  return 0;
}

}  // namespace

std::expected<void, Utf8Error> validate_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII sixteen bytes at a time (nearly all of most texts).
    while (pos + 16 <= text.size()) {
      std::uint64_t words[2];
      // memcpy reads the words without requiring the text to be aligned.
      std::memcpy(words, text.data() + pos, sizeof words);
      // A set top bit in any byte means non-ASCII. The mask is the same for every byte, so byte
      // order does not matter. After the break one character is taken, then the outer loop tries
      // blocks again.
      if (((words[0] | words[1]) & 0x8080808080808080ULL) != 0) break;
      pos += 16;
    }
    // The blocks may end exactly at the end of the text, where well_formed_length would have no
    // lead byte to read.
    if (pos >= text.size()) break;
    if (const std::size_t length = well_formed_length(text, pos); length != 0) {
      pos += length;
      continue;
    }
    const Decoded decoded = decode_utf8(text, pos);
    if (decoded.fault) return std::unexpected(Utf8Error{*decoded.fault, pos});
    pos += decoded.length;
  }
  return {};
}

// Picks the length by range and does not check the value, so surrogates and values above U+10FFFF
// are for the caller to keep out. U+00E9 takes two bytes: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (code_point < 0x80) {
    out += byte(code_point);
  } else if (code_point < 0x800) {
    out += byte(0xC0 | (code_point >> 6));
    out += byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += byte(0xE0 | (code_point >> 12));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  } else {
    out += byte(0xF0 | (code_point >> 18));
    out += byte(0x80 | ((code_point >> 12) & 0x3F));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (validate_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded decoded = decode_utf8(bytes, pos);
    if (decoded.valid()) {
      out.append(bytes.substr(pos, decoded.length));
    } else {
      // One replacement per faulty byte, not per broken sequence: a truncated E2 82 yields two. A
      // replacement may be longer than the byte it stands for, so the result can outgrow the
      // reserve.
      append_utf8(out, kReplacementCharacter);
    }
    pos += decoded.length;
  }
  return out;
}

// Each byte of a malformed sequence that decode_utf8 faults counts as one, matching the steps of
// first_code_points.
std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) ++count;
  return count;
}

// The result is a view into `text`, valid only as long as its bytes are; a count beyond the end
// gives the whole text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; count > 0 && pos < text.size(); --count) pos += decode_utf8(text, pos).length;
  return text.substr(0, pos);
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped, in range because the text is longer than the limit. If it
  // is a continuation byte the cut would split a character, so the cut moves back: 61 C3 A9 cut at
  // 2 keeps only 61.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  // The range test precedes the cast, as UChar32 is signed.
  return c <= kMaxCodePoint && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (c > kMaxCodePoint) return false;
  const auto code_point = static_cast<UChar32>(c);
  // Numbers are added by general category because many are not Alphabetic, such as U+00B2,
  // superscript two.
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(code_point) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  // No White_Space character is printable ASCII: text that begins and ends
  // with such a character has nothing to trim.
  const auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  // From the front, character by character; from the back, the character
  // that ends there (every White_Space character is a well-formed sequence
  // whose first byte can only start one, so it reads the same either way),
  // without decoding what lies between.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode_utf8(text, begin);
    if (!is_white_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes text of nothing but white space come out empty without the ends
  // crossing.
  while (end > begin) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_white_space(last)) break;
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes to a possible lead byte. With 61 C2 A0 it
    // moves from A0 to C2, decodes U+00A0 and leaves 61.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 &&
           is_continuation(static_cast<unsigned char>(text[lead])))
      --lead;
    // The text is cut at `end` so that bytes already trimmed cannot join the sequence, which must
    // also finish exactly at `end`.
    const Decoded decoded = decode_utf8(text.substr(0, end), lead);
    if (decoded.fault || lead + decoded.length != end || !is_white_space(decoded.code_point)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Differing lengths settle it, and the loop may then index both with `i`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) return std::string(text);
  // Lowercasing can lengthen text: U+023A takes two bytes and its lowercase U+2C65 three. The
  // slack covers a few of these; beyond it, ICU reports the length needed and the second attempt
  // uses that.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when handed a status that already holds a failure, so the overflow
    // must be cleared before each attempt.
    status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::string(text);
}

// ICU normalizes UTF-16 here, so the text is converted, normalized and converted back.
std::string nfkc(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be closed.
  const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return std::string(text);
  int32_t length = 0;
  // Measures only: with no buffer, ICU reports an overflow and the length needed, so that status
  // is expected here. Malformed input becomes U+FFFD.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string source(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(source.data(), length, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // A first guess that can fall short: U+FDFA alone gets 1 * 2 + 8 = 10 units but expands to 18,
  // so the second attempt runs with 18.
  std::u16string normal(source.size() * 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    length = unorm2_normalize(normalizer, source.data(), static_cast<int32_t>(source.size()),
                              normal.data(), static_cast<int32_t>(normal.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      normal.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    break;
  }
  // Overflow counts as a failure too, so this also catches a second attempt that did not fit,
  // before `length` is used.
  if (U_FAILURE(status)) return std::string(text);
  normal.resize(static_cast<std::size_t>(length));
  std::string out;
  status = U_ZERO_ERROR;
  // Measures first and then writes, as in the conversion to UTF-16. The exact size leaves no room
  // for a terminator, which ICU reports as a warning, not a failure.
  u_strToUTF8(nullptr, 0, &length, normal.data(), static_cast<int32_t>(normal.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  out.assign(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, normal.data(), static_cast<int32_t>(normal.size()),
              &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace tarsk::base::unicode
