#pragma once

// Taking secrets out of a text before it is shown or logged: every
// occurrence of a secret becomes "[REDACTED]". An empty secret is never
// matched. The chat turn, the agent, the gateway and the provider commands
// all redact through here, so the marker and the order of replacement are
// the same everywhere.
//
//   std::string shown = base::redact_secrets(error_text, {api_key});
//
// A secret is found in the forms a service may write it in as well, each
// of its bytes in any of them and mixed as they come: as itself,
// percent-encoded ("%2D" or "%2d" for "-"), for ASCII bytes JSON-escaped
// ("\u002d", "\u002D", and "\/", "\"", "\\", "\b", "\f", "\n", "\r", "\t"
// for the bytes these stand for), and for a character past ASCII as its
// JSON escape ("\u00e9" for "é", a surrogate pair past U+FFFF) or as its
// UTF-8 bytes each read as a Latin-1 character ("Ã©", "\u00c3\u00a9",
// "%C3%83%C2%A9"), as a text decoded with the wrong charset has it. A
// service that quotes the key in a JSON string or a URL hands it to a
// client that decodes it back to the key. A secret of six bytes or more is
// also found base64-encoded (standard or URL-safe, wherever it stands in
// the encoded bytes: the characters its bytes alone decide), as a service
// echoes a credential in a cookie, a token or "Basic …". A text holding no
// secret in any form comes back byte for byte.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base {

// The text that stands in for a secret.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
// The same where only token characters may stand (a header name).
inline constexpr std::string_view kRedactedTokenMarker = "REDACTED";

// Every occurrence of `secret` replaced by "[REDACTED]", left to right; an
// empty secret changes nothing.
std::string redact_secret(std::string_view text, std::string_view secret);

// Every occurrence of each non-empty secret replaced by `marker`, left to
// right; where several begin at one place the longest secret is taken (a
// secret that contains another is replaced whole).
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::string_view marker = kRedactedMarker);

// The redaction of a text that comes in pieces (a relayed event stream):
// each piece goes on at once with the secrets in it replaced, except a tail
// that may be the beginning of a secret, which waits for the next piece. So
// a secret cut anywhere between pieces is still replaced, and a piece that
// ends in nothing of the kind is not held up at all. What one redactor holds
// back is at most eight bytes for each byte of its longest secret (six for
// a JSON-escaped byte; its base64 form is a third longer than itself).
//
// A tail that cannot wait for the next piece (a service that stops in the
// middle of its text) goes out with `release`; the redactor remembers what
// went so, and when the next pieces complete a secret it began, the rest of
// that secret is replaced: the client never gets the whole of it. An escape
// or a character the tail ends inside stays held (at most
// kMaxCutFormBytes): its bytes may be a secret's, and what went out stays
// well formed without them.
class StreamRedactor {
 public:
  // "\\uXXX", the longest escape a text can end inside.
  static constexpr std::size_t kMaxCutFormBytes = 5;

  explicit StreamRedactor(std::vector<std::string> secrets);

  // What of the text so far can go on now, with every secret replaced.
  std::string push(std::string_view piece);
  // What was held back, now, the text going on (but an escape or a
  // character it ends inside): what it may begin is looked for in the
  // pieces that follow.
  std::string release();
  // At the end of the text: what was held back (no whole secret, as it
  // ended).
  std::string finish();
  // Bytes held back now.
  std::size_t held() const { return held_.size(); }

 private:
  // The held tail redacted as far as it goes, with what went out before it;
  // with `keep_cut`, an escape or character it ends inside stays held.
  std::string take_held(bool keep_cut);

  std::vector<std::string> secrets_;  // non-empty, longest first
  std::array<bool, 256> starts_{};    // the bytes a form of one can begin with
  std::string held_;
  // The end of what went out with a release while a secret may begin there
  // (at most `remembered_` bytes, the longest form of a secret).
  std::string sent_;
  std::size_t remembered_ = 0;
};

}  // namespace tarsk::base
