/*
 * Makes error text fit to show by redacting first and shortening second. The text overloads differ
 * only in whether they take one secret or a list, and the error overload reuses the list form,
 * then rebuilds an error of the same kind around the result.
 */
#include "core/redaction.hpp"

#include <utility>

#include "base/redact.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

std::string cut(std::string_view text) {
  // Counts code points, not bytes, so the cut cannot split a multi-byte UTF-8 character.
  return std::string(base::unicode::first_code_points(text, kMaxErrorDetailChars));
}

}  // namespace

std::string redacted_error_detail(std::string_view text, std::string_view secret) {
  return cut(base::redact_secret(text, secret));
}

std::string redacted_error_detail(std::string_view text, const std::vector<std::string>& secrets) {
  // Redaction must come before the cut: a secret straddling character 2000 would otherwise lose
  // its tail, no longer match, and leave its first part visible.
  return cut(base::redact_secrets(text, secrets));
}

CoreError redacted_core_error(const CoreError& error, const std::vector<std::string>& secrets) {
  using Kind = CoreError::Kind;
  std::string message = redacted_error_detail(error.message(), secrets);
  switch (error.kind()) {
    case Kind::Database:
      return CoreError::database(std::move(message));
    case Kind::Provider:
      return CoreError::provider(std::move(message));
    case Kind::Gateway:
      return CoreError::gateway(std::move(message));
    case Kind::Crypto:
      return CoreError::crypto(std::move(message));
    case Kind::NotFound:
      return CoreError::not_found(std::move(message));
    case Kind::Validation:
      return CoreError::validation(std::move(message));
    case Kind::Io:
      return CoreError::io(std::move(message));
    case Kind::Coded:
      break;
  }
  // An untouched coded error is returned whole, without the length cut, because shortening would
  // break its JSON.
  if (base::redact_secrets(error.message(), secrets) == error.message()) return error;
  return CoreError::provider(redacted_error_detail(error.display(), secrets));
}

}  // namespace tarsk::core
