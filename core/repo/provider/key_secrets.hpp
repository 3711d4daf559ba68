#pragma once

// The texts of a decrypted provider key that must never reach an error text
// or a log. Redact them with `redacted_core_error` / `redacted_error_detail`
// (core/redaction.hpp), which find each text in its JSON-escaped and
// percent-encoded forms too (base/redact.hpp), so the list holds each
// secret once, as it is.

#include <string>
#include <string_view>
#include <vector>

#include "core/types/provider_type.hpp"

namespace tarsk::core {

// The secret texts of a decrypted key, longest first (so that replacing them
// in this order never leaves a piece of a longer one behind): for a Bedrock
// provider, each non-empty part of the stored credential (access key id,
// secret access key, session token), or the whole text when it does not read
// as a credential; for any other type, the key itself. Empty texts are never
// listed.
std::vector<std::string> secret_texts_of_key(ProviderType type, std::string_view secret);

}  // namespace tarsk::core
