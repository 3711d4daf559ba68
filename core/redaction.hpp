#pragma once

// The one rule by which an error text that may quote a provider's answer is
// made fit to show: every occurrence of a secret (an API key, or each part of
// an AWS credential), as it is or JSON-escaped or percent-encoded, becomes
// "[REDACTED]" (base/redact.hpp), then the text is
// cut to its first 2000 characters. The model test applies it to the detail
// of its measured call; key validation and the remote model listing apply it
// to the errors they answer.
//
//   auto models = adapter->list_models(ctx);
//   if (!models) return std::unexpected(redacted_core_error(models.error(), {ctx.api_key}));
//
// The secret texts of a stored provider key are `secret_texts_of_key`
// (core/repo/provider/key_secrets.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

// The longest error detail shown after a call to a provider's service, in
// characters (Unicode scalar values).
inline constexpr std::size_t kMaxErrorDetailChars = 2000;

// The shown form of an error detail: every secret redacted
// (`base::redact_secrets`), then cut to its first 2000 characters.
std::string redacted_error_detail(std::string_view text, std::string_view secret);
std::string redacted_error_detail(std::string_view text, const std::vector<std::string>& secrets);

// The same error with its text (after the display prefix) made fit to show by
// `redacted_error_detail`; the kind stays, so the display keeps its single
// prefix ("Provider error: … [REDACTED] …"). A coded error keeps its JSON text
// unless a secret occurs in it, in which case it becomes the Provider error
// of its redacted display text.
CoreError redacted_core_error(const CoreError& error, const std::vector<std::string>& secrets);

}  // namespace tarsk::core
