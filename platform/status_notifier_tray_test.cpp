// The session-bus tray against a private dbus-daemon, with a
// StatusNotifierWatcher scripted in python3-dbus and the item read back by
// gdbus: registration (none without a watcher, again when a watcher comes
// back), the item's properties, the dbusmenu layout and its updates, and the
// clicks that reach the handlers.

#include "platform/status_notifier_tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/command.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns once the script has printed "ready", because creating an icon fails while no watcher is
// on the bus. The check is an EXPECT since gtest's ASSERT macros need a function returning void.
// After a failed start the caller still gets the process and runs on.
std::unique_ptr<tarsk::testing::LineProcess> start_watcher() {
  auto watcher = std::make_unique<tarsk::testing::LineProcess>(std::vector<std::string>{
      "/usr/bin/python3", tarsk::testing::source_dir() + "/tests/desktop/sni_watcher.py"});
  EXPECT_TRUE(watcher->wait_for("ready")) << "the watcher did not start";
  return watcher;
}

std::string gdbus(const std::string& name, const std::string& path, const std::string& method,
                  const std::string& args = "") {
  return tarsk::testing::gdbus_call(name, path, method, args);
}

// The argument string holds the two parameters of the standard Get call, interface then property
// name. The reply is a variant inside a one-element tuple, printed with a newline, so Id reads
// back as "(<'tarsk-tray'>,)\n" and the tests compare that whole text.
std::string property(const std::string& name, const std::string& prop) {
  return gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
               "org.kde.StatusNotifierItem " + prop);
}

// One item for each case the menu export treats differently: a label with an underscore and a
// picture, a separator, a checked item and a disabled one. Several expectations in the tests are
// written against these exact values.
TrayIconConfig sample_icon() {
  TrayIconConfig config;
  config.id = "tarsk-tray";
  config.tooltip = "Tarsk";
  // Two pixels: opaque red, half-transparent blue.
  config.picture = {{255, 0, 0, 255, 0, 0, 255, 128}, 2, 1};
  TrayMenuItem show;
  show.id = "show";
  show.text = "Show_it";
  show.icon = RgbaImage{{10, 20, 30, 255}, 1, 1};
  TrayMenuItem toolbar;
  toolbar.id = "toggle_selection_toolbar";
  toolbar.text = "Selection Toolbar";
  toolbar.kind = TrayMenuItemKind::Check;
  toolbar.checked = true;
  TrayMenuItem header;
  header.id = "recent_header";
  header.text = "Recent";
  header.enabled = false;
  // The order fixes the dbusmenu ids: show is 1, the separator 2, toolbar 3 and header 4. The
  // separator takes a number too, so moving or inserting an entry changes the ids the tests send
  // and expect.
  config.menu = {show, TrayMenuItem::separator(), toolbar, header};
  return config;
}

// What the handlers received, waited for from the test's thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> clicks;

  // The predicate runs with the mutex held, so it may read both vectors but must not lock again.
  // It is checked before the first sleep, so events that arrived earlier count. Returns false if
  // it still does not hold after ten seconds.
  template <typename P>
  bool wait(P done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
};

class StatusNotifierTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and gtest then skips the test body, so the tests can use
    // the host without checking it for null.
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    std::string error;
    // The host finds the bus through DBUS_SESSION_BUS_ADDRESS, so the private bus has to be up
    // first. With no main loop given, events are not posted to one, which is why the tests need no
    // loop but the handlers lock.
    host_ = StatusNotifierTrayHost::connect(nullptr, &error);
    ASSERT_TRUE(host_) << error;
    host_->set_menu_handler([this](std::string_view id) {
      std::lock_guard lock(received_.mutex);
      // The view is copied into a string, as the test reads it after the handler has returned.
      received_.menu.emplace_back(id);
      received_.changed.notify_all();
    });
    host_->set_icon_event_handler([this](const TrayIconEvent& event) {
      std::lock_guard lock(received_.mutex);
      received_.clicks.push_back(event);
      received_.changed.notify_all();
    });
  }

  // Declared before the host, so the bus is destroyed after it.
  tarsk::testing::PrivateSessionBus bus_;
  std::unique_ptr<StatusNotifierTrayHost> host_;
  Received received_;
};

// No watcher is started here. The second check makes sure that a refused creation leaves no icon
// behind.
TEST_F(StatusNotifierTrayTest, WithoutAWatcherThereIsNoTray) {
  EXPECT_EQ(host_->create_icon(sample_icon()).error(), "system tray is unavailable");
  EXPECT_FALSE(host_->has_icon("tarsk-tray"));
}

TEST_F(StatusNotifierTrayTest, TheItemRegistersAndShowsItsPropertiesAndMenu) {
  auto watcher = start_watcher();
  ASSERT_TRUE(host_->create_icon(sample_icon()));
  const std::string name = host_->item_name();
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  auto registered = watcher->wait_for("registered ");
  ASSERT_TRUE(registered);
  EXPECT_THAT(*registered, HasSubstr(name));
  EXPECT_TRUE(host_->has_icon("tarsk-tray"));
  EXPECT_EQ(host_->create_icon(sample_icon()).error(),
            "a tray icon with id `tarsk-tray` already exists");

  EXPECT_EQ(property(name, "Id"), "(<'tarsk-tray'>,)\n");
  EXPECT_EQ(property(name, "Category"), "(<'ApplicationStatus'>,)\n");
  EXPECT_EQ(property(name, "Status"), "(<'Active'>,)\n");
  EXPECT_EQ(property(name, "ItemIsMenu"), "(<false>,)\n");
  EXPECT_EQ(property(name, "Menu"), "(<objectpath '/MenuBar'>,)\n");
  // The fields are icon name, icon pixmaps, title and text; only the title is filled, from the
  // tooltip.
  EXPECT_EQ(property(name, "ToolTip"), "(<('', @a(iiay) [], 'Tarsk', '')>,)\n");
  // ARGB in network order: alpha first.
  EXPECT_EQ(property(name, "IconPixmap"),
            "(<[(2, 1, [byte 0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]>,)\n");

  // The arguments ask for the root 0, unlimited depth and all properties. The menu given at
  // creation has revision 1. Enabled items carry no "enabled" entry, so just the disabled one
  // shows it.
  const std::string layout = gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 []");
  EXPECT_THAT(layout, HasSubstr("(uint32 1, (0, {'children-display': <'submenu'>}, ["));
  EXPECT_THAT(layout, HasSubstr("<(1, {'label': <'Show__it'>, 'icon-data': <[byte 0x89, 0x50"));
  EXPECT_THAT(layout, HasSubstr("<(2, {'type': <'separator'>}, @av [])>"));
  EXPECT_THAT(layout, HasSubstr("<(3, {'label': <'Selection Toolbar'>, 'toggle-type': "
                                "<'checkmark'>, 'toggle-state': <1>}, @av [])>"));
  EXPECT_THAT(layout, HasSubstr("<(4, {'label': <'Recent'>, 'enabled': <false>}, @av [])>"));
  EXPECT_EQ(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetProperty", "3 toggle-state"),
            "(<1>,)\n");
  // An empty list of names asks for all properties of the item.
  EXPECT_EQ(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetGroupProperties", "[2] []"),
            "([(2, {'type': <'separator'>})],)\n");

  // A new menu: a new revision, announced.
  std::vector<TrayMenuItem> menu = {sample_icon().menu[0]};
  ASSERT_TRUE(host_->set_menu("tarsk-tray", menu));
  // The signal carries the revision and the parent whose layout changed: replacing the menu moves
  // 1 to 2, and 0 is the root.
  EXPECT_TRUE(watcher->wait_for("layout 2 0"));
  EXPECT_THAT(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 []"),
              HasSubstr("(uint32 2, "));
  ASSERT_TRUE(host_->set_picture("tarsk-tray", RgbaImage{{1, 2, 3, 4}, 1, 1}));
  EXPECT_TRUE(watcher->wait_for("new-icon"));
  // The bytes 1, 2, 3, 4 come back as 4, 1, 2, 3: alpha moves to the front and the colours are not
  // multiplied by it.
  EXPECT_EQ(property(name, "IconPixmap"), "(<[(1, 1, [byte 0x04, 0x01, 0x02, 0x03])]>,)\n");
}

TEST_F(StatusNotifierTrayTest, ClicksReachTheHandlers) {
  auto watcher = start_watcher();
  ASSERT_TRUE(host_->create_icon(sample_icon()));
  const std::string name = host_->item_name();
  EXPECT_EQ(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "1 clicked '<0>' 0"), "()\n");
  // A separator, a disabled item and an unknown id do nothing.
  gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "2 clicked '<0>' 0");
  gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "4 clicked '<0>' 0");
  gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "9 clicked '<0>' 0");
  // The reply lists the ids that were not found: 7 is reported, while the click on 3 in the same
  // group is still delivered.
  EXPECT_EQ(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.EventGroup",
                  "\"[(3, 'clicked', <0>, 0), (7, 'clicked', <0>, 0)]\""),
            "([7],)\n");
  gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "10 20");
  ASSERT_TRUE(
      received_.wait([&] { return received_.menu.size() >= 2 && !received_.clicks.empty(); }));
  std::lock_guard lock(received_.mutex);
  // The ignored clicks were sent before the group, so had one got through, it would appear in this
  // exact list.
  EXPECT_EQ(received_.menu, (std::vector<std::string>{"show", "toggle_selection_toolbar"}));
  ASSERT_EQ(received_.clicks.size(), 1u);
  // One Activate gives a single event with the button up, with no separate press before it.
  EXPECT_EQ(received_.clicks[0].kind, TrayEventKind::Click);
  EXPECT_EQ(received_.clicks[0].button, MouseButton::Left);
  EXPECT_EQ(received_.clicks[0].button_state, MouseButtonState::Up);
  EXPECT_EQ(received_.clicks[0].icon_id, "tarsk-tray");
  EXPECT_EQ(received_.clicks[0].position, (PhysicalPosition{10, 20}));
}

TEST_F(StatusNotifierTrayTest, AWatcherThatComesBackSeesTheIconAgain) {
  auto watcher = start_watcher();
  ASSERT_TRUE(host_->create_icon(sample_icon()));
  ASSERT_TRUE(watcher->wait_for("registered "));
  watcher->stop();
  // The icon stays while no watcher is there.
  EXPECT_TRUE(host_->has_icon("tarsk-tray"));
  auto again = start_watcher();
  // No second create_icon call is made; the host registers the existing icon by itself when the
  // new watcher appears.
  auto registered = again->wait_for("registered ");
  ASSERT_TRUE(registered);
  EXPECT_THAT(*registered, HasSubstr(host_->item_name()));

  ASSERT_TRUE(host_->remove_icon("tarsk-tray"));
  EXPECT_FALSE(host_->has_icon("tarsk-tray"));
  // Removing the icon also gives up its bus name, while item_name() can still be asked for it.
  EXPECT_EQ(gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", host_->item_name()),
            "(false,)\n");
  EXPECT_EQ(host_->remove_icon("tarsk-tray").error(), "no tray icon `tarsk-tray`");
}

}  // namespace
}  // namespace tarsk::platform
