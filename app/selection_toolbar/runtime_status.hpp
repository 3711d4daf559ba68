#pragma once

// The selection toolbar's runtime status: what the interface shows about
// its health (whether monitoring runs, why not, the last window error). It
// lives in the controller's toolbar state, behind the toolbar state lock;
// every change goes through the three operations of toolbar_state.hpp,
// each of which takes that lock only for its own read or write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tarsk::app {

enum class ToolbarRuntimeState : std::uint8_t {
  Disabled,
  Starting,
  Running,
  PermissionRequired,
  Unavailable,
  Error,
};
enum class ToolbarPlatform : std::uint8_t { Macos, Windows, Linux, Unsupported };
enum class ToolbarPermission : std::uint8_t { NotRequired, Granted, Denied, Unknown };

std::string_view as_str(ToolbarRuntimeState value);
std::string_view as_str(ToolbarPlatform value);
std::string_view as_str(ToolbarPermission value);

struct ToolbarRuntimeError {
  std::string code;
  std::string message;
  bool operator==(const ToolbarRuntimeError&) const = default;
};

// Before the settings are first applied the toolbar counts as disabled.
struct SelectionToolbarRuntimeStatus {
  ToolbarRuntimeState state = ToolbarRuntimeState::Disabled;
  ToolbarPlatform platform = ToolbarPlatform::Linux;
  ToolbarPermission permission = ToolbarPermission::NotRequired;
  std::optional<ToolbarRuntimeError> last_error;
  bool global_dismissal_supported = true;
  bool operator==(const SelectionToolbarRuntimeStatus&) const = default;
};

// {"state", "platform", "permission", "last_error" (null or {"code",
// "message"}), "global_dismissal_supported"}, in this order.
base::json::Json serialize_runtime_status(const SelectionToolbarRuntimeStatus& status);
template <typename Writer>
void write_runtime_status(const SelectionToolbarRuntimeStatus& status, Writer& out);

// The platform's selection-reading permission: X11 asks for none.
ToolbarPermission current_toolbar_permission();

}  // namespace tarsk::app
