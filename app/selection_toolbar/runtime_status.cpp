#include "app/selection_toolbar/runtime_status.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace tarsk::app {

namespace {

constexpr std::array<std::string_view, 6> kStateNames = {
    "disabled", "starting", "running", "permission_required", "unavailable", "error"};
constexpr std::array<std::string_view, 4> kPlatformNames = {"macos", "windows", "linux",
                                                            "unsupported"};
constexpr std::array<std::string_view, 4> kPermissionNames = {"not_required", "granted", "denied",
                                                              "unknown"};

}  // namespace

std::string_view as_str(ToolbarRuntimeState value) {
  return kStateNames[static_cast<std::size_t>(value)];
}
std::string_view as_str(ToolbarPlatform value) {
  return kPlatformNames[static_cast<std::size_t>(value)];
}
std::string_view as_str(ToolbarPermission value) {
  return kPermissionNames[static_cast<std::size_t>(value)];
}

base::json::Json serialize_runtime_status(const SelectionToolbarRuntimeStatus& status) {
  base::json::Json out = base::json::Json::object();
  out["state"] = as_str(status.state);
  out["platform"] = as_str(status.platform);
  out["permission"] = as_str(status.permission);
  if (status.last_error) {
    base::json::Json error = base::json::Json::object();
    error["code"] = status.last_error->code;
    error["message"] = status.last_error->message;
    out["last_error"] = std::move(error);
  } else {
    out["last_error"] = nullptr;
  }
  out["global_dismissal_supported"] = status.global_dismissal_supported;
  return out;
}

ToolbarPermission current_toolbar_permission() { return ToolbarPermission::NotRequired; }

SelectionToolbarRuntimeStatus refresh_runtime_status(ToolbarStateCell& cell) {
  auto lock = cell.lock();
  auto& status = cell.state().runtime_status;
  status.permission = current_toolbar_permission();
  return status;
}

void set_runtime_status(ToolbarStateCell& cell, std::optional<ToolbarRuntimeError> last_error,
                        ToolbarPermission permission, ToolbarRuntimeState state) {
  auto lock = cell.lock();
  auto& status = cell.state().runtime_status;
  status.last_error = std::move(last_error);
  status.permission = permission;
  status.state = state;
  status.platform = ToolbarPlatform::Linux;
  status.global_dismissal_supported = true;
}

void report_toolbar_runtime_error(ToolbarStateCell& cell, std::string code, std::string message) {
  auto refreshed = refresh_runtime_status(cell);
  set_runtime_status(cell, ToolbarRuntimeError{std::move(code), std::move(message)},
                     refreshed.permission, ToolbarRuntimeState::Error);
}

}  // namespace tarsk::app
