// The real program's bridge from outside: `tarsk invoke` with its outputs and
// exit codes, and the bridge's refusals, against a running instance with a
// temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/text.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;

class BridgeE2eTest : public testing::ProgramTest {
 protected:
  // `tarsk invoke` with the words given (already quoted), its standard output
  // and standard error apart.
  testing::Invoked invoke(const std::string& words) {
    return testing::invoke_program(home_.path(), words, home_.path() / "invoke-stderr.txt");
  }

  platform::HttpReply send(platform::HttpCall request) {
    platform::LoopbackHttpClient client(info_.port, 10s);
    auto reply = client.send(request);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : platform::HttpReply{};
  }
};

TEST_F(BridgeE2eTest, InvokeThroughTheRunningProgram) {
  start();
  struct stat file {};
  ASSERT_EQ(::stat((run_->data_dir() / "bridge.json").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_TRUE(testing::is_lower_hex(info_.token, 64)) << info_.token;

  auto shown = invoke("present_startup_window '{\"forceVisible\": null, \"unknown\": 1}'");
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, ::testing::AnyOf("\"visible\"\n", "\"hidden\"\n", "\"minimized\"\n"));

  static const struct {
    std::string words;
    std::string err;
  } failures[] = {
      {"no_such_command",
       "Command no_such_command not found; `tarsk invoke --list` prints every command\n"},
      {"list_commands",
       "Command list_commands not found; `tarsk invoke --list` prints every command\n"},
      {"help", "Command help not found; `tarsk invoke --list` prints every command\n"},
      // Words that name a command better than their spelling does.
      {"list_models",
       "Command list_models not found; did you mean fetch_remote_models, list_roles or "
       "test_model?\n"},
      {"update_settings",
       "Command update_settings not found; did you mean save_settings or "
       "update_backup_settings?\n"},
      {"Present_startup_window",
       "Command Present_startup_window not found; did you mean present_startup_window?\n"},
      {"'present_startup_window '",
       "Command present_startup_window  not found; did you mean present_startup_window?\n"},
      {"list_conversation",
       "Command list_conversation not found; did you mean list_conversations, "
       "list_archived_conversations or list_conversation_categories?\n"},
      {"open_url", "Command open_url not found; did you mean plugin:opener|open_url?\n"},
      {"present_startup_window '{\"forceVisible\": \"yes\"}'",
       "invalid args `forceVisible` for command `present_startup_window`: invalid type: string "
       "\"yes\", expected a boolean\n"},
      {"report_startup_presented '{}'",
       "invalid args `kind` for command `report_startup_presented`: command "
       "report_startup_presented missing required key kind\n"},
  };
  for (const auto& failure : failures) {
    auto run = invoke(failure.words);
    EXPECT_EQ(run.code, 1) << failure.words;
    EXPECT_EQ(run.out, "") << failure.words;
    EXPECT_EQ(run.err, failure.err) << failure.words;
  }

  // A byte payload reaches the command as bytes.
  platform::HttpCall bytes;
  bytes.method = "POST";
  bytes.target = "/ipc/report_startup_presented";
  bytes.headers = {{"Authorization", "Bearer " + info_.token},
                   {"Content-Type", "application/octet-stream"}};
  bytes.body = "kind=app";
  auto reply = send(bytes);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "\"invalid args `kind` for command `report_startup_presented`: command "
            "report_startup_presented expected a value for key kind but the IPC call used a bytes "
            "payload\"");

  ASSERT_EQ(run_->stop(), 128 + SIGTERM);
  // The program is gone, and so is its bridge.json.
  EXPECT_FALSE(std::filesystem::exists(run_->data_dir() / "bridge.json"));
  auto gone = invoke("present_startup_window");
  EXPECT_EQ(gone.code, 2);
  EXPECT_THAT(gone.err, ::testing::HasSubstr("no running instance"));
}

TEST_F(BridgeE2eTest, RefusesCallersWithoutTokenOrWithForeignHost) {
  start();
  platform::HttpCall request;
  request.method = "POST";
  request.target = "/ipc/present_startup_window";
  request.body = "{}";
  EXPECT_EQ(send(request).status, 401);

  request.headers = {{"Authorization", "Bearer " + info_.token},
                     {"Host", "evil.example:" + std::to_string(info_.port)}};
  EXPECT_EQ(send(request).status, 403);

  auto events = platform::SseClient::open(info_.port, "");
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ((*events)->status(), 401);
  auto open = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ((*open)->status(), 200);
}

using testing::next_named;

TEST_F(BridgeE2eTest, DeepLinkEventsAreReplayedAfterAReconnect) {
  start();
  std::uint64_t first_id = 0;
  {
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ((*events)->status(), 200);
    testing::TarskRun second(home_.path(), {}, {"tarsk://open?n=1"});
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    // A word that is no link is refused, not handed to the running program.
    testing::TarskRun typo(home_.path(), {}, {"list_providers"});
    EXPECT_EQ(typo.wait_exit(), 2) << typo.output();
    EXPECT_THAT(typo.output(), ::testing::HasSubstr("unknown command 'list_providers'"));
    auto one = next_named(**events, "deep-link://new-url");
    ASSERT_TRUE(one) << run_->output();
    EXPECT_EQ(one->data, "[\"tarsk://open?n=1\"]");
    ASSERT_TRUE(one->id);
    first_id = *one->id;
  }  // disconnected

  // The running program handles a launch before answering it, so the event
  // is out before this one ends.
  testing::TarskRun third(home_.path(), {}, {"tarsk://open?n=2"});
  EXPECT_EQ(third.wait_exit(), 0) << third.output();

  auto events = platform::SseClient::open(info_.port, info_.token, first_id);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ((*events)->status(), 200);
  // ": connected N": N is the newest event when the stream opened.
  auto opening = (*events)->next(10s);
  ASSERT_TRUE(opening && *opening);
  ASSERT_THAT((*opening)->comments, ::testing::ElementsAre(::testing::StartsWith("connected ")));
  const std::uint64_t newest = std::stoull((*opening)->comments[0].substr(10));
  auto two = next_named(**events, "deep-link://new-url");
  ASSERT_TRUE(two) << run_->output();
  EXPECT_EQ(two->data, "[\"tarsk://open?n=2\"]");
  ASSERT_TRUE(two->id);
  EXPECT_GT(*two->id, first_id);
  EXPECT_LE(*two->id, newest);  // replayed, not sent live
}

// A settings save on a fresh home sends the selection toolbar's window its
// state: an event of that window alone. Each window's answer names only an
// event its own stream delivers, so a client that waits for the named id,
// as a listener of its window from the start, gets it; and `tarsk invoke`,
// which waits for it before it ends when a call carries a channel, ends.
TEST_F(BridgeE2eTest, ASettingsSaveNamesAnEventTheWindowsStreamDelivers) {
  start();
  auto settings = call("get_settings", nlohmann::ordered_json::object());
  ASSERT_EQ(settings.status, 200) << settings.body;
  const std::string body = R"({"settings":)" + settings.body + "}";
  for (std::string window : {"main", "selection-toolbar"}) {
    SCOPED_TRACE(window);
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/save_settings";
    request.headers = {{"Authorization", "Bearer " + info_.token},
                       {"Content-Type", "application/json"},
                       {"X-Tarsk-Window", window}};
    request.body = body;
    auto saved = send(request);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::uint64_t named = std::stoull(saved.header("X-Tarsk-Event-Id").value_or("x"));
    if (window == "selection-toolbar") {
      EXPECT_GT(named, 0u);
    }
    auto events =
        platform::SseClient::open(info_.port, info_.token, 0, {{"X-Tarsk-Window", window}});
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ((*events)->status(), 200);
    std::uint64_t seen = 0;
    while (seen < named) {
      auto frame = (*events)->next_event(10s);
      ASSERT_TRUE(frame && *frame) << "event " << named << " never came; the last was " << seen;
      seen = (*frame)->id.value_or(0);
    }
    EXPECT_EQ(seen, named);
  }

  const std::string with_channel =
      R"({"settings":)" + settings.body + R"(,"onEvent":"channel:settings-save"})";
  auto invoked = testing::run_command(
      "( HOME=" + testing::shell_quote(home_.path().string()) + " timeout 60 " +
      testing::shell_quote(testing::tarsk_program()) + " invoke save_settings " +
      testing::shell_quote(with_channel) + " 2>/dev/null )");
  EXPECT_EQ(invoked.exit_code, 0) << "124: it waited for an event that never came";
  EXPECT_EQ(invoked.output, "{\"saved\":true,\"warnings\":[]}\n");
}

// The shell's plugin commands in the real program: the opener hands URLs to
// a fake `xdg-open` first on the program's PATH, the autostart entry lands
// in the XDG configuration folder.
TEST_F(BridgeE2eTest, PluginCommandsOfTheShell) {
  testing::TempDir bin;
  const auto opener = bin.path() / "xdg-open";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/args\"\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const auto config = home_.path() / "config";
  start({{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
         {"XDG_CONFIG_HOME", config.string()}});

  auto opened = invoke("'plugin:opener|open_url' '{\"url\": \"https://example.com/?q=1\"}'");
  EXPECT_EQ(opened.code, 0) << opened.err;
  EXPECT_EQ(opened.out, "null\n");
  std::ifstream recorded(bin.path() / "args");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(recorded), {}),
            "https://example.com/?q=1\n");

  auto refused = invoke("'plugin:opener|open_url' '{\"url\": \"file:///etc/passwd\"}'");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "only http, https and mailto URLs can be opened\n");
  auto ungranted = invoke("'plugin:opener|open_path' '{\"path\": \"/\"}'");
  EXPECT_EQ(ungranted.err, "Command plugin:opener|open_path not allowed by ACL\n");

  const auto entry = config / "autostart" / "tarsk.desktop";
  EXPECT_EQ(invoke("'plugin:autostart|is_enabled'").out, "false\n");
  EXPECT_EQ(invoke("'plugin:autostart|enable'").out, "null\n");
  EXPECT_EQ(invoke("'plugin:autostart|is_enabled'").out, "true\n");
  std::ifstream desktop(entry);
  std::string text(std::istreambuf_iterator<char>(desktop), {});
  const auto program = std::filesystem::canonical(tarsk::testing::tarsk_program()).string();
  EXPECT_THAT(text, ::testing::HasSubstr("\nExec=\"" + program + "\"\n"));
  EXPECT_EQ(invoke("'plugin:autostart|disable'").out, "null\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace tarsk
