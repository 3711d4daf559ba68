#pragma once

// Taking secrets out of a text before it is shown or logged: every
// occurrence of a secret becomes "[REDACTED]". Secrets are matched byte for
// byte; an empty secret is never matched. The chat turn, the agent, the
// gateway and the provider commands all redact through here, so the marker
// and the order of replacement are the same everywhere.
//
//   std::string shown = base::redact_secrets(error_text, {api_key});

#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base {

// The text that stands in for a secret.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Every occurrence of `secret` replaced by "[REDACTED]", left to right; an
// empty secret changes nothing.
std::string redact_secret(std::string_view text, std::string_view secret);

// Every occurrence of each non-empty secret replaced by "[REDACTED]", left to
// right, longer secrets first (a secret that contains another is replaced
// whole).
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace tarsk::base
