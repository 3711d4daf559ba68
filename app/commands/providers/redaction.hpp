#pragma once

// The one rule by which an error text that may quote a provider's answer is
// made fit to show: every occurrence of a secret (an API key, or each part of
// an AWS credential) becomes "[REDACTED]", then the text is cut to its first
// 2000 characters. The model test applies it to the detail of its measured
// call; key validation and the remote model listing apply it to the errors
// they answer.
//
//   auto models = adapter->list_models(ctx);
//   if (!models) return std::unexpected(redacted_core_error(models.error(), {ctx.api_key}));
//
// Secrets are matched byte for byte; an empty secret is never matched.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::app {

// The longest error detail shown after a call to a provider's service, in
// characters (Unicode scalar values).
inline constexpr std::size_t kMaxErrorDetailChars = 2000;

// The text that stands in for a secret.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Every occurrence of each non-empty secret replaced by "[REDACTED]", left to
// right, longer secrets first (a secret that contains another is replaced
// whole). Not cut.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// The shown form of an error detail: redacted as above, then cut to its first
// 2000 characters.
std::string redacted_error_detail(std::string_view text, std::string_view secret);
std::string redacted_error_detail(std::string_view text, const std::vector<std::string>& secrets);

// The same error with its text (after the display prefix) made fit to show by
// `redacted_error_detail`; the kind stays, so the display keeps its single
// prefix ("Provider error: … [REDACTED] …"). A coded error keeps its JSON text
// unless a secret occurs in it, in which case it becomes the Provider error
// of its redacted display text.
core::CoreError redacted_core_error(const core::CoreError& error,
                                    const std::vector<std::string>& secrets);

}  // namespace tarsk::app
