#pragma once

// The column layout of multi-model answers, kept in rows of `settings`: one
// width mode per view (main window, pop-out windows) and one remembered
// pixel width per provider and model, shared by both views.
//
//   "multi_model_side_by_side_width_mode"          "fit" or "scroll"
//   "multi_model_popout_side_by_side_width_mode"   "fit" or "scroll"
//   "multi_model_column_width:{provider}:{model}"  320 to 10000
//
// Values are bare words and decimal integers, not JSON. The part of a width
// key after the prefix is the column key "{provider}:{model}" (the provider
// id has no ':', the model id may).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::core {

inline constexpr std::string_view kMainWidthModeKey = "multi_model_side_by_side_width_mode";
inline constexpr std::string_view kPopoutWidthModeKey =
    "multi_model_popout_side_by_side_width_mode";

struct MultiModelColumnLayout {
  SideBySideWidthMode main_width_mode = SideBySideWidthMode::scroll;
  SideBySideWidthMode popout_width_mode = SideBySideWidthMode::scroll;
  std::map<std::string, std::int32_t> column_widths;  // column key -> pixels, by key

  bool operator==(const MultiModelColumnLayout&) const = default;
};

// {"mainWidthMode": …, "popoutWidthMode": …, "columnWidths": {key: width, …}}
// with the widths in key order.
nlohmann::ordered_json multi_model_column_layout_to_json(const MultiModelColumnLayout& layout);

// "fit" or "scroll" exactly; anything else is Validation
// "invalid multi-model width mode: {text}".
Result<SideBySideWidthMode> parse_side_by_side_width_mode(std::string_view text);

// Reads the whole layout: both modes default to scroll, the map to empty.
// Width rows whose key does not begin byte for byte with the prefix, or whose
// column key has no ':', are skipped. One bad stored value fails the load:
// the mode's parse error, Validation "invalid column width: {value}" for a
// value that is not a 32-bit decimal integer, Validation
// "column width must be 320..=10000" for one out of range.
Result<MultiModelColumnLayout> load_multi_model_column_layout(base::sqlite::Connection& conn);

// For a connection inside the caller's transaction. With a width: the view's
// mode row becomes "scroll", then the width row holds the width. Without:
// the width row is deleted (none is fine) and no mode changes. `mode_key` is
// kMainWidthModeKey or kPopoutWidthModeKey. A width outside 320..10000 is
// refused with the load's range message, so that a save can never make the
// layout unreadable.
Result<void> save_multi_model_column_width(base::sqlite::Connection& conn,
                                           std::string_view width_key,
                                           std::optional<std::int32_t> width,
                                           std::string_view mode_key);

}  // namespace tarsk::core
