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
// percent-encoded ("%2D" or "%2d" for "-"), and for ASCII bytes JSON-escaped
// ("\u002d", "\u002D", and "\/", "\"", "\\", "\b", "\f", "\n", "\r", "\t"
// for the bytes these stand for). A service that quotes the key in a JSON
// string or a URL hands it to a client that decodes it back to the key.
// A text holding no secret in any form comes back byte for byte.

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
// back is at most six bytes for each byte of its longest secret.
class StreamRedactor {
 public:
  explicit StreamRedactor(std::vector<std::string> secrets);

  // What of the text so far can go on now, with every secret replaced.
  std::string push(std::string_view piece);
  // At the end of the text: what was held back (no whole secret, as it
  // ended).
  std::string finish();
  // Bytes held back now.
  std::size_t held() const { return held_.size(); }

 private:
  std::vector<std::string> secrets_;  // non-empty, longest first
  std::array<bool, 256> starts_{};    // the bytes a form of one can begin with
  std::string held_;
};

}  // namespace tarsk::base
