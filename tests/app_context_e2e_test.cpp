// The generated context through the running program: which window may call
// which plugin command (the window named by X-Tarsk-Window), and the
// interface page served under its content security policy, as a browser
// enforces it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "platform/asset_pack.hpp"
#include "platform/bridge.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

class AppContextE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // The command's status and body as the window `window` calls it.
  std::pair<int, std::string> call_from(const std::string& window, const std::string& command) {
    platform::LoopbackHttpClient client(info_.port, 30s);
    platform::HttpCall call;
    call.method = "POST";
    call.target = "/ipc/" + command;
    call.headers = {{"Authorization", "Bearer " + info_.token},
                    {"Content-Type", "application/json"}};
    if (!window.empty()) call.headers.emplace_back("X-Tarsk-Window", window);
    call.body = "{}";
    auto reply = client.send(call);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  }
};

std::string text(std::string_view s) { return Json(s).dump(); }

TEST_F(AppContextE2eTest, EachWindowCallsItsGrantedPluginCommands) {
  const std::string acl = " not allowed by ACL";
  const struct {
    std::string window;  // empty: no header, which stands for "main"
    std::string command;
    int status;
    std::string body;
  } cases[] = {
      // The overlay may close but not hide; the toolbar may drag but not close.
      {"capture-overlay", "plugin:window|close", 404, text("Command close not found")},
      {"capture-overlay", "plugin:window|hide", 400, text("Command plugin:window|hide" + acl)},
      {"selection-toolbar", "plugin:window|start_dragging", 404,
       text("Command start_dragging not found")},
      {"selection-toolbar", "plugin:window|close", 400, text("Command plugin:window|close" + acl)},
      // Granted to main, served by no plugin; refused for the toolbar first.
      {"", "plugin:mcp-bridge|execute_js", 400, text("plugin mcp-bridge not found")},
      {"selection-toolbar", "plugin:mcp-bridge|execute_js", 400,
       text("Command plugin:mcp-bridge|execute_js" + acl)},
      // A scope identifier in the command position passes the check.
      {"main", "plugin:fs|scope-app-index", 404, text("Command scope-app-index not found")},
      {"capture-overlay", "plugin:fs|read_file", 400, text("Command plugin:fs|read_file" + acl)},
      {"main", "plugin:fs|remove", 400, text("Command plugin:fs|remove" + acl)},
      {"main", "plugin:window|minimize", 400, text("Command plugin:window|minimize" + acl)},
      {"conversation-popout", "plugin:window|show", 400, text("Command plugin:window|show" + acl)},
      {"conversation-popout:c1", "plugin:autostart|is_enabled", 200, "false"},
      {"conversation-popout:", "plugin:opener|open_path", 400,
       text("Command plugin:opener|open_path" + acl)},
      {"capture-overlay", "plugin:autostart|is_enabled", 400,
       text("Command plugin:autostart|is_enabled" + acl)},
      {"main", "plugin:nothing|at_all", 400, text("Command plugin:nothing|at_all" + acl)},
  };
  for (const auto& c : cases) {
    auto [status, body] = call_from(c.window, c.command);
    EXPECT_EQ(status, c.status) << c.window << " " << c.command;
    EXPECT_EQ(body, c.body) << c.window << " " << c.command;
  }

  // The program's own commands are never checked, whatever the window.
  for (const char* window :
       {"main", "capture-overlay", "selection-toolbar", "conversation-popout:c1", "someone-else"}) {
    auto [status, body] = call_from(window, "get_settings");
    EXPECT_EQ(status, 200) << window;
    auto [unknown, unknown_body] = call_from(window, "no_such_command");
    EXPECT_EQ(unknown, 404) << window;
    EXPECT_EQ(unknown_body, text("Command no_such_command not found"));
  }
}

// Loads the page in headless Chromium and returns the DOM after its scripts
// ran.
std::string browser_dom(std::uint16_t port, const std::string& path) {
  testing::TempDir profile;
  auto result = testing::run_command(
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-dev-shm-usage --user-data-dir=" +
      testing::shell_quote(profile.path().string()) + " --virtual-time-budget=5000 --dump-dom " +
      testing::shell_quote("http://127.0.0.1:" + std::to_string(port) + path) + " 2>/dev/null");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

TEST_F(AppContextE2eTest, TheBrowserRunsThePageUnderItsPolicy) {
  platform::LoopbackHttpClient client(info_.port, 30s);
  platform::HttpCall get;
  get.target = "/conversations/42";
  auto page = client.send(get);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  const std::string policy = page->header("Content-Security-Policy").value_or("");
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval' "
                         "'sha256-"))
      << policy;
  EXPECT_THAT(policy, HasSubstr("worker-src 'self' blob:"));

  // The page's inline script and its script file both run.
  const std::string dom = browser_dom(info_.port, "/conversations/42");
  EXPECT_THAT(dom, HasSubstr("data-page=\"ready\""));
  EXPECT_THAT(dom, HasSubstr("data-script=\"ready\""));
}

// A listed script that injects an inline script of its own: the browser
// runs what the policy lists and blocks the injected script; without the
// policy the same page runs it.
TEST(PagePolicyE2eTest, AnInjectedInlineScriptIsBlocked) {
  auto packed = platform::pack_assets({
      {"/index.html",
       "<!doctype html><html><head><script src=\"/assets/inject.js\"></script></head>"
       "<body><script>document.body.dataset.listed = 'ran';</script></body></html>"},
      {"/assets/inject.js",
       "document.documentElement.dataset.file = 'ran';\n"
       "const s = document.createElement('script');\n"
       "s.textContent = \"document.documentElement.dataset.injected = 'ran';\";\n"
       "document.head.appendChild(s);\n"},
  });
  const platform::EmbeddedAssetTable table = platform::EmbeddedAssetTable::from_packed(packed);
  for (const bool with_policy : {true, false}) {
    platform::BridgeOptions options;
    options.assets = table;
    if (with_policy) options.content_security_policy = "default-src 'self'; script-src 'self'";
    auto bridge = platform::Bridge::start(std::move(options), [](platform::Invocation) {});
    ASSERT_TRUE(bridge) << bridge.error();
    const std::string dom = browser_dom((*bridge)->port(), "/");
    EXPECT_THAT(dom, HasSubstr("data-listed=\"ran\"")) << dom;
    EXPECT_THAT(dom, HasSubstr("data-file=\"ran\"")) << dom;
    if (with_policy) {
      EXPECT_THAT(dom, Not(HasSubstr("data-injected"))) << dom;
    } else {
      EXPECT_THAT(dom, HasSubstr("data-injected=\"ran\"")) << dom;
    }
  }
}

}  // namespace
}  // namespace tarsk
