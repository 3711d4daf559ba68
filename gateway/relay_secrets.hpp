#pragma once

// What the gateway keeps out of everything it relays or writes down about a
// provider call: the texts of the provider's credential (its key, and for
// Bedrock each part of the stored credential) and the values of its custom
// headers, each found in its encoded forms too (base/redact.hpp) and
// replaced by "[REDACTED]".
//
// Two rules keep the redaction from breaking answers:
// - A text shorter than kMinSecretBytes is never looked for anywhere: a
//   local server's stand-in key ("x", "EMPTY", "ollama") is a word of
//   answers, headers and error texts, and no service issues credentials
//   that short.
// - In the body of a successful answer (whole or streamed: the model's own
//   text) only texts that look like credentials are looked for
//   (`looks_like_credential`): a stand-in key that is a common word
//   ("lm-studio", "password", "no-key-needed") is what an answer may well
//   say, and replacing it would change the answer; a credential a service
//   issued is neither a word nor likely in a model's text.
// Header values that frame the answer (`frames_the_answer`: its type,
// encoding, length, dates and the like) are never rewritten.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/provider_type.hpp"

namespace tarsk::gateway {

inline constexpr std::size_t kMinSecretBytes = 8;

struct RelaySecrets {
  // The credential's texts and the custom header values, kMinSecretBytes
  // and longer: out of header values, error answers, the gateway's own
  // error texts and the log rows.
  std::vector<std::string> texts;
  // The credential's texts that look like credentials: out of header names
  // and the bodies of successful answers too.
  std::vector<std::string> key_texts;
};

// Whether a text looks like a credential a service issued: at least
// kMinSecretBytes with a known service prefix ("sk-", "sk_", "AIza",
// "AKIA", "ASIA", "xai-", "gsk_", "hf_", "ghp_", "github_pat_", "pplx-",
// "nvapi-", "r8_", "fw_", "csk-", "tvly-"), or at least 12 bytes mixing two
// of lower case letters, upper case letters and digits.
bool looks_like_credential(std::string_view text);

// The secrets of a call for a provider's decrypted key and its list of
// secret texts (`providers::call_secret_texts`).
RelaySecrets relay_secrets(core::ProviderType type, std::string_view key,
                           const std::vector<std::string>& texts);

// Whether a response header frames the answer (Content-Type,
// Content-Encoding, Content-Length, Content-Range, Content-Language,
// Transfer-Encoding, Connection, Keep-Alive, Date, Expires, Last-Modified,
// Age, Vary, Accept-Ranges, Cache-Control; any case): its value is relayed
// as it came.
bool frames_the_answer(std::string_view header_name);

}  // namespace tarsk::gateway
