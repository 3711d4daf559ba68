// The real program under hostile, heavy or unguided use: callers without the
// token that send huge bodies or never finish their heads, a program out of
// descriptors, event listeners that never read, HTTP details real clients
// rely on (HEAD, Expect: 100-continue, `localhost`), argument bodies that are
// not objects, and the command line as a newcomer tries it. Memory is read
// from /proc/<pid>/status of the child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/text.hpp"

namespace tarsk {
namespace {

using testing::count_of;

using namespace std::chrono_literals;
using platform::RawHttpConnection;

// The number after `key` in `text` ("pid=123", "VmHWM:\t 1234 kB"), if any.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
std::uint64_t status_kb(pid_t pid, std::string_view field) {
  auto text = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  return number_after(text, std::string(field) + ":").value_or(0);
}

// User plus system CPU time of the process, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  auto text = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name (which may hold blanks) start at ") ".
  std::istringstream fields(text.substr(text.rfind(") ") + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return utime + stime;
}

class BridgeHardeningE2eTest : public testing::ProgramTest {
 protected:
  // `tarsk` with the words given (already quoted), standard output and
  // standard error apart.
  testing::Invoked tarsk(const std::string& words) {
    return testing::run_program(home_.path(), words, home_.path() / "stderr.txt");
  }

  // Starts the program and reads its process id from its start-up line.
  void start(testing::EnvVars env = {}) {
    ASSERT_NO_FATAL_FAILURE(ProgramTest::start(std::move(env)));
    auto pid = number_after(run_->output(), " pid=");
    ASSERT_TRUE(pid) << run_->output();
    pid_ = static_cast<pid_t>(*pid);
  }

  std::unique_ptr<RawHttpConnection> raw() {
    auto connection = RawHttpConnection::open(info_.port);
    EXPECT_TRUE(connection) << connection.error();
    return connection ? std::move(*connection) : nullptr;
  }

  std::string head(std::string_view command, std::string_view lines, bool with_token = true) {
    std::string text = "POST /ipc/" + std::string(command) +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(info_.port) + "\r\n";
    if (with_token) text += "Authorization: Bearer " + info_.token + "\r\n";
    return text + std::string(lines) + "\r\n";
  }

  pid_t pid_ = 0;
};

TEST_F(BridgeHardeningE2eTest, CommandLineAnswersWithoutStartingAnything) {
  static const struct {
    std::string words;
    int code;
    std::vector<std::string> out;
    std::vector<std::string> err;
  } cases[] = {
      {"--help", 0, {"usage: tarsk", "tarsk invoke <command>", "bridge.json", "TARSK_LOG"}, {}},
      {"-h", 0, {"usage: tarsk", "$HOME/.tarsk/bridge.json"}, {}},
      {"help", 0, {"usage: tarsk"}, {}},
      {"--version", 0, {"tarsk 0.0.164\n"}, {}},
      {"-V", 0, {"tarsk 0.0.164\n"}, {}},
      {"--bogus", 2, {}, {"tarsk: unknown option '--bogus'", "usage: tarsk"}},
      {"tarsk://x -q", 2, {}, {"unknown option '-q'"}},
      // A word that is neither an option nor a link: the nearest subcommand.
      {"invok list_providers",
       2,
       {},
       {"tarsk: unknown command 'invok'; did you mean `tarsk invoke`?\n", "usage: tarsk"}},
      {"list_providers",
       2,
       {},
       {"tarsk: unknown command 'list_providers'; did you mean `tarsk invoke list_providers`?"}},
      {"list_provider", 2, {}, {"did you mean `tarsk invoke list_providers`?"}},
      {"bogus", 2, {}, {"tarsk: unknown command 'bogus'; did you mean `tarsk invoke`?"}},
      {"hlep", 2, {}, {"tarsk: unknown command 'hlep'; did you mean `tarsk --help`?"}},
      {"tarsk://x bogus", 2, {}, {"unknown command 'bogus'"}},
      // A link that names nothing, in one line.
      {"tarsk://bogus",
       2,
       {},
       {"tarsk: the link 'tarsk://bogus' names nothing to open (a Tarsk link carries its values "
        "after '?')\n"}},
      {"'tarsk:?=1'", 2, {}, {"names nothing"}},
      {"'tarsk://open?'", 2, {}, {"names nothing"}},
      // The arguments of `tarsk invoke` are one word, or where to read it.
      {"invoke get_role '{}' extra",
       2,
       {},
       {"tarsk invoke: 'extra' follows the arguments; they are one word (quote the JSON object)\n",
        "usage: tarsk invoke"}},
      {"invoke get_role @/nonexistent/args.json",
       2,
       {},
       {"tarsk invoke: cannot read /nonexistent/args.json: No such file or directory\n"}},
      {"invoke --help",
       0,
       {"usage: tarsk invoke <command> [json-arguments | - | @file]", "tarsk invoke --list",
        "Exit status"},
       {}},
      // The program's own names, with no instance running.
      {"invoke --list",
       0,
       {"acknowledge_previous_crash_report\n", "\nsend_message\n", "\nplugin:opener|open_url\n"},
       {}},
      {"invoke --list extra", 2, {}, {"usage: tarsk invoke"}},
      {"invoke -h", 0, {"usage: tarsk invoke"}, {}},
      {"invoke --bogus", 2, {}, {"tarsk invoke: unknown option '--bogus'", "usage: tarsk invoke"}},
  };
  for (const auto& c : cases) {
    auto ran = tarsk(c.words);
    EXPECT_EQ(ran.code, c.code) << c.words << "\n" << ran.err;
    if (c.out.empty()) {
      EXPECT_EQ(ran.out, "") << c.words;
    }
    for (const auto& text : c.out) EXPECT_THAT(ran.out, ::testing::HasSubstr(text)) << c.words;
    if (c.err.empty()) {
      EXPECT_EQ(ran.err, "") << c.words;
    }
    for (const auto& text : c.err) EXPECT_THAT(ran.err, ::testing::HasSubstr(text)) << c.words;
  }
  EXPECT_EQ(tarsk("--version").out, "tarsk 0.0.164\n");
  // Nothing was created: no home folder, no key, no database, no log.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".tarsk"));
}

TEST_F(BridgeHardeningE2eTest, StartUpReportsReadinessAndKeepsItsFilesPrivate) {
  // A home folder that exists already, open to everyone.
  const auto data = home_.path() / ".tarsk";
  std::filesystem::create_directory(data);
  ::chmod(data.c_str(), 0755);
  // A soft descriptor limit below the hard one, handed down to the program.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_max > 512) limit.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  start({{"TARSK_LOG", "Bogus"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const std::string output = run_->output();
  EXPECT_THAT(output, ::testing::HasSubstr("TARSK_LOG=\"Bogus\" is not a list of log directives"));
  EXPECT_TRUE(run_->wait_for("Tarsk is ready")) << output;
  EXPECT_THAT(run_->output(),
              ::testing::HasSubstr("bridge_file=\"" + (data / "bridge.json").string() + "\""));

  const auto limits = testing::read_file("/proc/" + std::to_string(pid_) + "/limits");
  auto line = limits.substr(limits.find("Max open files"));
  line = line.substr(0, line.find('\n'));
  std::istringstream words(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  if (saved.rlim_max > 512 && saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(soft, std::to_string(saved.rlim_max));
  }

  // Something written after start-up as well.
  auto saved_settings = testing::post_command(info_, "get_settings", "{}", 10s);
  ASSERT_EQ(saved_settings.status, 200) << saved_settings.body;
  std::vector<std::string> loose;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
    const unsigned mode = info.st_mode & 0777;
    if (S_ISDIR(info.st_mode) && mode != 0700) loose.push_back(entry.path().string());
    if (S_ISREG(info.st_mode)) {
      ++files;
      if (mode != 0600) loose.push_back(entry.path().string());
    }
  }
  EXPECT_THAT(loose, ::testing::IsEmpty());
  EXPECT_GE(files, 4u) << "database, log, key and bridge.json at least";
}

TEST_F(BridgeHardeningE2eTest, ArgumentBodiesMustBeObjects) {
  start();
  auto invoke = [&](const std::string& words) { return tarsk("invoke " + words); };
  static const struct {
    std::string words;
    std::string err;
  } cases[] = {
      {"get_settings '{not json'",
       "invalid args for command `get_settings`: parse error at line 1"},
      {"get_settings '[1]'",
       "invalid args for command `get_settings`: invalid type: sequence, expected a JSON object "
       "of arguments"},
      {"report_startup_presented '\"app\"'",
       "invalid args for command `report_startup_presented`: invalid type: string \"app\", "
       "expected a JSON object of arguments"},
      {"'plugin:autostart|is_enabled' 7",
       "invalid args for command `plugin:autostart|is_enabled`: invalid type: integer `7`, "
       "expected a JSON object of arguments"},
  };
  for (const auto& c : cases) {
    auto ran = invoke(c.words);
    EXPECT_EQ(ran.code, 1) << c.words;
    EXPECT_EQ(ran.out, "") << c.words;
    EXPECT_THAT(ran.err, ::testing::StartsWith(c.err)) << c.words;
  }
  auto empty = invoke("get_settings ''");
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_THAT(empty.out, ::testing::StartsWith("{"));
}

TEST_F(BridgeHardeningE2eTest, UploadsWithoutTheTokenAreRefusedUnread) {
  start();
  const std::uint64_t before = status_kb(pid_, "VmHWM");
  ASSERT_GT(before, 0u);
  const std::string zeros(64 * 1024, '\0');
  std::vector<std::unique_ptr<RawHttpConnection>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(raw());
    ASSERT_TRUE(uploads.back());
    auto& upload = *uploads.back();
    ASSERT_TRUE(upload.write(head("get_settings", "Content-Length: 200000000\r\n", false)));
    // The answer comes before a single byte of the body was sent.
    auto reply = upload.read_reply(10s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->header("Connection"), "close");
    // Sending on anyway gets nowhere: the program stops listening soon.
    std::size_t sent = 0;
    while (sent < 64u * 1024 * 1024 && upload.write(zeros)) sent += zeros.size();
  }
  // With the token, a body above the limit is refused on its announced size.
  auto large = raw();
  ASSERT_TRUE(large);
  ASSERT_TRUE(large->write(head("get_settings", "Content-Length: 300000000\r\n")));
  auto refused = large->read_reply(10s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "\"request body too large\"");

  const std::uint64_t after = status_kb(pid_, "VmHWM");
  EXPECT_LT(after, before + 64 * 1024)
      << "peak memory grew from " << before << " to " << after << " kB";
  EXPECT_EQ(testing::post_command(info_, "get_settings", "{}", 10s).status, 200);
}

TEST_F(BridgeHardeningE2eTest, HalfOpenHeadsAreBoundedAndEnd) {
  start();
  const std::string partial =
      "POST /ipc/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(info_.port) +
      "\r\nX-Pad: " + std::string(8000, 'p');
  std::vector<std::unique_ptr<RawHttpConnection>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(raw());
    ASSERT_TRUE(slow.back());
    ASSERT_TRUE(slow.back()->write(partial));
  }
  // A caller with the token gets through meanwhile.
  auto ok = testing::post_command(info_, "get_settings", "{}", 10s);
  EXPECT_EQ(ok.status, 200);
  // The oldest were closed to make room; the rest end when their time for a
  // head is up.
  std::size_t ended = 0;
  for (auto& connection : slow) ended += connection->wait_closed(60s) ? 1 : 0;
  EXPECT_EQ(ended, slow.size());
}

TEST_F(BridgeHardeningE2eTest, OutOfDescriptorsTheAcceptLoopWaitsAndLogsRarely) {
  start();
  std::size_t open_fds = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
    ++open_fds;
  rlimit original{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = open_fds + 2;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);

  const std::size_t logged_before = count_of(run_->output(), "accept failed");
  const auto wall_start = std::chrono::steady_clock::now();
  const std::uint64_t ticks_start = cpu_ticks(pid_);
  std::vector<std::unique_ptr<RawHttpConnection>> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.push_back(raw());
    ASSERT_TRUE(waiting.back());
  }
  std::this_thread::sleep_for(2500ms);
  const std::uint64_t ticks = cpu_ticks(pid_) - ticks_start;
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  const std::size_t logged = count_of(run_->output(), "accept failed") - logged_before;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &original, nullptr), 0);

  EXPECT_GE(logged, 1u) << "the descriptors did not run out: " << run_->output();
  EXPECT_THAT(run_->output(), ::testing::HasSubstr("accept failed: Too many open files"));
  const double seconds = std::chrono::duration<double>(wall).count();
  EXPECT_LE(static_cast<double>(logged), seconds + 1) << "at most one report a second";
  const double cpu_seconds =
      static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu_seconds, seconds / 2) << "the program spun while out of descriptors";

  // With descriptors back, the waiting connections and new callers are
  // served.
  waiting.clear();
  EXPECT_EQ(testing::post_command(info_, "get_settings", "{}", 30s).status, 200);
}

// Clients that keep connections with the token open and idle cannot use up
// the descriptors: the longest idle one is closed to make room for the next.
TEST_F(BridgeHardeningE2eTest, IdleConnectionsWithTheTokenMakeRoomWhenDescriptorsRunOut) {
  start();
  std::size_t open_fds = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
    ++open_fds;
  rlimit original{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = open_fds + 100;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 160; ++i) {
    idle.push_back(raw());
    ASSERT_TRUE(idle.back());
    ASSERT_TRUE(idle.back()->write(head("list_providers", "Content-Length: 2\r\n") + "{}"));
    auto reply = idle.back()->read_reply(15s);
    ASSERT_TRUE(reply) << "connection " << i << ": " << reply.error();
    ASSERT_EQ(reply->status, 200) << "connection " << i;
  }
  // The first ones went to make room; a new caller is served.
  EXPECT_TRUE(idle.front()->wait_closed(10s));
  EXPECT_EQ(testing::post_command(info_, "get_settings", "{}", 30s).status, 200);
  EXPECT_THAT(run_->output(), ::testing::HasSubstr("closed the longest idle connection"));
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &original, nullptr), 0);
}

TEST_F(BridgeHardeningE2eTest, ListenersThatNeverReadAreDroppedAndReplayIsBounded) {
  start();
  std::vector<std::unique_ptr<platform::SseClient>> stalled;
  for (int i = 0; i < 10; ++i) {
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ((*events)->status(), 200);
    stalled.push_back(std::move(*events));
  }
  const std::uint64_t before = status_kb(pid_, "VmHWM");
  // Fifty 1 MB events: second launches with a long deep link.
  const std::string link = "tarsk://" + std::string(1000000, 'a');
  const std::string launch = R"({"args":["tarsk",")" + link + R"("],"cwd":"/"})";
  std::uint64_t last_id = 0;
  for (int i = 0; i < 50; ++i) {
    auto reply = testing::post_command(info_, "plugin:single-instance", launch, 30s);
    ASSERT_EQ(reply.status, 200) << reply.body;
    last_id = std::stoull(reply.header("X-Tarsk-Event-Id").value_or("0"));
  }
  const std::uint64_t after = status_kb(pid_, "VmHWM");
  // Under AddressSanitizer freed blocks wait in its quarantine (256 MB by
  // default) before they are reused, and count towards the peak; ten
  // listeners holding every event would still be far above.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kHeldBack = 256 * 1024;
#else
  constexpr std::uint64_t kHeldBack = 0;
#endif
  EXPECT_LT(after, before + 160 * 1024 + kHeldBack)
      << "peak memory grew from " << before << " to " << after << " kB";

  // Each stalled stream ends after what the program had sent before it let
  // the listener go.
  for (auto& events : stalled) {
    std::optional<std::uint64_t> seen;
    for (;;) {
      auto frame = events->next_event(20s);
      if (!frame) break;
      ASSERT_TRUE(*frame) << "the stream neither ended nor went on";
      seen = (*frame)->id;
    }
    EXPECT_LT(seen.value_or(0), last_id);
  }

  // A reconnect replays a tail of the newest events, bounded in bytes.
  auto again = platform::SseClient::open(info_.port, info_.token, 0);
  ASSERT_TRUE(again) << again.error();
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto frame = (*again)->next_event(2s);
    ASSERT_TRUE(frame) << frame.error();
    if (!*frame) break;
    if ((*frame)->event == "deep-link://new-url") ids.push_back(*(*frame)->id);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_LE(ids.size(), 8u);
  EXPECT_EQ(ids.back(), last_id);
}

TEST_F(BridgeHardeningE2eTest, CurlSeesHeadContinueAndLocalhost) {
  start();
  const std::string port = std::to_string(info_.port);
  const std::string url = "http://127.0.0.1:" + port;
  const std::string auth = testing::shell_quote("Authorization: Bearer " + info_.token);

  auto head = testing::run_command("curl -sS -I " + url + "/");
  EXPECT_EQ(head.exit_code, 0) << head.output;
  EXPECT_THAT(head.output, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(head.output, ::testing::HasSubstr("Content-Length: "));
  // curl forgives a body after HEAD; a second request on the same
  // connection does not: its answer must be the next thing on the wire.
  auto pipelined = raw();
  ASSERT_TRUE(pipelined);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  ASSERT_TRUE(pipelined->write("HEAD / HTTP/1.1\r\n" + host + "\r\nGET /missing HTTP/1.1\r\n" +
                               host + "\r\n"));
  auto first = pipelined->read_reply(10s, /*head_only=*/true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  // A path that names no file is a route of the interface: its page.
  auto second = pipelined->read_reply(10s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 200);
  EXPECT_THAT(second->body, ::testing::HasSubstr("<title>Tarsk</title>"));

  // A 2 MB argument object; curl waits for the interim answer before
  // sending it.
  const auto body = home_.path() / "body.json";
  testing::write_file(body, R"({"pad":")" + std::string(2000000, 'x') + R"("})");
  auto upload =
      testing::run_command("curl -sS -v -H " + auth +
                           " -H 'Expect: 100-continue' -H 'Content-Type: application/json' "
                           "--data-binary @" +
                           testing::shell_quote(body.string()) + " " + url + "/ipc/get_settings");
  EXPECT_EQ(upload.exit_code, 0) << upload.output;
  EXPECT_THAT(upload.output, ::testing::HasSubstr("< HTTP/1.1 100 Continue"));
  EXPECT_THAT(upload.output, ::testing::HasSubstr("< HTTP/1.1 200 OK"));

  auto refused =
      testing::run_command("curl -sS -v -H 'Expect: 100-continue' --data-binary @" +
                           testing::shell_quote(body.string()) + " " + url + "/ipc/get_settings");
  EXPECT_THAT(refused.output, ::testing::HasSubstr("< HTTP/1.1 401 Unauthorized"));
  EXPECT_THAT(refused.output, ::testing::Not(::testing::HasSubstr("100 Continue")));

  // `localhost` names the bridge as well as 127.0.0.1 does.
  auto local = testing::run_command(
      "curl -sS -o /dev/null -w '%{http_code}' --resolve localhost:" + port + ":127.0.0.1 -H " +
      auth + " -d '{}' http://localhost:" + port + "/ipc/get_settings");
  EXPECT_EQ(local.output, "200");
  auto other = testing::run_command(
      "curl -sS -o /dev/null -w '%{http_code}' --resolve evil:" + port + ":127.0.0.1 -H " + auth +
      " -d '{}' http://evil:" + port + "/ipc/get_settings");
  EXPECT_EQ(other.output, "403");
}

}  // namespace
}  // namespace tarsk
