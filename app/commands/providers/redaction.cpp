/*
 * Replaces secrets in error text with a marker and rebuilds errors around the result. The detail
 * functions and the error rebuild all go through redact_secrets or the single-secret replacement,
 * and the length cut comes last. That order matters: cutting first could split a secret at the
 * limit and leave its opening characters unmatched.
 */
#include "app/commands/providers/redaction.hpp"

#include <algorithm>

#include "core/repo/provider/provider_rules.hpp"
#include "providers/openai_compat/shared_records.hpp"

namespace tarsk::app {

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> ordered;
  ordered.reserve(secrets.size());
  for (const auto& secret : secrets) {
    if (!secret.empty()) ordered.push_back(secret);
  }
  // Shorter first would break overlapping secrets: with "AKIA" and "AKIAxyz", the text "AKIAxyz"
  // would become "[REDACTED]xyz". The views point into the caller's strings, so sorting moves no
  // secret text.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view secret : ordered) out = providers::redact_api_key(out, secret);
  return out;
}

std::string redacted_error_detail(std::string_view text, std::string_view secret) {
  return core::truncate_chars(providers::redact_api_key(text, secret), kMaxErrorDetailChars);
}

std::string redacted_error_detail(std::string_view text, const std::vector<std::string>& secrets) {
  return core::truncate_chars(redact_secrets(text, secrets), kMaxErrorDetailChars);
}

core::CoreError redacted_core_error(const core::CoreError& error,
                                    const std::vector<std::string>& secrets) {
  using Kind = core::CoreError::Kind;
  std::string message = redacted_error_detail(error.message(), secrets);
  switch (error.kind()) {
    case Kind::Database:
      return core::CoreError::database(std::move(message));
    case Kind::Provider:
      return core::CoreError::provider(std::move(message));
    case Kind::Gateway:
      return core::CoreError::gateway(std::move(message));
    case Kind::Crypto:
      return core::CoreError::crypto(std::move(message));
    case Kind::NotFound:
      return core::CoreError::not_found(std::move(message));
    case Kind::Validation:
      return core::CoreError::validation(std::move(message));
    case Kind::Io:
      return core::CoreError::io(std::move(message));
    case Kind::Coded:
      break;
  }
  // The comparison uses the uncut text, so a coded error longer than the limit but holding no
  // secret is returned whole, with its JSON still parseable.
  if (redact_secrets(error.message(), secrets) == error.message()) return error;
  return core::CoreError::provider(redacted_error_detail(error.display(), secrets));
}

}  // namespace tarsk::app
