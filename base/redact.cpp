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

// How many bytes of `text` from `at` spell the byte `b` encoded, or 0
// (`partial` when the text ends inside a form that may).
std::size_t encoded_form(std::string_view text, std::size_t at, unsigned char b, bool& partial) {
  if (at >= text.size()) {
    partial = true;
    return 0;
  }
  if (text[at] == '%') return percent_form(text, at, b, partial);
  if (text[at] == '\\') return json_form(text, at, b, partial);
  return 0;
}

// Where the form of `secret` (from its byte `index` on) that begins at `at`
// ends, or npos (`partial` when the text ends inside one that may). A '%'
// or '\' of the secret may stand for itself or begin an encoded form of
// itself in the text: both readings are tried, within `budget` tries in
// all (a secret full of them cannot make a text cost more).
std::size_t secret_end(std::string_view text, std::size_t at, std::string_view secret,
                       std::size_t index, bool& partial, int& budget) {
  for (; index < secret.size(); ++index) {
    const auto b = static_cast<unsigned char>(secret[index]);
    if (at >= text.size()) {
      partial = true;
      return std::string_view::npos;
    }
    const bool raw = static_cast<unsigned char>(text[at]) == b;
    if (raw && (b == '%' || b == '\\')) {
      if (--budget > 0) {
        const std::size_t encoded = encoded_form(text, at, b, partial);
        if (encoded != 0) {
          const std::size_t end =
              secret_end(text, at + encoded, secret, index + 1, partial, budget);
          if (end != std::string_view::npos) return end;
        }
      }
      at += 1;
      continue;
    }
    if (raw) {
      at += 1;
      continue;
    }
    const std::size_t encoded = encoded_form(text, at, b, partial);
    if (encoded == 0) return std::string_view::npos;
    at += encoded;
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

// Non-empty secrets, longest first, each once.
std::vector<std::string> ordered_secrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> ordered;
  ordered.reserve(secrets.size());
  for (const auto& secret : secrets) {
    if (!secret.empty() && std::find(ordered.begin(), ordered.end(), secret) == ordered.end())
      ordered.push_back(secret);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return ordered;
}

// The bytes a form of a secret can begin with.
std::array<bool, 256> first_bytes(const std::vector<std::string>& ordered) {
  std::array<bool, 256> starts{};
  for (const auto& secret : ordered) starts[static_cast<unsigned char>(secret.front())] = true;
  starts[static_cast<unsigned char>('%')] = true;
  starts[static_cast<unsigned char>('\\')] = true;
  return starts;
}

struct Scan {
  bool changed = false;
  // Where the held-back tail begins (the text's size when none is).
  std::size_t held_from = 0;
};

// `text` with every secret (`ordered`, longest first) replaced, appended to
// `out` once the first is found (until then `out` is left alone). With
// `hold`, the scan stops where a secret may begin that the text ends
// inside, and what follows is not written.
Scan scan(std::string_view text, const std::vector<std::string>& ordered,
          const std::array<bool, 256>& starts, std::string_view marker, bool hold,
          std::string& out) {
  Scan result;
  result.held_from = text.size();
  if (ordered.empty()) return result;
  std::size_t copied = 0;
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
      result.held_from = at;
      break;
    }
    if (length == 0) {
      ++at;
      continue;
    }
    if (!result.changed) {
      result.changed = true;
      out.reserve(out.size() + text.size());
    }
    out.append(text.substr(copied, at - copied));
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
  if (!secrets_.empty()) starts_ = first_bytes(secrets_);
}

std::string StreamRedactor::push(std::string_view piece) {
  if (secrets_.empty()) return std::string(piece);
  std::string joined;
  std::string_view text = piece;
  if (!held_.empty()) {
    joined = std::move(held_);
    joined.append(piece);
    text = joined;
  }
  std::string out;
  const Scan result = scan(text, secrets_, starts_, kRedactedMarker, true, out);
  if (!result.changed) out.assign(text.substr(0, result.held_from));
  held_.assign(text.substr(result.held_from));
  return out;
}

std::string StreamRedactor::finish() {
  std::string tail = std::move(held_);
  held_.clear();
  return redact_secrets(tail, secrets_);
}

}  // namespace tarsk::base
