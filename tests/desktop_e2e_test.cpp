// The desktop integration through the running program: its tray on a
// private session bus with a scripted StatusNotifierWatcher (the icon at
// start-up, the menu's toolbar switch stored and shown, a custom picture
// from the bridge on the item), and a conversation pop-out answered by its
// own window's ready report (X-Tarsk-Window).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "base/base64.hpp"
#include "base/image/png_writer.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

class DesktopE2eTest : public testing::ProgramTest {
 protected:
  // The command's status and body as the window `window` calls it.
  std::pair<int, std::string> call_from(const std::string& window, const std::string& command,
                                        const Json& args) {
    platform::LoopbackHttpClient client(info_.port, 30s);
    platform::HttpCall call;
    call.method = "POST";
    call.target = "/ipc/" + command;
    call.headers = {{"Authorization", "Bearer " + info_.token},
                    {"Content-Type", "application/json"},
                    {"X-Tarsk-Window", window}};
    call.body = args.dump();
    auto reply = client.send(call);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  }
};

TEST_F(DesktopE2eTest, TheTrayLivesOnTheSessionBus) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  testing::LineProcess watcher(
      {"/usr/bin/python3", testing::source_dir() + "/tests/desktop/sni_watcher.py"});
  ASSERT_TRUE(watcher.wait_for("ready"));
  ASSERT_NO_FATAL_FAILURE(start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
  auto registered = watcher.wait_for("registered ", 30s);
  ASSERT_TRUE(registered) << "the program's tray icon did not register";
  // "registered org.kde.StatusNotifierItem-{pid}-1 :1.N"
  const std::string name = registered->substr(11, registered->find(' ', 11) - 11);
  EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-")) << name;
  EXPECT_EQ(testing::gdbus_call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                                "org.kde.StatusNotifierItem Id"),
            "(<'tarsk-tray'>,)\n");
  EXPECT_THAT(
      testing::gdbus_call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierItem IconPixmap"),
      HasSubstr("(64, 64, [byte "));
  // The default language's labels; no conversations yet.
  const auto layout = [&] {
    return testing::gdbus_call(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 []");
  };
  EXPECT_THAT(layout(), HasSubstr("'label': <'显示主窗口'>"));
  EXPECT_THAT(layout(), HasSubstr("<(3, {'label': <'划词工具栏'>, 'toggle-type': <'checkmark'>"));

  // The toolbar switch of the menu: stored, and the check mark follows.
  const bool before = ok("get_settings")["selection_toolbar"]["enabled"].get<bool>();
  EXPECT_EQ(
      testing::gdbus_call(name, "/MenuBar", "com.canonical.dbusmenu.Event", "3 clicked '<0>' 0"),
      "()\n");
  bool switched = false;
  for (int i = 0; i < 300 && !switched; ++i) {
    switched = ok("get_settings")["selection_toolbar"]["enabled"].get<bool>() != before;
    if (!switched) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(switched);
  ASSERT_TRUE(watcher.wait_for("layout ", 30s));
  EXPECT_THAT(layout(), HasSubstr(std::string("'toggle-state': <") + (before ? "0" : "1") + ">"));

  // A custom picture from the settings page reaches the item.
  std::vector<std::uint8_t> pixels(128 * 64 * 4, 200);
  auto png = base::image::encode_png(pixels, 128, 64, 4);
  const Json status = ok("set_custom_tray_icon",
                         {{"data", base::base64_encode(std::span<const std::uint8_t>(*png))},
                          {"mimeType", "image/png"}});
  EXPECT_EQ(status["applied"], true) << status;
  EXPECT_TRUE(watcher.wait_for("new-icon", 30s));
  EXPECT_THAT(
      testing::gdbus_call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierItem IconPixmap"),
      HasSubstr("(64, 32, [byte 0xc8, 0xc8"));
}

TEST_F(DesktopE2eTest, APopoutAnswersWhenItsOwnWindowReportsReady) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto opening = std::async(std::launch::async, [&] {
    return call_from("main", "open_conversation_popout", {{"conversationId", "c-42"}});
  });
  // The page in the new window reports, naming its window.
  std::pair<int, std::string> ready{0, ""};
  for (int i = 0; i < 200 && opening.wait_for(0s) != std::future_status::ready; ++i) {
    ready = call_from("conversation-popout:c-42", "report_conversation_popout_ready",
                      {{"conversationId", "c-42"}});
    if (opening.wait_for(50ms) == std::future_status::ready) break;
  }
  EXPECT_EQ(ready, (std::pair<int, std::string>{200, "null"}));
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(opening.get(), (std::pair<int, std::string>{200, "null"}));
  // Opening it again brings the same window forward at once.
  EXPECT_EQ(call_from("main", "open_conversation_popout", {{"conversationId", "c-42"}}),
            (std::pair<int, std::string>{200, "null"}));
  EXPECT_EQ(call_from("main", "open_conversation_popout", {{"conversationId", "bad id"}}),
            (std::pair<int, std::string>{400, "\"invalid conversation id\""}));
}

}  // namespace
}  // namespace tarsk
