#pragma once

// AWS credentials of a Bedrock provider, kept as one provider key: the
// key's encrypted secret is the JSON text of a `StoredBedrockCredential`
//
//   {"version":1,"kind":"aws_sigv4","access_key_id":"…","secret_access_key":"…","session_token":null}
//
// written by `serialize_stored_bedrock_credential` and read back (by the
// credential commands and by the Bedrock adapter) with
// `parse_stored_bedrock_credential`. The region is not part of it; it is the
// provider's `aws_region`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

// The only stored format version and signing scheme.
inline constexpr std::uint8_t kBedrockCredentialVersion = 1;
inline constexpr std::string_view kBedrockCredentialKind = "aws_sigv4";

// A credential with every value trimmed of Unicode white space; the access
// key id and the secret are never empty, a blank session token is none.
struct BedrockCredential {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  bool operator==(const BedrockCredential&) const = default;
};

// Trims the three values and refuses, in this order, an empty access key id
// (Validation "AWS access key ID is required") and an empty secret
// (Validation "AWS secret access key is required"). A session token that is
// empty after trimming becomes none.
Result<BedrockCredential> normalize_bedrock_credential(
    std::string_view access_key_id, std::string_view secret_access_key,
    const std::optional<std::string>& session_token);

// The stored text: one compact object with `version`, `kind`,
// `access_key_id`, `secret_access_key`, `session_token` (null when absent),
// in this order. Validation "Failed to encode AWS credentials" should the
// text not be writable.
Result<std::string> serialize_stored_bedrock_credential(const BedrockCredential& credential);

// Reads a decrypted stored text: an object with `version` (0 to 255),
// `kind`, `access_key_id` and `secret_access_key` required and
// `session_token` optional (string or null), members in any order, unknown
// ones skipped, a repeated one refused; or an array of exactly these five
// values. Any such failure is Validation "Invalid AWS credential data"
// (never quoting the text); a version other than 1 or a kind other than
// "aws_sigv4" is Validation "Unsupported AWS credential data version"; then
// the values are normalised (`normalize_bedrock_credential`).
Result<BedrockCredential> parse_stored_bedrock_credential(std::string_view text);

// What the interface shows of an access key id: the shown form of
// `secret_display_prefix` (crypto.hpp), like an API key's.
std::string bedrock_credential_display_prefix(std::string_view access_key_id);

}  // namespace tarsk::core
