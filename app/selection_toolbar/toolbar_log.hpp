#pragma once

// What the selection toolbar's log lines share: their targets and the
// forms of their values.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app::toolbar_log {

inline constexpr std::string_view kController = "tarsk_lib::selection_toolbar::controller";
inline constexpr std::string_view kWindow = "tarsk_lib::selection_toolbar::window";
inline constexpr std::string_view kPlatform = "tarsk_lib::selection_toolbar::platform::linux";
inline constexpr std::string_view kInstalledApps = "tarsk_lib::selection_toolbar::installed_apps";

// A character count, as the lines' `text_len` and `chars` give it.
inline std::uint64_t text_length(std::string_view text) {
  return static_cast<std::uint64_t>(base::unicode::count_code_points(text));
}

// A coordinate or size, bare, in its shortest form.
inline base::log::LogField number(std::string_view key, double value) {
  return base::log::LogField::word(key, fmt::format("{}", value));
}

}  // namespace tarsk::app::toolbar_log
