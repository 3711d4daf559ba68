#include "base/redact.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"

namespace tarsk::base {
namespace {

using unicode::hex_digit_value;

// The readings of a secret's '%' and '\\' bytes tried at one place.
constexpr int kMaxReadings = 64;

// The character after a backslash that stands for `b` in a JSON string, or
// 0 when none does.
char json_short_escape(unsigned char b) {
  switch (b) {
    case '/':
      return '/';
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 0x08:
      return 'b';
    case 0x0c:
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Whether `text` from `at` (a '%') spells `b` as "%XY", either case: its
// length, or 0; `partial` when the text ends inside a form that may.
std::size_t percent_form(std::string_view text, std::size_t at, unsigned char b, bool& partial) {
  for (std::size_t k = 1; k <= 2; ++k) {
    if (at + k >= text.size()) {
      partial = true;
      return 0;
    }
    if (hex_digit_value(text[at + k]) != (k == 1 ? b >> 4 : b & 0x0f)) return 0;
  }
  return 3;
}

// The same for a JSON escape (at a '\'): "\u00XY" either case for an ASCII
// byte, or its short escape.
std::size_t json_form(std::string_view text, std::size_t at, unsigned char b, bool& partial) {
  if (b >= 0x80) return 0;
  if (at + 1 >= text.size()) {
    partial = true;
    return 0;
  }
  const char kind = text[at + 1];
  if (kind != 'u') return kind == json_short_escape(b) && kind != 0 ? 2 : 0;
  const std::array<int, 4> digits = {0, 0, b >> 4, b & 0x0f};
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (at + 2 + k >= text.size()) {
      partial = true;
      return 0;
    }
    if (hex_digit_value(text[at + 2 + k]) != digits[k]) return 0;
  }
  return 6;
}

// Whether `text` from `at` (a '\\') spells the code point `cp` as a JSON
// escape: "\uXXXX", or a surrogate pair past U+FFFF (either case): its
// length, or 0 (`partial` when the text ends inside one that may).
std::size_t code_point_escape(std::string_view text, std::size_t at, char32_t cp, bool& partial) {
  const auto unit = [&](std::size_t from, unsigned value) -> bool {
    if (from + 1 >= text.size()) {
      partial = true;
      return false;
    }
    if (text[from] != '\\' || text[from + 1] != 'u') return false;
    for (int k = 0; k < 4; ++k) {
      if (from + 2 + k >= text.size()) {
        partial = true;
        return false;
      }
      if (hex_digit_value(text[from + 2 + k]) != static_cast<int>((value >> (12 - 4 * k)) & 0xf)) {
        return false;
      }
    }
    return true;
  };
  if (cp <= 0xffff) return unit(at, cp) ? 6 : 0;
  const char32_t v = cp - 0x10000;
  if (!unit(at, 0xd800 + (v >> 10))) return 0;
  return unit(at + 6, 0xdc00 + (v & 0x3ff)) ? 12 : 0;
}

// The byte `b` as `text` has it from `at`, raw or percent-encoded: its
// length, or 0 (`partial` when the text ends inside a form that may).
std::size_t raw_or_percent(std::string_view text, std::size_t at, unsigned char b, bool& partial) {
  if (at >= text.size()) {
    partial = true;
    return 0;
  }
  if (static_cast<unsigned char>(text[at]) == b) return 1;
  return text[at] == '%' ? percent_form(text, at, b, partial) : 0;
}

// The UTF-8 sequence of `secret` that begins at `index`: its code point and
// length, or length 0 when none begins there.
std::size_t utf8_sequence(std::string_view secret, std::size_t index, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(secret[index]);
  const std::size_t length = lead >= 0xf0 && lead < 0xf5   ? 4
                             : lead >= 0xe0 && lead < 0xf0 ? 3
                             : lead >= 0xc2 && lead < 0xe0 ? 2
                                                           : 0;
  if (length == 0 || index + length > secret.size()) return 0;
  cp = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(secret[index + k]);
    if ((next & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3f);
  }
  const bool shortest = cp >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u);
  return shortest && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff) ? length : 0;
}

// One way `text` from `at` spells bytes of a secret: how many text bytes,
// and how many of the secret's.
struct Form {
  std::size_t text = 0;
  std::size_t secret = 0;
};

// Every form in which `text` from `at` spells the secret's bytes from
// `index` (the byte itself; percent-encoded; a JSON escape; a character
// past ASCII as its JSON escape, or each of its bytes read as a Latin-1
// character, as UTF-8 or as "\u00XY", as a text decoded with the wrong
// charset has it), at most kMaxForms; `partial` when the text ends inside
// one that may.
constexpr std::size_t kMaxForms = 4;
std::size_t forms_at(std::string_view text, std::size_t at, std::string_view secret,
                     std::size_t index, std::array<Form, kMaxForms>& forms, bool& partial) {
  std::size_t count = 0;
  const auto b = static_cast<unsigned char>(secret[index]);
  if (at >= text.size()) {
    partial = true;
    return 0;
  }
  const char c = text[at];
  if (static_cast<unsigned char>(c) == b) forms[count++] = {1, 1};
  if (c == '%') {
    if (const std::size_t length = percent_form(text, at, b, partial)) forms[count++] = {length, 1};
  }
  if (c == '\\') {
    if (b < 0x80) {
      if (const std::size_t length = json_form(text, at, b, partial)) forms[count++] = {length, 1};
    } else {
      char32_t cp = 0;
      if (const std::size_t sequence = utf8_sequence(secret, index, cp)) {
        if (const std::size_t length = code_point_escape(text, at, cp, partial)) {
          forms[count++] = {length, sequence};
        }
      }
      if (const std::size_t length = code_point_escape(text, at, b, partial)) {
        forms[count++] = {length, 1};
      }
    }
  }
  if (b >= 0x80 && count < kMaxForms) {
    // The byte as the character U+00XY in UTF-8: two bytes, each raw or
    // percent-encoded.
    const std::size_t first =
        raw_or_percent(text, at, static_cast<unsigned char>(0xc0 | (b >> 6)), partial);
    if (first != 0) {
      const std::size_t second =
          raw_or_percent(text, at + first, static_cast<unsigned char>(0x80 | (b & 0x3f)), partial);
      if (second != 0) forms[count++] = {first + second, 1};
    }
  }
  return count;
}

// Where the form of `secret` (from its byte `index` on) that begins at `at`
// ends, or npos (`partial` when the text ends inside one that may). Where a
// byte of the secret can be read in more than one way at a place (a '%'
// or '\' that stands for itself or begins an encoded form of itself, a
// byte past ASCII as itself or as a character read with the wrong
// charset), each reading is tried, within `budget` tries in all (a secret
// full of them cannot make a text cost more).
std::size_t secret_end(std::string_view text, std::size_t at, std::string_view secret,
                       std::size_t index, bool& partial, int& budget) {
  std::array<Form, kMaxForms> forms;
  while (index < secret.size()) {
    const std::size_t count = forms_at(text, at, secret, index, forms, partial);
    if (count == 0) return std::string_view::npos;
    for (std::size_t k = count - 1; k > 0; --k) {
      if (--budget <= 0) break;
      const std::size_t end =
          secret_end(text, at + forms[k].text, secret, index + forms[k].secret, partial, budget);
      if (end != std::string_view::npos) return end;
    }
    at += forms[0].text;
    index += forms[0].secret;
  }
  return at;
}

// The length of the form of `secret` that begins at `at`, or 0 (`partial`
// when the text ends inside one that may).
std::size_t secret_form(std::string_view text, std::size_t at, std::string_view secret,
                        bool& partial) {
  int budget = kMaxReadings;
  const std::size_t end = secret_end(text, at, secret, 0, partial, budget);
  return end == std::string_view::npos ? 0 : end - at;
}

// A secret's bytes base64-encoded inside a longer encoded text, in each of
// the three places a byte can take in a group of three, standard and
// URL-safe: the run of characters the secret's bytes alone decide (the
// characters at its two ends also hold bits of its neighbours). A service
// that echoes a credential as "Basic …", in a cookie or a token hands it to
// whoever decodes it.
void add_base64_forms(std::string_view secret, std::vector<std::string>& out) {
  static constexpr std::string_view kStandard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kUrlSafe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t n = secret.size();
  for (std::size_t offset = 0; offset < 3; ++offset) {
    // Character j holds bits 6j to 6j+5 of the offset bytes and the secret.
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t last = (8 * (offset + n) - 6) / 6;
    if (last < first) continue;
    for (const std::string_view alphabet : {kStandard, kUrlSafe}) {
      std::string form;
      for (std::size_t j = first; j <= last; ++j) {
        unsigned value = 0;
        for (std::size_t bit = 6 * j; bit < 6 * j + 6; ++bit) {
          const std::size_t byte = bit / 8 - offset;
          const auto b = static_cast<unsigned char>(secret[byte]);
          value = (value << 1) | ((b >> (7 - bit % 8)) & 1);
        }
        form += alphabet[value];
      }
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  }
}

// Non-empty secrets and the base64 forms of those of kMinBase64Bytes and
// more, longest first, each once.
constexpr std::size_t kMinBase64Bytes = 6;
std::vector<std::string> ordered_secrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> ordered;
  ordered.reserve(secrets.size());
  for (const auto& secret : secrets) {
    if (!secret.empty() && std::find(ordered.begin(), ordered.end(), secret) == ordered.end())
      ordered.push_back(secret);
  }
  const std::size_t given = ordered.size();
  for (std::size_t i = 0; i < given; ++i) {
    if (ordered[i].size() >= kMinBase64Bytes) add_base64_forms(std::string(ordered[i]), ordered);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return ordered;
}

// The bytes a form of a secret can begin with.
std::array<bool, 256> first_bytes(const std::vector<std::string>& ordered) {
  std::array<bool, 256> starts{};
  for (const auto& secret : ordered) {
    const auto first = static_cast<unsigned char>(secret.front());
    starts[first] = true;
    // A byte past ASCII read as a Latin-1 character: C2 or C3 in UTF-8.
    if (first >= 0x80) starts[0xc0 | (first >> 6)] = true;
  }
  starts[static_cast<unsigned char>('%')] = true;
  starts[static_cast<unsigned char>('\\')] = true;
  return starts;
}

// Where the escape ("\\uXXXX", "\\X", "%XY") or UTF-8 character that `text`
// ends inside begins; its size when it ends inside none.
std::size_t cut_form_start(std::string_view text) {
  const std::size_t end = text.size();
  for (std::size_t back = 1; back <= StreamRedactor::kMaxCutFormBytes && back <= end; ++back) {
    const std::size_t from = end - back;
    const auto c = static_cast<unsigned char>(text[from]);
    std::size_t length = 0;
    if (c == '%') {
      length = 3;
    } else if (c == '\\') {
      length = from + 1 < end && text[from + 1] == 'u' ? 6 : 2;
    } else if (back <= 3 && c >= 0xc2 && c < 0xf5) {
      length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    } else {
      continue;
    }
    return from + length > end ? from : end;
  }
  return end;
}

struct Scan {
  bool changed = false;
  // Where the held-back tail begins (the text's size when none is).
  std::size_t held_from = 0;
  // A secret may begin in the bytes already sent, and the text ends inside.
  bool begun_in_sent = false;
};

// `text` with every secret (`ordered`, longest first) replaced, appended to
// `out` once the first is found (until then `out` is left alone). Its first
// `sent` bytes went out already: they are not written again, and a secret
// that begins among them and ends after them is replaced from there on.
// With `hold`, the scan stops where a secret may begin that the text ends
// inside, and what follows is not written.
Scan scan(std::string_view text, const std::vector<std::string>& ordered,
          const std::array<bool, 256>& starts, std::string_view marker, bool hold, std::string& out,
          std::size_t sent = 0) {
  Scan result;
  result.held_from = text.size();
  if (ordered.empty()) return result;
  std::size_t copied = sent;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!starts[static_cast<unsigned char>(text[at])]) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    bool may_begin = false;
    for (const auto& secret : ordered) {
      bool partial = false;
      length = secret_form(text, at, secret, partial);
      // A reading the text ends inside may still come out longer.
      may_begin = may_begin || partial;
      if (length != 0) break;
    }
    if (hold && may_begin) {
      result.held_from = std::max(at, sent);
      result.begun_in_sent = at < sent;
      break;
    }
    if (length == 0 || at + length <= sent) {
      ++at;
      continue;
    }
    if (!result.changed) {
      result.changed = true;
      out.reserve(out.size() + text.size());
    }
    if (at > copied) out.append(text.substr(copied, at - copied));
    // A secret that began in what went out is replaced from there on: every
    // byte after that belongs to it, an escape or a character the release
    // cut included (completing those would hand on the secret's own bytes,
    // its last ones at worst).
    out.append(marker);
    at += length;
    copied = at;
  }
  if (result.changed) out.append(text.substr(copied, result.held_from - copied));
  return result;
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  return redact_secrets(text, {std::string(secret)});
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::string_view marker) {
  const std::vector<std::string> ordered = ordered_secrets(secrets);
  if (ordered.empty()) return std::string(text);
  std::string out;
  // Most texts hold no secret: they come back as they are.
  if (!scan(text, ordered, first_bytes(ordered), marker, false, out).changed) {
    return std::string(text);
  }
  return out;
}

StreamRedactor::StreamRedactor(std::vector<std::string> secrets)
    : secrets_(ordered_secrets(secrets)) {
  if (secrets_.empty()) return;
  starts_ = first_bytes(secrets_);
  // A form of a secret has at most six bytes for each of its bytes.
  remembered_ = 6 * secrets_.front().size();
}

std::string StreamRedactor::push(std::string_view piece) {
  if (secrets_.empty()) return std::string(piece);
  std::string joined;
  std::string_view text = piece;
  if (!sent_.empty() || !held_.empty()) {
    joined.reserve(sent_.size() + held_.size() + piece.size());
    joined.append(sent_).append(held_).append(piece);
    text = joined;
  }
  std::string out;
  const Scan result = scan(text, secrets_, starts_, kRedactedMarker, true, out, sent_.size());
  if (!result.changed) out.assign(text.substr(sent_.size(), result.held_from - sent_.size()));
  held_.assign(text.substr(result.held_from));
  // What went out matters while a secret may begin there.
  if (!result.begun_in_sent) sent_.clear();
  return out;
}

std::string StreamRedactor::release() {
  std::string out = take_held(true);
  if (secrets_.empty()) return out;
  sent_ += out;
  if (sent_.size() > remembered_) sent_.erase(0, sent_.size() - remembered_);
  return out;
}

std::string StreamRedactor::finish() {
  std::string out = take_held(false);
  sent_.clear();
  return out;
}

std::string StreamRedactor::take_held(bool keep_cut) {
  if (held_.empty()) return {};
  std::string text = sent_ + held_;
  // An escape or a character cut at the end waits for its rest: written now,
  // its rest would be a secret's bytes or leave the text ill formed.
  std::size_t end = text.size();
  if (keep_cut) {
    // (One that began in what went out before goes on: it went out so.)
    const std::size_t cut = cut_form_start(text);
    if (cut >= sent_.size()) end = cut;
  }
  std::string kept = text.substr(end);
  text.resize(end);
  std::string out;
  if (!scan(text, secrets_, starts_, kRedactedMarker, false, out, sent_.size()).changed) {
    out.assign(text, sent_.size());
  }
  held_ = std::move(kept);
  return out;
}

}  // namespace tarsk::base
