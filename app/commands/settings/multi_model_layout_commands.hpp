#pragma once

// The column layout of multi-model answers as the interface reads and
// changes it: `get_multi_model_column_layout`, `set_multi_model_column_width`
// and `set_multi_model_side_by_side_width_mode`. Every change is announced to
// all windows with the event `tarsk:multi-model-column-layout`, carrying the
// layout as reloaded after the change (the same object the command answers):
//   {"mainWidthMode": "scroll", "popoutWidthMode": "fit",
//    "columnWidths": {"p1:m1": 480}}

#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::core {
struct MultiModelColumnLayout;
}  // namespace tarsk::core

namespace tarsk::app {

inline constexpr std::string_view kMultiModelColumnLayoutEvent = "tarsk:multi-model-column-layout";

// Sends the layout to every window. Without an event sink the layout cannot
// go out, which is logged as a warning; the caller goes on either way.
void emit_multi_model_column_layout(const AppHandle& app,
                                    const core::MultiModelColumnLayout& layout);

std::vector<CommandSpec> multi_model_layout_commands();

}  // namespace tarsk::app
