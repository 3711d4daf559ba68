#pragma once

// The tray of a Linux desktop: a StatusNotifierItem on the session bus, with
// its menu as a com.canonical.dbusmenu object (sd-bus).
//
// The item is exported as "org.kde.StatusNotifierItem-{pid}-1" at
// /StatusNotifierItem and registered with org.kde.StatusNotifierWatcher;
// without a watcher creating the icon fails with "system tray is
// unavailable". When a watcher appears later (or comes back after leaving),
// an existing icon registers with it again. Its properties: Category
// "ApplicationStatus", Id the icon's id, Title and the ToolTip title the
// tooltip, Status "Active", IconPixmap the picture as ARGB32 in network byte
// order, ItemIsMenu false, Menu /MenuBar. `Activate` (the primary click) is a
// left-button click event at the given point.
//
// The menu at /MenuBar: item ids 1… in menu order under the root 0, labels
// with "_" doubled (dbusmenu reads one "_" as a mnemonic), "type"
// "separator", check items as "toggle-type" "checkmark" with their
// "toggle-state", item pictures as "icon-data" (PNG), disabled items with
// "enabled" false. `Event` "clicked" reaches the menu handler with the
// item's own id; every replacement of the menu emits `LayoutUpdated` with a
// new revision.
//
// One icon at a time. The bus is served by one thread of this host; calls
// from other threads are handed to it and waited for. Events are posted to
// the main loop when one is given.

#include <memory>
#include <string>

#include "platform/host.hpp"

namespace tarsk::platform {

class MainLoop;

class StatusNotifierTrayHost final : public TrayHost {
 public:
  // Connects to the bus that DBUS_SESSION_BUS_ADDRESS names; null (and
  // `error` set) when the variable is unset or the bus cannot be reached.
  static std::unique_ptr<StatusNotifierTrayHost> connect(MainLoop* loop,
                                                         std::string* error = nullptr);
  ~StatusNotifierTrayHost() override;
  StatusNotifierTrayHost(const StatusNotifierTrayHost&) = delete;
  StatusNotifierTrayHost& operator=(const StatusNotifierTrayHost&) = delete;

  HostResult<void> create_icon(const TrayIconConfig& config) override;
  HostResult<void> remove_icon(std::string_view id) override;
  bool has_icon(std::string_view id) const override;
  HostResult<void> set_tooltip(std::string_view id, std::string_view tooltip) override;
  HostResult<void> set_picture(std::string_view id, const RgbaImage& picture) override;
  HostResult<void> set_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  void set_icon_event_handler(IconEventHandler handler) override;
  void set_menu_handler(MenuHandler handler) override;

  // The bus name the item is exported under.
  std::string item_name() const;

  struct Impl;

 private:
  explicit StatusNotifierTrayHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarsk::platform
