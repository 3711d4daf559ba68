// The real program's start-up with a temporary HOME: its phases in order,
// the stops and failures with their localized native messages and exit
// statuses, the single instance with its forwarded deep link, and exit.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/json/parse.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using tarsk::testing::read_file;
using tarsk::testing::write_file;

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The native messages `run` has shown so far.
std::vector<base::json::Json> shown_messages(const testing::TarskRun& run) {
  std::vector<base::json::Json> out;
  for (const auto& line : run.message_lines()) out.push_back(base::json::parse(line).value());
  return out;
}

int run_invoke(const std::filesystem::path& home, const std::string& words) {
  return testing::run_command("HOME=" + testing::shell_quote(home.string()) + " " +
                              testing::shell_quote(tarsk::testing::tarsk_program()) + " invoke " +
                              words)
      .exit_code;
}

class StartupTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  std::filesystem::path data_ = home_.path() / ".tarsk";
  std::string log_path_ = (data_ / "logs" / "tarsk.log").string();

  // A home with a database and its key, from one start.
  void prepare_home() {
    testing::TarskRun run(home_.path());
    ASSERT_TRUE(run.wait_ready()) << run.output();
    ASSERT_EQ(run.stop(), 128 + SIGTERM);
  }
};

TEST_F(StartupTest, PhasesRunInOrderAndExitIsClean) {
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();

  const std::vector<std::string> expected = {
      "process.start",
      "process.environment",
      "builder.create",
      "attaching invoke handler",
      "attaching setup handler",
      "attaching window event handler",
      "inside builder.build(context)",
      "plugin setup: tarsk_diag_after_single_instance",
      "plugin setup: tarsk_diag_after_deep_link",
      "plugin setup: tarsk_diag_after_opener",
      "plugin setup: tarsk_diag_after_dialog",
      "plugin setup: tarsk_diag_after_fs",
      "plugin setup: tarsk_diag_after_autostart",
      "plugin setup: tarsk_diag_after_global_shortcut",
      "plugin setup: tarsk_diag_after_process",
      "plugin setup: tarsk_diag_after_clipboard_manager",
      "plugin setup: tarsk_diag_after_updater",
      "builder.build(context) returned",
      "event_loop.webview_creation",
      "setup.storage",
      "setup.pending_restore",
      "setup.documents",
      "setup.master_key",
      "setup.database",
      "setup.settings",
      "setup.inline_media",
      "setup.app_state",
      "setup.session_recovery",
      "setup.main_window",
      "setup.background_services",
      "setup.tray",
      "frontend.bootstrap",
      "frontend.verify_visibility",
  };
  EXPECT_THAT(run.phases(), ElementsAreArray(expected));
  // The system's release is read and logged once the first answer has gone,
  // or a moment after set-up when no command comes.
  EXPECT_TRUE(run.wait_for("Tarsk Linux version diagnostics kernel=\"Linux ")) << run.output();
  std::string output = run.output();
  EXPECT_THAT(output, HasSubstr("tarsk_lib: Tarsk master key generated"));
  EXPECT_THAT(output, HasSubstr("package_name=\"tarsk\" package_version=\"0.0.1\""));
  // The system's own facts; nothing of a Windows registry or a WebView2
  // runtime, which this platform does not have.
  EXPECT_THAT(output, HasSubstr("Tarsk Linux version diagnostics kernel=\"Linux "));
  EXPECT_THAT(output, Not(HasSubstr("Windows")));
  EXPECT_THAT(output, Not(HasSubstr("WebView2")));
  EXPECT_THAT(output, Not(HasSubstr("WARN tarsk_lib::diagnostics")));
  EXPECT_THAT(output, HasSubstr("Tarsk database path resolved db_path=\"sqlite:" + data_.string() +
                                "/tarsk.db\""));
  EXPECT_TRUE(run.wait_for("Tarsk startup watchdog stopped"));

  // The log file holds the same lines; the session marker and bridge.json
  // exist while the program runs.
  EXPECT_THAT(read_file(log_path_), HasSubstr("startup_phase=\"frontend.bootstrap\""));
  EXPECT_TRUE(
      std::filesystem::exists(data_ / "diagnostics" / "current-session-com.tarsk.app.json"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "bridge.json"));
  EXPECT_TRUE(shown_messages(run).empty());

  // SIGTERM ends the loop in order: the marker and bridge.json are removed.
  EXPECT_EQ(run.stop(), 128 + SIGTERM);
  EXPECT_FALSE(
      std::filesystem::exists(data_ / "diagnostics" / "current-session-com.tarsk.app.json"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "bridge.json"));

  testing::TarskRun again(home_.path());
  ASSERT_TRUE(again.wait_ready()) << again.output();
  EXPECT_THAT(again.output(), HasSubstr("Tarsk master key loaded"));
}

// bridge.json appears as soon as the bridge listens, before set-up has
// ended, and a client may call the moment it is there: the command waits
// for set-up and is answered, with start-up's lines in the log file by
// then. Each round starts the program and calls as soon as the file
// appears.
TEST_F(StartupTest, ACommandSentAsSoonAsTheBridgeFileAppearsIsAnswered) {
  const auto bridge_file = data_ / "bridge.json";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TarskRun run(home_.path());
    std::optional<platform::BridgeInfo> info;
    for (int i = 0; i < 200'000 && !info; ++i) {
      if (std::filesystem::exists(bridge_file)) {
        if (auto read = platform::read_bridge_info(data_)) info = *read;
      }
      if (!info) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(info) << run.output();
    platform::LoopbackHttpClient client(info->port, std::chrono::seconds(30));
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/list_providers";
    request.headers = {{"Authorization", "Bearer " + info->token}};
    auto reply = client.send(request);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_TRUE(reply->body.starts_with("[")) << reply->body;
    EXPECT_THAT(read_file(log_path_), HasSubstr("startup_phase=\"frontend.bootstrap\""));
    ASSERT_EQ(run.stop(), 128 + SIGTERM);
    ASSERT_FALSE(std::filesystem::exists(bridge_file));
  }
}

// The libraries only some commands use are loaded by the first that needs
// one: a program that has started and answered a command has none of them.
TEST_F(StartupTest, LibrariesOnlySomeCommandsUseAreNotLoadedAtStart) {
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  ASSERT_EQ(run_invoke(home_.path(), "get_settings"), 0);
  const std::string maps = read_file("/proc/" + std::to_string(run.pid()) + "/maps");
  ASSERT_THAT(maps, HasSubstr("libstdc++.so"));
  for (const char* library : {"libcurl.so", "libarchive.so", "libpoppler", "tarsk-pdf-text.so",
                              "libicui18n.so", "libX11.so", "libXext.so", "libsystemd.so",
                              "libgcrypt.so", "libfontconfig.so", "libfreetype.so"})
    EXPECT_THAT(maps, Not(HasSubstr(library))) << library;
}

TEST_F(StartupTest, ForceQuitEndsTheProgramWithStatusZero) {
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  EXPECT_EQ(run_invoke(home_.path(), "force_quit"), 0);
  EXPECT_EQ(run.wait_exit(), 0) << run.output();
  EXPECT_FALSE(
      std::filesystem::exists(data_ / "diagnostics" / "current-session-com.tarsk.app.json"));
}

// The inline media step runs beside the program's commands, on a thread of
// its own: a home with a message that still holds an inline image gets the
// step's outcome in the log (no backup engine in this build: the move is
// skipped), and the program answers meanwhile.
TEST_F(StartupTest, TheInlineMediaStepRunsOnceTheStateExists) {
  prepare_home();
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  ASSERT_EQ(testing::run_command(
                testing::shell_quote(testing::sqlite3_cli()) + " " +
                testing::shell_quote((data_ / "tarsk.db").string()) + " " +
                testing::shell_quote(
                    "INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                    "updated_at) VALUES ('c1', 't', 'm', 'p', 1, 1); INSERT INTO messages (id, "
                    "conversation_id, role, content, created_at) VALUES ('m1', 'c1', 'user', "
                    "'![a](data:image/png;base64," +
                    png + ")', 1)"))
                .exit_code,
            0);
  testing::TarskRun run(home_.path());
  ASSERT_TRUE(run.wait_ready()) << run.output();
  // The safety backup, then the move, on the step's own thread.
  EXPECT_TRUE(run.wait_for("Created backup before inline media migration")) << run.output();
  EXPECT_TRUE(run.wait_for("Historical inline media migration finished migrated=1"))
      << run.output();
  EXPECT_EQ(run_invoke(home_.path(), "get_settings"), 0);
  EXPECT_EQ(run.stop(), 128 + SIGTERM);
}

// A database file that is not SQLite: the Chinese failure text in the log,
// the failure reported in the user's language, exit status 1.
TEST_F(StartupTest, BadDatabaseFileExitsWithStatusOneAndTheLocalizedMessage) {
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string title;
    std::string prefix;
    std::string log_label;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}},
       "Tarsk startup diagnostics",
       "Tarsk startup failed: ",
       "Log file: "},
      {{{"LANG", "de_DE.UTF-8"}},
       "Tarsk-Startdiagnose",
       "Tarsk konnte nicht gestartet werden: ",
       "Protokolldatei: "},
      // LC_ALL wins over LC_MESSAGES, which wins over LANG.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "zh_TW.UTF-8"}},
       "Tarsk 啟動診斷",
       "Tarsk 啟動失敗：",
       "日誌檔案："},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}},
       "Tarsk の起動診断",
       "Tarsk の起動に失敗しました: ",
       "ログファイル: "},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    auto data = home.path() / ".tarsk";
    std::filesystem::create_directories(data);
    write_file(data / "master.key", std::string(32, 'k'));
    write_file(data / "tarsk.db", std::string(8192, 'x'));

    testing::TarskRun run(home.path(), c.env);
    ASSERT_EQ(run.wait_exit(), 1) << run.output();
    std::string output = run.output();
    EXPECT_THAT(output, HasSubstr("数据库初始化失败: Database error: "));
    EXPECT_THAT(
        output,
        HasSubstr("如果您从新版本回退到旧版本，数据库结构可能不兼容。\n请使用最新版本的 Tarsk。"));
    EXPECT_THAT(output, HasSubstr("Tarsk startup failure reported error_chain=\"Database error: "));
    EXPECT_THAT(output, HasSubstr("during_startup=true startup_phase=\"setup.database\""));

    auto messages = shown_messages(run);
    ASSERT_EQ(messages.size(), 1u) << output;
    EXPECT_EQ(messages[0]["title"], c.title);
    EXPECT_EQ(messages[0]["level"], "error");
    std::string text = messages[0]["text"];
    EXPECT_THAT(text, ::testing::StartsWith(c.prefix + "Database error: "));
    EXPECT_THAT(text,
                ::testing::EndsWith("\n\n" + c.log_label + (data / "logs" / "tarsk.log").string()));
    EXPECT_FALSE(std::filesystem::exists(data / "bridge.json"));
  }
}

TEST_F(StartupTest, MissingMasterKeyBesideADatabaseStopsStartUp) {
  prepare_home();
  std::filesystem::remove(data_ / "master.key");

  testing::TarskRun run(home_.path());
  EXPECT_EQ(run.wait_exit(), 101) << run.output();
  const std::string fatal =
      "FATAL: tarsk.db exists at '" + (data_ / "tarsk.db").string() +
      "' but master.key is missing from '" + (data_ / "master.key").string() +
      "'.\nGenerating a new master key would render all encrypted database contents "
      "permanently unrecoverable.\n\nOptions:\n• Restore master.key from a backup and "
      "restart.\n• Remove tarsk.db (and tarsk.db-shm / tarsk.db-wal if present) to start "
      "fresh — ALL DATA WILL BE LOST.";
  auto messages = shown_messages(run);
  ASSERT_EQ(messages.size(), 1u) << run.output();
  EXPECT_EQ(messages[0]["title"], "Tarsk startup diagnostics");
  // The stop's text, then where it was raised.
  const std::string text = messages[0]["text"].get<std::string>();
  EXPECT_THAT(text, ::testing::StartsWith("Tarsk startup failed: " + fatal + " ("));
  EXPECT_THAT(text, HasSubstr("setup.cpp:"));
  EXPECT_THAT(text, ::testing::EndsWith(")\n\nLog file: " + log_path_));
  EXPECT_THAT(run.output(), HasSubstr("Tarsk process panicked at "));
  EXPECT_THAT(run.output(), HasSubstr("startup_phase=\"setup.master_key\""));
  EXPECT_FALSE(std::filesystem::exists(data_ / "master.key"));
  // The database was not opened: a home without its key is left as it was.
  EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("Applying all pending migrations")));
}

TEST_F(StartupTest, MasterKeyOfThirtyOneBytesStopsStartUpAndStaysUnchanged) {
  std::filesystem::create_directories(data_);
  const std::string key(31, '\x07');
  write_file(data_ / "master.key", key);

  testing::TarskRun run(home_.path(), {{"LANG", "ru_RU.UTF-8"}});
  EXPECT_EQ(run.wait_exit(), 101) << run.output();
  auto messages = shown_messages(run);
  ASSERT_EQ(messages.size(), 1u) << run.output();
  EXPECT_EQ(messages[0]["title"], "Диагностика запуска Tarsk");
  const std::string text = messages[0]["text"].get<std::string>();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "Не удалось запустить Tarsk: master.key is corrupted: expected 32 bytes, "
                        "got 31. Delete the file to regenerate. ("));
  EXPECT_THAT(text, ::testing::EndsWith(")\n\nФайл журнала: " + log_path_));
  EXPECT_EQ(read_file(data_ / "master.key"), key);
  EXPECT_FALSE(std::filesystem::exists(data_ / "tarsk.db"));
}

// Minimal reader of the bridge's event stream.
class EventStream {
 public:
  explicit EventStream(const std::filesystem::path& data) {
    auto info = base::json::parse(read_file(data / "bridge.json")).value();
    std::string url = info["url"];
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "connect";
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nAuthorization: Bearer " + info["token"].get<std::string>() +
                          "\r\n\r\n";
    (void)!::write(fd_, request.data(), request.size());
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~EventStream() { ::close(fd_); }

  bool wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (received_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
};

TEST_F(StartupTest, SecondLaunchHandsItsDeepLinkToTheRunningInstance) {
  testing::TarskRun first(home_.path());
  ASSERT_TRUE(first.wait_ready()) << first.output();
  EventStream events(data_);
  ASSERT_TRUE(events.wait_for("200 OK"));

  // Two arguments: no deep link, but the launch still reaches the instance.
  // (A word that is no link is refused before that.)
  testing::TarskRun plain(home_.path(), {}, {"tarsk://ignored?a=1", "tarsk://extra?b=2"});
  EXPECT_EQ(plain.wait_exit(), 0) << plain.output();
  ASSERT_TRUE(first.wait_for("Tarsk single-instance callback reached")) << first.output();

  testing::TarskRun second(home_.path(), {}, {"tarsk://provider/import?name=x"});
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_THAT(second.output(), HasSubstr("Another Tarsk instance is running"));
  EXPECT_THAT(second.output(), Not(HasSubstr("setup.storage")));

  ASSERT_TRUE(events.wait_for("data: [\"tarsk://provider/import?name=x\"]")) << events.received();
  EXPECT_THAT(events.received(),
              HasSubstr("event: deep-link://new-url\ndata: [\"tarsk://provider/import?name=x\"]"));
  EXPECT_THAT(events.received(), Not(HasSubstr("tarsk://ignored")));

  // The first instance keeps running and its lock.
  EXPECT_TRUE(std::filesystem::exists(data_ / "bridge.json"));
  EXPECT_EQ(first.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarsk
