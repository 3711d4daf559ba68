/*
 * Turns the toolbar's runtime status into JSON. Enum values become names through tables indexed by
 * their numeric value, and one template writes the object to either kind of writer;
 * serialize_runtime_status runs it on a tree writer and hands out the finished value.
 */
#include "app/selection_toolbar/runtime_status.hpp"

#include <array>

#include "base/json/writer.hpp"

namespace tarsk::app {

namespace {

// The names must stand in the order of the enumerators, because as_str uses the value as index:
// PermissionRequired is 3 and gives "permission_required". An enumerator added in the middle needs
// its name at the same place.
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

template <typename Writer>
void write_runtime_status(const SelectionToolbarRuntimeStatus& status, Writer& out) {
  // The order of these calls is the order of the keys. last_error is written even when there is
  // none, as null, so readers can count on the key.
  out.begin_object();
  out.key("state");
  out.string(as_str(status.state));
  out.key("platform");
  out.string(as_str(status.platform));
  out.key("permission");
  out.string(as_str(status.permission));
  out.key("last_error");
  if (status.last_error) {
    out.begin_object();
    out.key("code");
    out.string(status.last_error->code);
    out.key("message");
    out.string(status.last_error->message);
    out.end_object();
  } else {
    out.null();
  }
  out.key("global_dismissal_supported");
  out.boolean(status.global_dismissal_supported);
  out.end_object();
}

// The template's body is visible only here, so a writer type used elsewhere needs its
// instantiation in this place, or linking fails.
template void write_runtime_status(const SelectionToolbarRuntimeStatus&,
                                   base::json::JsonTextWriter&);
template void write_runtime_status(const SelectionToolbarRuntimeStatus&,
                                   base::json::JsonTreeWriter&);

base::json::Json serialize_runtime_status(const SelectionToolbarRuntimeStatus& status) {
  base::json::JsonTreeWriter out;
  write_runtime_status(status, out);
  return out.take();
}

ToolbarPermission current_toolbar_permission() { return ToolbarPermission::NotRequired; }

}  // namespace tarsk::app
