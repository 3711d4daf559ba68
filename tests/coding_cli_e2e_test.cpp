// Quick Connect with the real coding CLIs, from a home where the user has
// set up each CLI for a service of their own: the program connects Claude
// Code, Codex, Gemini CLI and OpenCode to its running gateway, and each CLI
// prints the answer of a scripted model service behind the gateway; after
// "Remove Fields Only" every file is the user's again, byte for byte, and
// each CLI reads it and goes to the user's own service with the user's own
// key. The CLIs come from tests/coding_cli/install_coding_clis.sh; their
// telemetry and update checks are turned off with their own variables and
// settings, and a proxy on a closed port keeps everything else they might
// reach for off the network.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/coding_cli_home.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::shell_quote;

constexpr std::string_view kAnswer = "Harbour lights answer from upstream";

std::string sse(const Json& data, std::string_view event = {}) {
  return testing::sse_frame(data.dump(), event);
}

// One streamed answer per wire, each saying kAnswer.
std::string chat_stream(const std::string& model) {
  const auto chunk = [&](const Json& delta, const Json& finish) {
    return sse({{"id", "c1"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", model},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
  };
  return chunk({{"role", "assistant"}, {"content", ""}}, nullptr) +
         chunk({{"content", kAnswer}}, nullptr) + chunk(Json::object(), "stop") +
         sse({{"id", "c1"},
              {"object", "chat.completion.chunk"},
              {"created", 1},
              {"model", model},
              {"choices", Json::array()},
              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}}) +
         testing::sse_frame("[DONE]");
}

std::string responses_stream(const std::string& model) {
  const Json item = {
      {"id", "msg_1"},
      {"type", "message"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content", {{{"type", "output_text"}, {"text", kAnswer}, {"annotations", Json::array()}}}}};
  const Json done = {{"id", "resp_1"},
                     {"object", "response"},
                     {"created_at", 1},
                     {"status", "completed"},
                     {"model", model},
                     {"output", {item}},
                     {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}};
  Json started = done;
  started["status"] = "in_progress";
  started["output"] = Json::array();
  Json open_item = item;
  open_item["status"] = "in_progress";
  open_item["content"] = Json::array();
  const auto event = [](const char* type, Json data) {
    data["type"] = type;
    return sse(data, type);
  };
  const Json at = {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}};
  Json part = at;
  part["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  Json delta = at;
  delta["delta"] = kAnswer;
  Json text_done = at;
  text_done["text"] = kAnswer;
  return event("response.created", {{"response", started}}) +
         event("response.output_item.added", {{"output_index", 0}, {"item", open_item}}) +
         event("response.content_part.added", part) + event("response.output_text.delta", delta) +
         event("response.output_text.done", text_done) +
         event("response.output_item.done", {{"output_index", 0}, {"item", item}}) +
         event("response.completed", {{"response", done}});
}

std::string gemini_stream() {
  return sse({{"candidates",
               {{{"content", {{"role", "model"}, {"parts", {{{"text", kAnswer}}}}}},
                 {"finishReason", "STOP"},
                 {"index", 0}}}},
              {"usageMetadata",
               {{"promptTokenCount", 3}, {"candidatesTokenCount", 2}, {"totalTokenCount", 5}}}});
}

// The model service behind the gateway: every provider of the test points
// here, each wire answered on its own path.
void serve_upstream(testing::FakeConnection& c) {
  while (auto request = c.read_request(std::chrono::seconds(120))) {
    const std::string path = request->target.substr(0, request->target.find('?'));
    const Json body = Json::parse(request->body.empty() ? "{}" : request->body, nullptr, false);
    const std::string model =
        body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"]
                                                                                : "m";
    const testing::Headers event_stream = {{"Content-Type", "text/event-stream"}};
    if (path.ends_with("/chat/completions")) {
      if (body.is_object() && body.value("stream", false)) {
        c.respond(200, chat_stream(model), event_stream);
      } else {
        c.respond(200,
                  Json{{"id", "c1"},
                       {"object", "chat.completion"},
                       {"created", 1},
                       {"model", model},
                       {"choices",
                        {{{"index", 0},
                          {"message", {{"role", "assistant"}, {"content", kAnswer}}},
                          {"finish_reason", "stop"}}}}}
                      .dump(),
                  {{"Content-Type", "application/json"}});
      }
    } else if (path.ends_with("/responses")) {
      c.respond(200, responses_stream(model), event_stream);
    } else if (path.ends_with("/messages/count_tokens")) {
      c.respond(200, R"({"input_tokens":3})", {{"Content-Type", "application/json"}});
    } else if (path.ends_with("/messages")) {
      c.respond(200, testing::anthropic_text_stream(model, kAnswer), event_stream);
    } else if (path.ends_with(":streamGenerateContent")) {
      c.respond(200, gemini_stream(), event_stream);
    } else if (path.ends_with(":countTokens")) {
      c.respond(200, R"({"totalTokens":3})", {{"Content-Type", "application/json"}});
    } else {
      c.respond(404, R"({"error":"not scripted"})", {{"Content-Type", "application/json"}});
    }
  }
}

// A small tmpfs mounted over `folder` for a while, holding what the folder
// held; what it holds at the end goes back into the folder. Not mounted
// where this process may not mount one.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) {
    fs::copy(folder_, saved_.path() / "files",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (::mount("tarsk-test", folder_.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) return;
    mounted_ = true;
    fs::copy(saved_.path() / "files", folder_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~SmallDisk() {
    if (!mounted_) return;
    empty();
    fs::remove_all(saved_.path() / "files");
    fs::copy(folder_, saved_.path() / "files",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ::umount2(folder_.c_str(), MNT_DETACH);
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    fs::copy(saved_.path() / "files", folder_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Fills the disk, then frees `left` bytes (whole pages) of it.
  void fill(std::size_t left) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, '\0');
    off_t size = 0;
    for (ssize_t n = 0; (n = ::write(fd, page.data(), page.size())) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size / 4096 * 4096 - static_cast<off_t>(left)), 0);
    ::close(fd);
  }
  void empty() { fs::remove(filler()); }

 private:
  fs::path filler() const { return folder_ / "filler"; }
  fs::path folder_;
  testing::TempDir saved_;
  bool mounted_ = false;
};

class CodingCliE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    bin_ = fs::path(testing::source_dir()) / ".cache/coding-cli-node/node_modules/.bin";
    for (const char* cli : {"claude", "codex", "gemini", "opencode"}) {
      ASSERT_TRUE(fs::exists(bin_ / cli))
          << cli << " is not installed: run tests/coding_cli/install_coding_clis.sh";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    command_timeout_ = std::chrono::seconds(60);
  }

  // A provider of `type` at the scripted service, with one enabled model and
  // its own upstream key.
  void provider(const std::string& type, const std::string& model) {
    add_chat_provider(upstream_.url(""), model, "sk-upstream-" + type, type, type + " upstream");
  }

  // Runs a CLI in a folder of the program's HOME, with HOME pointing there
  // and `env` before it; its standard output and error together.
  testing::CommandResult run_cli(const std::string& env, const std::string& cli,
                                 const std::string& arguments, int seconds = 120) {
    const fs::path work = home_ / "project";
    fs::create_directories(work);
    return testing::run_command(
        "cd " + shell_quote(work.string()) + " && HOME=" + shell_quote(home_.path().string()) +
        " " + env + " timeout " + std::to_string(seconds) + " " +
        shell_quote((bin_ / cli).string()) + " " + arguments + " </dev/null 2>&1");
  }

  testing::FakeHttpServer upstream_{serve_upstream};
  fs::path bin_;
};

// The user's own files: each CLI set up for the service at `url` with the
// user's own key (Gemini CLI's update checks off in its own settings).
struct UserFile {
  std::string path;
  std::string bytes;
};
std::vector<UserFile> users_files(const std::string& url) {
  return {
      {".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": ")" + url +
           R"(", "ANTHROPIC_AUTH_TOKEN": "user-own-anthropic"}, "permissions": {"allow": []}})"},
      {".claude/config.json", "{\n  \"theme\": \"dark\"\n}\n"},
      {".codex/auth.json", "{\"OPENAI_API_KEY\": \"user-own-openai\"}\n"},
      {".codex/config.toml",
       "# my own service\nmodel_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
       "base_url = \"" +
           url + "/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n"},
      {".gemini/.env",
       "# mine\r\nGEMINI_API_KEY=user-own-gemini\r\nGOOGLE_GEMINI_BASE_URL=" + url + "\r\n"},
      {".gemini/settings.json",
       R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "general": )"
       R"({"enableAutoUpdate": false, "enableAutoUpdateNotification": false}})"},
      {".config/opencode/opencode.json",
       R"({"model": "mine/m1", "provider": {"mine": {"npm": "@ai-sdk/openai-compatible", )"
       R"("options": {"baseURL": ")" +
           url + R"(/v1", "apiKey": "user-own-opencode"}, "models": {"m1": {"name": "M1"}}}}})"},
  };
}

// How each CLI is run, and what it sends where.
struct CliRun {
  const char* cli;
  std::string env;
  const char* arguments;
  const char* upstream_path;
  const char* upstream_key;
  const char* own_key;  // the user's key as the CLI sends it to the user's service
};

class CodingCliRunsTest : public CodingCliE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodingCliE2eTest::SetUp());
    provider("anthropic", "claude-sonnet-4-5");
    provider("openai", "gpt-5");
    provider("gemini", "gemini-2.5-pro");
    // OpenCode asks for the one model its file names, "default".
    provider("custom", "default");
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '0')");
    key_id_ = ok("create_gateway_key", {{"name", "clis"}})["gateway_key"]["id"];
    gateway_key_ = ok("decrypt_gateway_key", {{"id", key_id_}});
    ASSERT_EQ(ok("start_gateway"), nullptr);
  }

  void connect_all() {
    for (const char* tool : kTools) {
      EXPECT_EQ(ok("connect_cli_tool", {{"tool", tool}, {"keyId", key_id_}, {"protocol", "http"}}),
                nullptr)
          << tool;
    }
  }

  void connect(const std::string& tool) {
    EXPECT_EQ(ok("connect_cli_tool", {{"tool", tool}, {"keyId", key_id_}, {"protocol", "http"}}),
              nullptr)
        << tool;
  }
  void disconnect(const std::string& tool, bool restore) {
    EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", tool}, {"restoreBackup", restore}}), nullptr)
        << tool;
  }
  Json status_of(const std::string& tool) {
    for (const Json& status : ok("get_all_cli_tool_statuses"))
      if (status["id"] == tool) return status;
    return nullptr;
  }
  // A CLI's output when run once more (for at most `seconds`: one that gets
  // no answer keeps retrying).
  std::string output_of(const std::string& cli, const std::string& more_env = {},
                        int seconds = 120) {
    for (const auto& c : runs_of({cli}))
      return run_cli(network_ + c.env + " " + more_env, c.cli, c.arguments, seconds).output;
    return {};
  }

  void disconnect_all(bool restore) {
    for (const char* tool : kTools) {
      EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", tool}, {"restoreBackup", restore}}), nullptr)
          << tool;
    }
  }

  // Gemini CLI reads ~/.gemini/.env only in a folder the user trusts, and
  // Tarsk trusts none on the user's behalf: the test trusts its project as
  // the user would.
  void trust_project() {
    testing::write_file(home_ / ".gemini/trustedFolders.json",
                        Json{{(home_ / "project").string(), "TRUST_FOLDER"}}.dump());
  }

  // The runs of the CLIs named (all when none is).
  std::vector<CliRun> runs_of(const std::vector<std::string>& clis) const {
    std::vector<CliRun> out;
    for (const auto& c : runs_)
      if (clis.empty() || std::find(clis.begin(), clis.end(), c.cli) != clis.end())
        out.push_back(c);
    return out;
  }

  // Each CLI answers through the gateway, which asks the model service with
  // the provider's own key, never the gateway key.
  void expect_each_cli_through_the_gateway(const std::vector<std::string>& clis = {},
                                           const std::string& more_env = {}) {
    for (const auto& c : runs_of(clis)) {
      SCOPED_TRACE(c.cli);
      const std::size_t before = upstream_.requests().size();
      const auto result = run_cli(network_ + c.env + " " + more_env, c.cli, c.arguments);
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_NE(result.output.find(kAnswer), std::string::npos) << result.output;
      EXPECT_EQ(result.output.find("Both GOOGLE_API_KEY and GEMINI_API_KEY are set"),
                std::string::npos)
          << result.output;
      bool reached = false;
      const auto requests = upstream_.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (!request.target.starts_with(c.upstream_path)) continue;
        reached = true;
        if (c.upstream_key) {
          const std::string expected = std::string("Bearer ") + c.upstream_key;
          const auto authorization = request.header("authorization");
          const auto api_key = request.header("x-api-key");
          EXPECT_TRUE(authorization == expected || api_key == std::string(c.upstream_key))
              << request.raw_head;
        } else {
          EXPECT_NE(request.target.find("key=sk-upstream-gemini"), std::string::npos)
              << request.target;
        }
      }
      EXPECT_TRUE(reached) << result.output;
    }
  }

  // Each CLI reads its files again and asks the user's own service with
  // the user's own key; nothing goes through the gateway.
  void expect_each_cli_through(testing::FakeHttpServer& own,
                               const std::vector<std::string>& clis = {},
                               const std::string& more_env = {}) {
    const auto key_sent = [](const testing::RecordedRequest& request) {
      for (const char* name : {"authorization", "x-api-key", "x-goog-api-key"})
        if (auto value = request.header(name)) return *value;
      return std::string();
    };
    for (const auto& c : runs_of(clis)) {
      SCOPED_TRACE(c.cli);
      const std::size_t before = own.requests().size();
      const std::size_t through_gateway = upstream_.requests().size();
      const auto result = run_cli(network_ + c.env + " " + more_env, c.cli, c.arguments);
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_NE(result.output.find(kAnswer), std::string::npos) << result.output;
      const auto requests = own.requests();
      bool reached = false;
      for (std::size_t i = before; i < requests.size(); ++i) {
        if (key_sent(requests[i]).empty()) continue;
        reached = true;
        EXPECT_EQ(key_sent(requests[i]), c.own_key) << requests[i].raw_head;
      }
      EXPECT_TRUE(reached) << result.output;
      EXPECT_EQ(upstream_.requests().size(), through_gateway);
    }
  }

  // The gateway key is left in no file of the home, the slots included.
  void expect_no_gateway_key_left() {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(testing::read_file(entry.path()).find(gateway_key_), std::string::npos)
            << entry.path();
      }
    }
  }

  // While connected every CLI answers through the gateway and nothing goes
  // to the user's own service; after "Remove Fields Only" every file is the
  // user's again, byte for byte, no gateway key is left, and each CLI goes
  // to the user's service.
  void expect_through_the_gateway_then_back_to(testing::FakeHttpServer& own,
                                               const std::vector<UserFile>& originals) {
    trust_project();
    expect_each_cli_through_the_gateway();
    EXPECT_EQ(own.requests().size(), 0u);

    disconnect_all(false);
    for (const auto& file : originals)
      EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
    expect_no_gateway_key_left();
    expect_each_cli_through(own);
  }

  // The gateway on a port of its own, which a start of the program again
  // keeps (the address the files name stays the gateway's).
  void pin_gateway_port() {
    EXPECT_EQ(ok("stop_gateway"), nullptr);
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '" +
         std::to_string(testing::unused_port()) + "')");
    EXPECT_EQ(ok("start_gateway"), nullptr);
  }

  // Starts the program again (with `env` on top of its own), with its
  // gateway.
  void restart(const testing::EnvVars& env = {}) {
    run_.reset();
    ASSERT_NO_FATAL_FAILURE(start(env));
    EXPECT_EQ(ok("start_gateway"), nullptr);
  }

  // Starts the program (with `env` on top of its own) held by strace,
  // which traces `syscalls` (a comma-separated list) on `paths` and makes
  // each of `injections` ("fsync:error=EIO:when=1") happen there.
  void start_in_strace(const std::vector<fs::path>& paths, const std::string& syscalls,
                       const std::vector<std::string>& injections,
                       const testing::EnvVars& env = {}) {
    const std::vector<std::string> own = launcher_;
    launcher_ = {"strace", "-f", "-qq", "-o", "/dev/null"};
    for (const fs::path& path : paths) {
      launcher_.push_back("-P");
      launcher_.push_back(path.string());
    }
    launcher_.push_back("-e");
    launcher_.push_back("trace=" + syscalls);
    for (const std::string& injection : injections) {
      launcher_.push_back("-e");
      launcher_.push_back("inject=" + injection);
    }
    launcher_.push_back("--");
    launcher_.insert(launcher_.end(), own.begin(), own.end());
    run_.reset();
    start(env);
    launcher_ = own;
  }

  // Runs `command` in the program held by strace, which kills it (SIGKILL)
  // at its `occurrence`-th call of `syscalls` (a comma-separated list) on
  // `path`. The home is left as the kill left it until `restart`.
  void killed_at(const std::string& syscalls, const fs::path& path, const std::string& command,
                 const Json& args, int occurrence = 1, const testing::EnvVars& env = {}) {
    ASSERT_NO_FATAL_FAILURE(start_in_strace(
        {path}, syscalls, {syscalls + ":signal=KILL:when=" + std::to_string(occurrence)}, env));
    std::optional<int> status;
    post_in_background(command, args, &status).join();
    EXPECT_NE(status, 200) << command << " was not stopped";
    EXPECT_TRUE(run_->wait_exit().has_value());
  }

  // The error `command` answers in the program held by strace, which fails
  // the system calls `injections` name on `paths`; then the program starts
  // again without it.
  std::string failed_at(const std::vector<fs::path>& paths, const std::string& syscalls,
                        const std::vector<std::string>& injections, const std::string& command,
                        const Json& args) {
    start_in_strace(paths, syscalls, injections);
    const std::string answer = error(command, args);
    restart();
    return answer;
  }

  static constexpr const char* kTools[] = {"claude_code", "codex", "gemini", "opencode"};
  std::string key_id_;
  std::string gateway_key_;
  // Anything a CLI reaches for beyond loopback meets a closed port.
  const std::string closed_ = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  const std::string network_ = "HTTPS_PROXY=" + closed_ + " HTTP_PROXY=" + closed_ +
                               " https_proxy=" + closed_ + " http_proxy=" + closed_ +
                               " NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost ";
  const std::vector<CliRun> runs_ = {
      {"claude",
       "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1 "
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
       "-p 'Say hello' --model claude-sonnet-4-5", "/v1/messages", "sk-upstream-anthropic",
       "Bearer user-own-anthropic"},
      {"codex", "",
       "exec --skip-git-repo-check -c check_for_update_on_startup=false "
       "-c analytics.enabled=false -m gpt-5 'Say hello'",
       "/v1/responses", "sk-upstream-openai", "Bearer user-own-openai"},
      {"gemini", "GEMINI_TELEMETRY_ENABLED=false", "-p 'Say hello' -m gemini-2.5-pro",
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent", nullptr, "user-own-gemini"},
      // No -m: OpenCode takes the model its file names, the gateway's while
      // connected and the user's own after the remove.
      {"opencode",
       "OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 "
       "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
       "run 'Say hello'", "/v1/chat/completions", "sk-upstream-custom", "Bearer user-own-opencode"},
  };
};

TEST_F(CodingCliRunsTest, EachCliAnswersThroughTheGatewayAndThenThroughTheUsersOwnService) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);

  connect_all();
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    if (status["id"] == "cursor") continue;
    EXPECT_EQ(status["status"], "connected") << status.dump();
    EXPECT_EQ(status["note"].is_string(), status["id"] == "gemini") << status.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / ".gemini/trustedFolders.json"));
  expect_through_the_gateway_then_back_to(own, originals);
}

// A home kept in a dotfiles folder (as stow and chezmoi lay it out), with
// the user's own proxy line in Gemini CLI's .env and a file of the user's
// beside a configuration: every link stays a link through a connect and a
// restore, the files behind them come back byte for byte, and the status
// follows the key.
TEST_F(CodingCliRunsTest, LinkedConfigurationsStayLinksAndTheStatusFollowsTheKey) {
  testing::FakeHttpServer own{serve_upstream};
  std::vector<UserFile> originals = users_files(own.url(""));
  for (auto& file : originals) {
    if (file.path == ".gemini/.env") file.bytes += "GEMINI_API_BASE_URL=" + own.url("") + "\r\n";
    std::string stored = file.path;
    std::replace(stored.begin(), stored.end(), '/', '_');
    testing::write_file(home_ / "dotfiles" / stored, file.bytes);
    fs::create_directories((home_ / file.path).parent_path());
    fs::create_symlink(
        fs::path("..") / (file.path.starts_with(".config/") ? ".." : "") / "dotfiles" / stored,
        home_ / file.path);
  }
  testing::write_file(home_ / ".claude/settings.tmp", "the user's own notes");
  ASSERT_EQ(testing::read_file(home_ / ".claude/settings.json"), originals[0].bytes);

  connect_all();
  trust_project();
  expect_each_cli_through_the_gateway();
  for (const auto& file : originals) EXPECT_TRUE(fs::is_symlink(home_ / file.path)) << file.path;

  // The key disabled, then known to no gateway: the CLIs would be refused,
  // and the status says so.
  EXPECT_EQ(ok("toggle_gateway_key", {{"id", key_id_}, {"enabled", false}}), nullptr);
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    if (status["id"] == "cursor") continue;
    EXPECT_EQ(status["status"], "not_connected") << status.dump();
    EXPECT_EQ(status["note"],
              "The key Tarsk wrote (clis) is disabled: enable it or connect again with another "
              "key.");
    EXPECT_EQ(status["hasBackup"], true);
  }
  const auto refused = run_cli(network_ + runs_[3].env, "opencode", "run 'Say hello'");
  EXPECT_NE(refused.output.find("Invalid or disabled API key"), std::string::npos)
      << refused.output;
  EXPECT_EQ(ok("toggle_gateway_key", {{"id", key_id_}, {"enabled", true}}), nullptr);

  disconnect_all(true);
  for (const auto& file : originals) {
    EXPECT_TRUE(fs::is_symlink(home_ / file.path)) << file.path;
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  }
  EXPECT_EQ(testing::read_file(home_ / ".claude/settings.tmp"), "the user's own notes");
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    EXPECT_EQ(status["hasBackup"], false) << status.dump();
    EXPECT_NE(status["status"], "connected") << status.dump();
  }
  expect_no_gateway_key_left();
  expect_each_cli_through(own);
}

// Settings files as their users write them: Gemini CLI's with comments,
// OpenCode's opencode.jsonc with comments and closing commas, Claude Code's
// in a layout of the user's own (Claude Code reads no comments, and a
// connect refuses a file with one, saying so). Each connects, each CLI
// answers through the gateway, and a remove gives every byte back.
TEST_F(CodingCliRunsTest, CommentedSettingsConnectAndComeBackByteForByte) {
  testing::FakeHttpServer own{serve_upstream};
  const std::string url = own.url("");

  const std::string commented = "{\n  // mine\n  \"model\": \"opus\"\n}\n";
  testing::write_file(home_ / ".claude/settings.json", commented);
  const auto refused = run_cli(network_ + runs_[0].env, "claude", "-p 'Say hello'");
  EXPECT_NE(refused.output.find("Invalid or malformed JSON"), std::string::npos) << refused.output;
  EXPECT_EQ(error("connect_cli_tool",
                  {{"tool", "claude_code"}, {"keyId", key_id_}, {"protocol", "http"}}),
            "Gateway error: Failed to write Claude Code config (rolled back): Gateway error: "
            "Failed to parse JSON: a comment at line 2 column 3 (this file takes none)");
  EXPECT_EQ(testing::read_file(home_ / ".claude/settings.json"), commented);
  EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/claude_code/settings.json"));

  std::vector<UserFile> originals;
  for (const UserFile& file : users_files(url)) {
    if (file.path == ".claude/settings.json" || file.path == ".gemini/settings.json" ||
        file.path == ".config/opencode/opencode.json")
      continue;
    originals.push_back(file);
  }
  originals.push_back(
      {".claude/settings.json",
       "{\n    \"env\" : {\n        \"ANTHROPIC_BASE_URL\" : \"" + url +
           "\",\n        \"ANTHROPIC_AUTH_TOKEN\" : \"user-own-anthropic\"\n    },\n\n"
           "    \"permissions\" : { \"allow\" : [ ] }\n}\n"});
  originals.push_back(
      {".gemini/settings.json",
       "{\n  \"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}, // key\n"
       "  /* no update checks */\n  \"general\": {\"enableAutoUpdate\": false, "
       "\"enableAutoUpdateNotification\": false}\n}\n"});
  originals.push_back(
      {".config/opencode/opencode.jsonc",
       "{\n  // mine\n  \"model\": \"mine/m1\",\n  \"provider\": {\n    \"mine\": {\n      "
       "\"npm\": "
       "\"@ai-sdk/openai-compatible\",\n      \"options\": {\"baseURL\": \"" +
           url +
           "/v1\", \"apiKey\": \"user-own-opencode\"},\n      \"models\": {\"m1\": {\"name\": "
           "\"M1\"}},\n    },\n  },\n}\n"});
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);

  connect_all();
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    if (status["id"] != "cursor") {
      EXPECT_EQ(status["status"], "connected") << status.dump();
    }
  }
  EXPECT_FALSE(fs::exists(home_ / ".config/opencode/opencode.json"));
  // The user's comments are still there while connected.
  EXPECT_NE(testing::read_file(home_ / ".gemini/settings.json").find("/* no update checks */"),
            std::string::npos);
  EXPECT_NE(testing::read_file(home_ / ".config/opencode/opencode.jsonc").find("// mine"),
            std::string::npos);
  expect_through_the_gateway_then_back_to(own, originals);
}

// OpenCode merges opencode.jsonc over opencode.json. A user who adds an
// opencode.jsonc while connected still goes through the gateway, and the
// status says so; the remove takes the entries out of opencode.json and
// gives back the user's model; connected again, the entries go into the
// opencode.jsonc, and a restore gives both files back.
TEST_F(CodingCliRunsTest, OpenCodesTwoFilesAreBothItsFiles) {
  testing::FakeHttpServer own{serve_upstream};
  const UserFile json = users_files(own.url("")).back();
  ASSERT_EQ(json.path, ".config/opencode/opencode.json");
  testing::write_file(home_ / json.path, json.bytes);
  // With its "$schema", which OpenCode writes into a file that lacks one.
  const std::string jsonc =
      "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  // added while connected\n"
      "  \"autoupdate\": false,\n}\n";

  connect("opencode");
  testing::write_file(home_ / ".config/opencode/opencode.jsonc", jsonc);
  EXPECT_EQ(status_of("opencode")["status"], "connected");
  expect_each_cli_through_the_gateway({"opencode"});
  disconnect("opencode", false);
  EXPECT_EQ(testing::read_file(home_ / json.path), json.bytes);
  EXPECT_EQ(testing::read_file(home_ / ".config/opencode/opencode.jsonc"), jsonc);
  EXPECT_EQ(status_of("opencode")["hasBackup"], false);
  expect_no_gateway_key_left();
  expect_each_cli_through(own, {"opencode"});

  // OpenCode has written its "$schema" into opencode.json meanwhile.
  const std::string json_now = testing::read_file(home_ / json.path);
  connect("opencode");
  EXPECT_NE(testing::read_file(home_ / ".config/opencode/opencode.jsonc").find(gateway_key_),
            std::string::npos);
  EXPECT_EQ(testing::read_file(home_ / json.path), json_now);
  expect_each_cli_through_the_gateway({"opencode"});
  disconnect("opencode", true);
  EXPECT_EQ(testing::read_file(home_ / json.path), json_now);
  EXPECT_EQ(testing::read_file(home_ / ".config/opencode/opencode.jsonc"), jsonc);
  expect_no_gateway_key_left();
  expect_each_cli_through(own, {"opencode"});
}

// A user's own Codex provider named "any", with its own key variable: it
// is not taken for the gateway's. Connected, Codex sends the gateway key
// (the user's variable still set), and both ways of disconnecting give the
// provider back whole.
TEST_F(CodingCliRunsTest, AUsersOwnCodexProviderNamedAnyIsTheirs) {
  testing::FakeHttpServer own{serve_upstream};
  const std::string config =
      "# mine\nmodel_provider = \"any\"\n\n[model_providers.any]\nname = \"Mine\"\nbase_url = \"" +
      own.url("") + "/v1\"\nenv_key = \"MY_OWN_KEY\"\nwire_api = \"responses\"\n";
  testing::write_file(home_ / ".codex/config.toml", config);
  const std::string own_key = "MY_OWN_KEY=user-own-openai";
  expect_each_cli_through(own, {"codex"}, own_key);
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore);
    connect("codex");
    EXPECT_EQ(status_of("codex")["status"], "connected");
    expect_each_cli_through_the_gateway({"codex"}, own_key);
    disconnect("codex", restore);
    EXPECT_EQ(testing::read_file(home_ / ".codex/config.toml"), config);
    EXPECT_FALSE(fs::exists(home_ / ".codex/auth.json"));
    expect_each_cli_through(own, {"codex"}, own_key);
  }
}

// A dotfiles manager rewrites ~/.gemini/.env from its template while Gemini
// CLI is connected: the selectedType the connect set in settings.json
// still comes back to the user's own, and the CLI goes back to the user's
// own sign-in instead of asking for an API key the user never had.
TEST_F(CodingCliRunsTest, AValueSetInOneFileComesBackAfterTheOtherWasRewritten) {
  const std::string settings =
      R"({"security": {"auth": {"selectedType": "oauth-personal"}}, "general": )"
      R"({"enableAutoUpdate": false, "enableAutoUpdateNotification": false}})";
  const std::string templated = "# from the template\nGEMINI_MODEL=gemini-2.5-pro\n";
  const std::string own_sign_in = "Manual authorization is required";
  const std::string api_key_asked = "you must specify the GEMINI_API_KEY";
  testing::write_file(home_ / ".gemini/settings.json", settings);
  testing::write_file(home_ / ".gemini/.env", "# mine\nGEMINI_MODEL=gemini-2.5-pro\n");
  trust_project();
  EXPECT_NE(output_of("gemini").find(own_sign_in), std::string::npos);

  connect("gemini");
  expect_each_cli_through_the_gateway({"gemini"});
  testing::write_file(home_ / ".gemini/.env", templated);
  EXPECT_NE(output_of("gemini").find(api_key_asked), std::string::npos);
  EXPECT_EQ(status_of("gemini")["hasBackup"], true);
  disconnect("gemini", false);
  EXPECT_EQ(testing::read_file(home_ / ".gemini/settings.json"), settings);
  EXPECT_EQ(testing::read_file(home_ / ".gemini/.env"), templated);
  const std::string after = output_of("gemini");
  EXPECT_NE(after.find(own_sign_in), std::string::npos) << after;
  EXPECT_EQ(after.find(api_key_asked), std::string::npos) << after;
  expect_no_gateway_key_left();
}

// Claude Code and Gemini CLI read the last of repeated keys: Quick Connect
// edits and reads that member, so the CLI goes through the gateway while
// the status says connected, the folder-trust note follows the member Gemini
// CLI reads, and every byte comes back.
TEST_F(CodingCliRunsTest, RepeatedKeysAreReadAsTheClisReadThem) {
  testing::FakeHttpServer own{serve_upstream};
  const std::string url = own.url("");
  std::vector<UserFile> originals = users_files(url);
  for (UserFile& file : originals) {
    if (file.path == ".claude/settings.json") {
      file.bytes = R"({"env": {"DISABLE_TELEMETRY": "1"}, "permissions": {"allow": []}, "env": )"
                   R"({"ANTHROPIC_BASE_URL": ")" +
                   url + R"(", "ANTHROPIC_AUTH_TOKEN": "user-own-anthropic"}})";
    } else if (file.path == ".gemini/settings.json") {
      file.bytes = R"({"security": {"folderTrust": {"enabled": true}}, "general": )"
                   R"({"enableAutoUpdate": false, "enableAutoUpdateNotification": false}, )"
                   R"("security": {"auth": {"selectedType": "gemini-api-key"}, "folderTrust": )"
                   R"({"enabled": false}}})";
    }
  }
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  expect_each_cli_through(own, {"claude", "gemini"});
  for (const char* tool : {"claude_code", "gemini"}) connect(tool);
  for (const char* tool : {"claude_code", "gemini"}) {
    const Json status = status_of(tool);
    EXPECT_EQ(status["status"], "connected") << status.dump();
    EXPECT_EQ(status["note"], nullptr) << status.dump();  // Gemini CLI's folder trust is off
  }
  const std::size_t own_requests = own.requests().size();
  expect_each_cli_through_the_gateway({"claude", "gemini"});
  EXPECT_EQ(own.requests().size(), own_requests);
  for (const char* tool : {"claude_code", "gemini"}) disconnect(tool, false);
  for (const auto& file : originals)
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  expect_each_cli_through(own, {"claude", "gemini"});
}

// With the gateway stopped the CLIs cannot answer, and the status says so;
// with another program on the port (another home's gateway), they talk to
// it, and the status says that.
TEST_F(CodingCliRunsTest, TheStatusSaysWhenTheGatewayCannotAnswer) {
  for (const char* tool : {"claude_code", "opencode"}) connect(tool);
  for (const char* tool : {"claude_code", "opencode"})
    EXPECT_EQ(status_of(tool)["status"], "connected");
  EXPECT_EQ(ok("stop_gateway"), nullptr);
  // Stopped, the address comes from the settings: the port it ran on.
  const Json entries = Json::parse(testing::read_file(home_ / ".config/opencode/opencode.json"));
  const std::string base = entries["provider"]["tarsk"]["options"]["baseURL"];
  const std::string port = base.substr(base.rfind(':') + 1, base.rfind('/') - base.rfind(':') - 1);
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '" + port + "')");
  for (const auto& [tool, name] :
       {std::pair{"claude_code", "Claude Code"}, std::pair{"opencode", "OpenCode"}}) {
    const Json status = status_of(tool);
    EXPECT_EQ(status["status"], "not_connected") << status.dump();
    EXPECT_EQ(status["note"],
              std::string("The gateway is not running: start it for ") + name + " to reach it.");
  }
  EXPECT_EQ(output_of("opencode", {}, 15).find(kAnswer), std::string::npos);

  testing::FakeHttpServer other([](testing::FakeConnection& c) {
    while (c.read_request(std::chrono::seconds(60)))
      c.respond(401, R"({"error": {"message": "Invalid or disabled API key"}})",
                {{"Content-Type", "application/json"}});
  });
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '" +
       std::to_string(other.port()) + "')");
  connect("opencode");
  const Json status = status_of("opencode");
  EXPECT_EQ(status["status"], "not_connected") << status.dump();
  EXPECT_EQ(status["note"],
            "The gateway is not running, and another program answers on this port: OpenCode "
            "talks to that program. Stop it, or start the gateway on another port and connect "
            "again.");
  const std::string refused = output_of("opencode");
  EXPECT_NE(refused.find("Invalid or disabled API key"), std::string::npos) << refused;
  EXPECT_GT(other.requests().size(), 0u);
}

// Codex reads its providers from an inline table too: one of the user's is
// edited in its own text and comes back byte for byte. A dotfiles link
// whose folder is missing gets that folder for the connect, and loses it at
// the remove.
TEST_F(CodingCliRunsTest, InlineTablesAndFoldersMadeForALink) {
  testing::FakeHttpServer own{serve_upstream};
  const std::string config =
      "model_provider = \"mine\"\nmodel_providers = { mine = { name = "
      "\"Mine\", base_url = \"" +
      own.url("") + "/v1\", wire_api = \"responses\", requires_openai_auth = true } }\n";
  const std::string auth = "{\"OPENAI_API_KEY\": \"user-own-openai\"}\n";
  testing::write_file(home_ / ".codex/config.toml", config);
  testing::write_file(home_ / ".codex/auth.json", auth);
  fs::create_directories(home_ / "dotfiles");
  fs::create_directories(home_ / ".claude");
  fs::create_symlink("../dotfiles/claude/settings.json", home_ / ".claude/settings.json");
  expect_each_cli_through(own, {"codex"});

  for (const char* tool : {"codex", "claude_code"}) connect(tool);
  EXPECT_TRUE(fs::is_regular_file(home_ / "dotfiles/claude/settings.json"));
  expect_each_cli_through_the_gateway({"codex", "claude"});
  for (const char* tool : {"codex", "claude_code"}) disconnect(tool, false);
  EXPECT_EQ(testing::read_file(home_ / ".codex/config.toml"), config);
  EXPECT_EQ(testing::read_file(home_ / ".codex/auth.json"), auth);
  EXPECT_TRUE(fs::is_symlink(home_ / ".claude/settings.json"));
  EXPECT_FALSE(fs::exists(home_ / "dotfiles/claude"));
  EXPECT_TRUE(fs::exists(home_ / "dotfiles"));
  expect_each_cli_through(own, {"codex"});
}

// A file's owning group and ACL stay through a connect and a remove (the
// owning group keeps no access while the ACL gives a group read-write).
TEST_F(CodingCliRunsTest, FilesKeepTheirGroupAndAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the files another owning group needs root";
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  const fs::path settings = home_ / ".claude/settings.json";
  const fs::path config = home_ / ".codex/config.toml";
  ASSERT_EQ(::chown(config.c_str(), 0, 4), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
  core::testing::set_acl(settings,
                         "user::rw-,user:daemon:r--,group::---,group:adm:rw-,mask::rw-,other::---");
  const auto stat_of = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
           std::to_string(info.st_mode & 07777);
  };
  const std::string acl = core::testing::acl_of(settings);
  const std::string config_stat = stat_of(config);
  for (const char* tool : {"claude_code", "codex"}) connect(tool);
  expect_each_cli_through_the_gateway({"claude", "codex"});
  EXPECT_EQ(core::testing::acl_of(settings), acl);
  EXPECT_EQ(stat_of(config), config_stat);
  for (const char* tool : {"claude_code", "codex"}) disconnect(tool, false);
  EXPECT_EQ(core::testing::acl_of(settings), acl);
  EXPECT_EQ(stat_of(config), config_stat);
  for (const auto& file : originals)
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  expect_each_cli_through(own, {"claude", "codex"});
}

// What a stop of the real program leaves, the program held by strace and
// killed at a real system call: Claude Code's settings.json, hard-linked
// into a dotfiles folder, is written in place, and a remove and a restore
// killed between the write and the truncation leave it torn (the user's
// bytes, then the tail of Tarsk's text with the gateway key), which Claude
// Code refuses; the program started again puts the connected file back
// before anything else, and the command run again gives the user's file
// back, the link kept throughout. A connect of Codex killed just before
// the rename of auth.json (at the check that reads the old file again)
// leaves a staging folder nobody else can open, which the start removes.
TEST_F(CodingCliRunsTest, TheRealProgramStoppedInItsWritesLeavesEveryFileAsItWas) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  const fs::path settings = home_ / ".claude/settings.json";
  fs::create_directories(home_ / "dotfiles");
  fs::create_hard_link(settings, home_ / "dotfiles/claude-settings.json");
  const auto links = [&] {
    struct stat info {};
    ::stat(settings.c_str(), &info);
    return info.st_nlink;
  };
  pin_gateway_port();
  connect("claude_code");
  EXPECT_EQ(links(), 2u);
  const std::string connected = testing::read_file(settings);

  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "remove");
    killed_at("ftruncate", settings, "disconnect_cli_tool",
              {{"tool", "claude_code"}, {"restoreBackup", restore}});
    const std::string torn = testing::read_file(settings);
    EXPECT_TRUE(torn.starts_with(originals[0].bytes)) << torn;
    EXPECT_NE(torn.find(gateway_key_), std::string::npos) << torn;
    EXPECT_NE(output_of("claude").find("Invalid or malformed JSON"), std::string::npos);
    EXPECT_TRUE(fs::exists(home_ / ".tarsk/backups/claude_code/settings.json.writing"));

    // The start undoes it before any Quick Connect command.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(
        run_->wait_for("claude_code: 1 write(s) in place that a stop interrupted were undone"));
    EXPECT_EQ(testing::read_file(settings), connected);
    EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/claude_code/settings.json.writing"));
    EXPECT_EQ(status_of("claude_code")["status"], "connected");
    expect_each_cli_through_the_gateway({"claude"});
    disconnect("claude_code", restore);
    EXPECT_EQ(testing::read_file(settings), originals[0].bytes);
    EXPECT_EQ(links(), 2u);
    EXPECT_EQ(testing::read_file(home_ / "dotfiles/claude-settings.json"), originals[0].bytes);
    expect_each_cli_through(own, {"claude"});
    if (!restore) connect("claude_code");
  }

  const fs::path auth = home_ / ".codex/auth.json";
  killed_at("pread64", auth, "connect_cli_tool",
            {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}});
  std::vector<fs::path> staged;
  for (const auto& entry : fs::directory_iterator(home_ / ".codex"))
    if (entry.path().filename().string().starts_with("auth.json.tmp.")) staged.push_back(entry);
  ASSERT_EQ(staged.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(staged[0].c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(testing::read_file(staged[0] / "auth.json").find(gateway_key_), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(run_->wait_for("codex: removed 1 staging file(s) a stop left"));
  EXPECT_FALSE(fs::exists(staged[0]));
  EXPECT_EQ(status_of("codex")["status"], "not_connected");
  EXPECT_EQ(testing::read_file(auth), originals[2].bytes);
  expect_each_cli_through(own, {"codex"});
  connect("codex");
  expect_each_cli_through_the_gateway({"codex"});

  // A remove killed after auth.json was the user's again: half removed,
  // which the status says; Codex sends the user's own key to the gateway.
  killed_at("pread64", home_ / ".codex/config.toml", "disconnect_cli_tool",
            {{"tool", "codex"}, {"restoreBackup", false}});
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(testing::read_file(auth), originals[2].bytes);
  const Json half = status_of("codex");
  EXPECT_EQ(half["status"], "not_connected");
  EXPECT_EQ(half["note"],
            "Codex's configuration is half removed: " + (home_ / ".codex/config.toml").string() +
                " still holds Tarsk's entries, and " + auth.string() +
                " no longer does: remove or restore again.");
  EXPECT_NE(output_of("codex", {}, 30).find("401"), std::string::npos);
  disconnect("codex", false);
  for (const auto& file : originals)
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  expect_no_gateway_key_left();
  expect_each_cli_through(own, {"claude", "codex"});
}

// Each command of the real program killed at real system calls on Codex's
// two files (strace holds it there): at the check of the first just before
// its rename, after the rename at the flush of their folder, at the check
// of the second. Started
// again, nothing the stop left stays beside the files, the status reads
// "connected" exactly when Codex reaches the gateway, and the command run
// again finishes what was stopped: Codex through the gateway, or the
// user's files back byte for byte and Codex through the user's service.
TEST_F(CodingCliRunsTest, EachCommandKilledAtEachRealStepIsFinishedByTheNextOne) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  const fs::path codex = home_ / ".codex";
  pin_gateway_port();
  const struct {
    const char* syscall;
    fs::path path;
    int occurrence;
  } steps[] = {
      {"pread64", codex / "auth.json", 1},
      {"fsync", codex, 1},
      {"pread64", codex / "config.toml", 1},
  };
  for (const std::string op : {"connect", "remove", "restore"}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(op + " killed at " + step.syscall + " of " + step.path.string());
      for (std::size_t i = 2; i < 4; ++i)
        testing::write_file(home_ / originals[i].path, originals[i].bytes);
      if (op != "connect") connect("codex");
      const Json args = op == "connect"
                            ? Json{{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}}
                            : Json{{"tool", "codex"}, {"restoreBackup", op == "restore"}};
      killed_at(step.syscall, step.path,
                op == "connect" ? "connect_cli_tool" : "disconnect_cli_tool", args,
                step.occurrence);
      ASSERT_NO_FATAL_FAILURE(restart());
      const Json status = status_of("codex");
      for (const auto& entry : fs::directory_iterator(codex))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
            << entry.path();
      const std::size_t before = upstream_.requests().size();
      const std::string output = output_of("codex", {}, 30);
      EXPECT_EQ(upstream_.requests().size() > before, status["status"] == "connected")
          << status.dump() << output;

      if (op == "connect") {
        connect("codex");
        expect_each_cli_through_the_gateway({"codex"});
        disconnect("codex", false);
      } else {
        disconnect("codex", op == "restore");
      }
      for (std::size_t i = 2; i < 4; ++i)
        EXPECT_EQ(testing::read_file(home_ / originals[i].path), originals[i].bytes)
            << originals[i].path;
      EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/codex"));
      expect_each_cli_through(own, {"codex"});
    }
  }
}

// "connected" only when the CLI will use the gateway. Where the program's
// own environment (which the CLIs started from the same session share)
// moves a CLI's configuration away from the files Quick Connect writes, or
// holds a value the CLI keeps over them, the CLI does not reach the
// gateway, and the note says why; OpenCode's files follow XDG_CONFIG_HOME
// as OpenCode does, and with GOOGLE_API_KEY set Gemini CLI still sends the
// key of its .env. A Claude Code settings.json over the 2 MiB Claude Code
// reads is not connected. A connected file the user breaks with a typo
// keeps its backup: the restore names the file, and gives the user's file
// back once it reads again.
TEST_F(CodingCliRunsTest, ConnectedOnlyWhenTheCliWillUseTheGateway) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  pin_gateway_port();
  connect_all();
  trust_project();
  testing::write_file(home_ / "opencode-mine.json", R"({"model": "mine/m1"})");
  const std::string h = home_.path().string();
  const struct {
    const char* tool;
    const char* cli;
    std::string variable;
    std::string value;
    bool through_the_gateway;
    std::string note;  // the start of it; empty: none
  } cases[] = {
      {"claude_code", "claude", "CLAUDE_CONFIG_DIR", h + "/work-claude", false,
       "CLAUDE_CONFIG_DIR is set to " + h + "/work-claude in Tarsk's environment"},
      {"codex", "codex", "CODEX_HOME", h + "/work-codex", false,
       "CODEX_HOME is set to " + h + "/work-codex in Tarsk's environment"},
      {"gemini", "gemini", "GEMINI_API_KEY", "AIza-user-own", false,
       "GEMINI_API_KEY is set in Tarsk's environment"},
      {"gemini", "gemini", "GOOGLE_API_KEY", "AIza-user-own", true, "Gemini CLI reads"},
      {"opencode", "opencode", "OPENCODE_CONFIG", h + "/opencode-mine.json", false,
       "OPENCODE_CONFIG is set to " + h + "/opencode-mine.json in Tarsk's environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    fs::create_directories(home_ / "work-claude");
    fs::create_directories(home_ / "work-codex");
    ASSERT_NO_FATAL_FAILURE(restart({{c.variable, c.value}}));
    const Json status = status_of(c.tool);
    EXPECT_EQ(status["status"], c.through_the_gateway ? "connected" : "not_connected")
        << status.dump();
    EXPECT_TRUE(status["note"].is_string() && status["note"].get<std::string>().starts_with(c.note))
        << status.dump();
    // Whether the CLI, started with the same variable, gets an answer
    // through the gateway.
    const std::size_t before = upstream_.requests().size();
    const std::string output =
        output_of(c.cli, c.variable + "=" + testing::shell_quote(c.value), 30);
    EXPECT_EQ(upstream_.requests().size() > before, c.through_the_gateway) << output;
  }
  // The connection made in ~/.config is given back there first, from a
  // start that points OpenCode elsewhere.
  ASSERT_NO_FATAL_FAILURE(restart({{"XDG_CONFIG_HOME", h + "/xdg"}}));
  disconnect("opencode", false);
  EXPECT_EQ(testing::read_file(home_ / ".config/opencode/opencode.json"), originals[6].bytes);
  connect("opencode");
  EXPECT_TRUE(fs::exists(home_ / "xdg/opencode/opencode.json"));
  EXPECT_EQ(status_of("opencode")["status"], "connected");
  expect_each_cli_through_the_gateway({"opencode"}, "XDG_CONFIG_HOME=" + h + "/xdg");
  disconnect("opencode", false);
  ASSERT_NO_FATAL_FAILURE(restart());

  // Longer than Claude Code reads.
  const fs::path settings = home_ / ".claude/settings.json";
  const std::string connected = testing::read_file(settings);
  Json grown = Json::parse(connected);
  grown["notes"] = std::string(5 << 20, 'x');
  testing::write_file(settings, grown.dump());
  EXPECT_NE(output_of("claude").find("File exceeds maxBytes limit"), std::string::npos);
  const Json large = status_of("claude_code");
  EXPECT_EQ(large["status"], "not_connected");
  EXPECT_TRUE(large["note"].get<std::string>().ends_with(
      "Claude Code ignores it, so it will not use the gateway."))
      << large.dump();

  // A comma dropped.
  std::string broken = connected;
  broken.erase(broken.find(','), 1);
  testing::write_file(settings, broken);
  EXPECT_NE(output_of("claude").find("Invalid or malformed JSON"), std::string::npos);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string refused =
        error("disconnect_cli_tool", {{"tool", "claude_code"}, {"restoreBackup", true}});
    EXPECT_TRUE(refused.starts_with("Gateway error: Failed to restore Claude Code config: " +
                                    settings.string() + " does not read (Failed to parse JSON: "))
        << refused;
    EXPECT_EQ(testing::read_file(settings), broken);
    const Json status = status_of("claude_code");
    EXPECT_EQ(status["hasBackup"], true);
    EXPECT_EQ(status["status"], "not_connected");
    EXPECT_TRUE(status["note"].get<std::string>().starts_with(
        settings.string() + " does not read (Failed to parse JSON: "))
        << status.dump();
  }
  testing::write_file(settings, connected);
  disconnect("claude_code", true);
  EXPECT_EQ(testing::read_file(settings), originals[0].bytes);
  expect_each_cli_through(own, {"claude"});
}

// A backup slot belongs to the file it was taken from. OpenCode connected
// from a start with XDG_CONFIG_HOME set (from a terminal): a start
// without it (from the desktop menu) sweeps the staging folder a killed
// connect left there with the key in it, tells where the connection is,
// refuses to connect here until it is given back, and gives the user's
// file back there: OpenCode, started as the user starts it, goes to the
// user's own service with the user's own model again.
TEST_F(CodingCliRunsTest, ABackupBelongsToTheFileItWasTakenFromWhicheverStart) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  const std::string h = home_.path().string();
  const testing::EnvVars terminal = {{"XDG_CONFIG_HOME", h + "/xdg"}};
  const std::string xdg = "XDG_CONFIG_HOME=" + h + "/xdg";
  const fs::path file = home_ / "xdg/opencode/opencode.json";
  testing::write_file(file, originals[6].bytes);
  pin_gateway_port();

  // Killed at the check of the file just before its rename: the staging
  // file holds the key.
  killed_at("pread64", file, "connect_cli_tool",
            {{"tool", "opencode"}, {"keyId", key_id_}, {"protocol", "http"}}, 1, terminal);
  std::vector<fs::path> staged;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with("opencode.json.tmp.")) staged.push_back(entry);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_NE(testing::read_file(staged[0] / "opencode.json").find(gateway_key_), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(run_->wait_for("opencode: removed 1 staging file(s) a stop left"));
  EXPECT_FALSE(fs::exists(staged[0]));
  EXPECT_EQ(testing::read_file(file), originals[6].bytes);

  ASSERT_NO_FATAL_FAILURE(restart(terminal));
  // The user's file as the connect finds it (OpenCode adds "$schema" to a
  // file it reads without one).
  std::string users = testing::read_file(file);
  connect("opencode");
  expect_each_cli_through_the_gateway({"opencode"}, xdg);
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restored" : "removed");
    ASSERT_NO_FATAL_FAILURE(restart());
    const std::string elsewhere =
        "OpenCode's Quick Connect backup belongs to " + file.string() + ", not to " +
        (home_ / ".config/opencode/opencode.json").string() +
        ", where OpenCode started from Tarsk's environment reads its configuration "
        "(XDG_CONFIG_HOME is not set there): remove or restore OpenCode to give " +
        file.string() + " back, then connect again.";
    const Json status = status_of("opencode");
    EXPECT_EQ(status["status"], "not_connected");
    EXPECT_EQ(status["hasBackup"], true);
    EXPECT_EQ(status["note"], elsewhere);
    EXPECT_EQ(
        error("connect_cli_tool", {{"tool", "opencode"}, {"keyId", key_id_}, {"protocol", "http"}}),
        "Gateway error: Failed to write OpenCode config: " + elsewhere);
    EXPECT_FALSE(fs::exists(home_ / ".config/opencode"));
    disconnect("opencode", restore);
    EXPECT_EQ(testing::read_file(file), users);
    EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/opencode"));
    EXPECT_EQ(status_of("opencode")["note"], nullptr);
    expect_no_gateway_key_left();
    expect_each_cli_through(own, {"opencode"}, xdg);
    if (!restore) {
      ASSERT_NO_FATAL_FAILURE(restart(terminal));
      users = testing::read_file(file);
      connect("opencode");
      expect_each_cli_through_the_gateway({"opencode"}, xdg);
    }
  }
}

// A step of a connect, a remove or a restore made to fail at its real
// system call (strace): the folder's flush just after Codex's auth.json is
// renamed into place (EIO), a full disk when the rollback renames the
// user's file back or writes Claude Code's hard-linked settings.json in
// place (ENOSPC). The answer says what is on disk ("(rolled back)" only
// when it was), the status and the CLI agree with it, every file that
// still holds the gateway's entries keeps its backup, and the restore or
// remove run again gives the user's files back.
TEST_F(CodingCliRunsTest, AFailedStepSaysWhatIsOnDiskAndKeepsTheBackup) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  const fs::path codex = home_ / ".codex";
  const fs::path auth = codex / "auth.json";
  const fs::path toml = codex / "config.toml";
  const fs::path settings = home_ / ".claude/settings.json";
  const fs::path config = home_ / ".claude/config.json";
  fs::create_directories(home_ / "dotfiles");
  fs::create_hard_link(settings, home_ / "dotfiles/claude-settings.json");
  const auto links = [&] {
    struct stat info {};
    ::stat(settings.c_str(), &info);
    return info.st_nlink;
  };
  pin_gateway_port();
  const Json connect_codex = {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}};
  const Json connect_claude = {{"tool", "claude_code"}, {"keyId", key_id_}, {"protocol", "http"}};
  const std::string eio = "Input/output error (os error 5)";
  const std::string enospc = "No space left on device (os error 28)";
  const auto expect_users_files = [&] {
    for (const auto& file : originals)
      EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
    EXPECT_EQ(links(), 2u);
    expect_no_gateway_key_left();
    EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/codex"));
    EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/claude_code"));
  };

  // The flush fails after auth.json is in place, on a disk so full that
  // the rollback cannot write the user's file back (another program holds
  // the old one open, as an editor does, so its space stays taken): the
  // answer says auth.json holds the gateway's key, and it does.
  {
    SmallDisk disk(codex);
    if (!disk.mounted()) {
      std::cout << "no tmpfs can be mounted here: the full disk not tried\n";
    } else {
      const int held = ::open(auth.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      disk.fill(4096);
      EXPECT_EQ(failed_at({codex}, "fsync", {"fsync:error=EIO:when=1"}, "connect_cli_tool",
                          connect_codex),
                "Gateway error: Failed to write Codex config: Gateway error: " + auth.string() +
                    " was written, but flushing it to the disk failed: " + eio +
                    "; not rolled back: " + auth.string() +
                    " still holds what Quick Connect wrote (Failed to write temp file beside " +
                    auth.string() + ": " + enospc + ")");
      ::close(held);
      disk.empty();
      EXPECT_NE(testing::read_file(auth).find(gateway_key_), std::string::npos);
      EXPECT_EQ(testing::read_file(toml), originals[3].bytes);
      const Json status = status_of("codex");
      EXPECT_EQ(status["status"], "not_connected");
      EXPECT_EQ(status["hasBackup"], true);
      EXPECT_EQ(status["note"], "Codex's configuration is half connected: " + auth.string() +
                                    " holds Tarsk's entries, and " + toml.string() +
                                    " does not yet: connect or restore again.");
      // Codex sends the gateway's key to the user's own service.
      const std::size_t before = own.requests().size();
      output_of("codex");
      ASSERT_GT(own.requests().size(), before);
      EXPECT_EQ(own.requests().back().header("authorization"), "Bearer " + gateway_key_);
      disconnect("codex", true);
      expect_users_files();
      expect_each_cli_through(own, {"codex"});
    }
  }

  // The flush fails alone: rolled back, and nothing is left.
  EXPECT_EQ(
      failed_at({codex}, "fsync", {"fsync:error=EIO:when=1"}, "connect_cli_tool", connect_codex),
      "Gateway error: Failed to write Codex config (rolled back): Gateway error: " + auth.string() +
          " was written, but flushing it to the disk failed: " + eio);
  expect_users_files();
  expect_each_cli_through(own, {"codex"});

  // Claude Code's config.json cannot be read back just before its rename
  // (EIO), and the rollback's write in place of the hard-linked
  // settings.json finds the disk full: settings.json stays connected, keeps
  // its link and its backup, and Claude Code answers through the gateway as
  // the status says. (The reads are counted on both files: settings.json's
  // check before its write in place is the first.)
  EXPECT_EQ(failed_at({settings, config}, "pread64,pwrite64",
                      {"pread64:error=EIO:when=2", "pwrite64:error=ENOSPC:when=2"},
                      "connect_cli_tool", connect_claude),
            "Gateway error: Failed to write Claude Code config: Gateway error: Failed to rename "
            "temp file over " +
                config.string() + ": " + eio + "; not rolled back: " + settings.string() +
                " still holds what Quick Connect wrote (Failed to write " + settings.string() +
                " in place: " + enospc + ")");
  EXPECT_EQ(links(), 2u);
  EXPECT_EQ(testing::read_file(config), originals[1].bytes);
  const Json status = status_of("claude_code");
  EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(status["hasBackup"], true);
  expect_each_cli_through_the_gateway({"claude"});
  disconnect("claude_code", true);
  expect_users_files();
  expect_each_cli_through(own, {"claude"});

  // The remove and the restore of both, each step made to fail in turn.
  connect("codex");
  connect("claude_code");
  const std::string connected_auth = testing::read_file(auth);
  const std::string connected_settings = testing::read_file(settings);
  EXPECT_EQ(failed_at({settings}, "pwrite64", {"pwrite64:error=ENOSPC:when=1"},
                      "disconnect_cli_tool", {{"tool", "claude_code"}, {"restoreBackup", false}}),
            "Gateway error: Failed to remove Claude Code config fields (rolled back): Gateway "
            "error: Failed to write " +
                settings.string() + " in place: " + enospc);
  EXPECT_EQ(failed_at({settings}, "pwrite64", {"pwrite64:error=ENOSPC:when=1"},
                      "disconnect_cli_tool", {{"tool", "claude_code"}, {"restoreBackup", true}}),
            "Gateway error: Failed to restore backup: Failed to write " + settings.string() +
                " in place: " + enospc);
  EXPECT_EQ(testing::read_file(settings), connected_settings);
  EXPECT_EQ(failed_at({codex}, "fsync", {"fsync:error=EIO:when=1"}, "disconnect_cli_tool",
                      {{"tool", "codex"}, {"restoreBackup", false}}),
            "Gateway error: Failed to remove Codex config fields (rolled back): Gateway error: " +
                auth.string() + " was written, but flushing it to the disk failed: " + eio);
  EXPECT_EQ(testing::read_file(auth), connected_auth);
  for (const char* tool : {"codex", "claude_code"}) {
    EXPECT_EQ(status_of(tool)["status"], "connected") << tool;
    EXPECT_EQ(status_of(tool)["hasBackup"], true) << tool;
  }
  expect_each_cli_through_the_gateway({"claude", "codex"});
  // A restore whose flush fails after auth.json is the user's again: it
  // stays given back, and the status says what is left.
  EXPECT_EQ(failed_at({codex}, "fsync", {"fsync:error=EIO:when=1"}, "disconnect_cli_tool",
                      {{"tool", "codex"}, {"restoreBackup", true}}),
            "Gateway error: Failed to restore backup: " + auth.string() +
                " was written, but flushing it to the disk failed: " + eio);
  EXPECT_EQ(testing::read_file(auth), originals[2].bytes);
  EXPECT_EQ(status_of("codex")["note"], "Codex's configuration is half removed: " + toml.string() +
                                            " still holds Tarsk's entries, and " + auth.string() +
                                            " no longer does: remove or restore again.");
  disconnect("codex", true);
  disconnect("claude_code", false);
  expect_users_files();
  expect_each_cli_through(own, {"claude", "codex"});
}

// The real `codex logout` deletes a connected auth.json: the status tells
// it, a connect again keeps the user's file in its slot, and the restore
// (or the remove) gives it back: Codex goes to the user's service with the
// user's key.
TEST_F(CodingCliRunsTest, AFileCodexLogoutRemovedIsGivenBack) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  const fs::path auth = home_ / ".codex/auth.json";
  const fs::path toml = home_ / ".codex/config.toml";
  pin_gateway_port();
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way == 0 ? "restored" : way == 1 ? "removed" : "connected again, restored");
    for (std::size_t i = 2; i < 4; ++i)
      testing::write_file(home_ / originals[i].path, originals[i].bytes);
    connect("codex");
    expect_each_cli_through_the_gateway({"codex"});
    const auto logout = run_cli("", "codex", "logout", 60);
    ASSERT_EQ(logout.exit_code, 0) << logout.output;
    ASSERT_FALSE(fs::exists(auth));
    const Json status = status_of("codex");
    EXPECT_EQ(status["hasBackup"], true);
    EXPECT_EQ(status["note"], "Codex's configuration is half removed: " + toml.string() +
                                  " still holds Tarsk's entries, and " + auth.string() +
                                  " no longer does: remove or restore again.");
    if (way == 2) {
      connect("codex");
      expect_each_cli_through_the_gateway({"codex"});
    }
    disconnect("codex", way != 1);
    EXPECT_EQ(testing::read_file(auth), originals[2].bytes);
    EXPECT_EQ(testing::read_file(toml), originals[3].bytes);
    EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/codex"));
    expect_no_gateway_key_left();
    expect_each_cli_through(own, {"codex"});
  }
}

// The status reads each file as its CLI does. A connected Claude Code
// settings.json with a comment, a closing comma or NUL bytes after its
// object, and a Gemini CLI settings.json with a closing comma, are refused
// by the CLI, and the status says the file does not read; a comment in
// Gemini CLI's is read, and stays connected. OPENCODE_CONFIG_CONTENT in the
// program's environment is named when it keeps OpenCode off the gateway.
// A connect killed between Codex's two files is told "connect or restore
// again".
TEST_F(CodingCliRunsTest, TheStatusReadsEachFileAsItsCliDoes) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  pin_gateway_port();
  connect_all();
  trust_project();
  const struct {
    const char* tool;
    const char* cli;
    const char* path;
    std::string edit;     // put before the last closing brace, or after it ("!" first)
    const char* refused;  // what the CLI says; none: it still answers through the gateway
  } cases[] = {
      {"claude_code", "claude", ".claude/settings.json", "// mine\n", "Invalid or malformed JSON"},
      {"claude_code", "claude", ".claude/settings.json", ", \"x\": 1,",
       "Invalid or malformed JSON"},
      {"claude_code", "claude", ".claude/settings.json", std::string("!\0\0", 3),
       "Invalid or malformed JSON"},
      {"gemini", "gemini", ".gemini/settings.json", ", \"x\": 1,",
       "Please fix the configuration file(s) and try again."},
      {"gemini", "gemini", ".gemini/settings.json", "/* mine */", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" + ") + c.edit);
    const fs::path path = home_ / c.path;
    const std::string connected = testing::read_file(path);
    std::string edited = connected;
    if (c.edit.starts_with('!')) {
      edited += c.edit.substr(1);
    } else {
      edited.insert(edited.rfind('}'), c.edit);
    }
    testing::write_file(path, edited);
    const Json status = status_of(c.tool);
    if (c.refused == nullptr) {
      EXPECT_EQ(status["status"], "connected") << status.dump();
      expect_each_cli_through_the_gateway({c.cli});
    } else {
      EXPECT_EQ(status["status"], "not_connected");
      EXPECT_TRUE(status["note"].is_string() &&
                  status["note"].get<std::string>().starts_with(path.string() +
                                                                " does not read (Failed to parse "
                                                                "JSON: "))
          << status.dump();
      const std::size_t through_gateway = upstream_.requests().size();
      const std::string output = output_of(c.cli);
      EXPECT_NE(output.find(c.refused), std::string::npos) << output;
      EXPECT_EQ(upstream_.requests().size(), through_gateway);
    }
    testing::write_file(path, connected);
  }

  const std::string h = home_.path().string();
  for (const std::string& content :
       {std::string(R"({"model": "mine/m1"})"),
        std::string(R"({"provider": {"tarsk": {"options": {"baseURL": ")") + own.url("") +
            R"(/v1"}}}})"}) {
    SCOPED_TRACE(content);
    ASSERT_NO_FATAL_FAILURE(restart({{"OPENCODE_CONFIG_CONTENT", content}}));
    const Json status = status_of("opencode");
    EXPECT_EQ(status["status"], "not_connected");
    EXPECT_EQ(status["note"],
              "OPENCODE_CONFIG_CONTENT is set in Tarsk's environment: OpenCode started from it "
              "reads that text over its files, and what it sets there keeps OpenCode off the "
              "gateway.");
    const std::size_t before = upstream_.requests().size();
    const std::size_t own_before = own.requests().size();
    const std::string output =
        output_of("opencode", "OPENCODE_CONFIG_CONTENT=" + testing::shell_quote(content));
    EXPECT_EQ(upstream_.requests().size(), before) << output;
    EXPECT_GT(own.requests().size(), own_before) << output;
  }
  ASSERT_NO_FATAL_FAILURE(restart());

  disconnect("codex", false);
  killed_at("pread64", home_ / ".codex/config.toml", "connect_cli_tool",
            {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}});
  ASSERT_NO_FATAL_FAILURE(restart());
  const Json half = status_of("codex");
  EXPECT_EQ(half["status"], "not_connected");
  EXPECT_EQ(half["note"],
            "Codex's configuration is half connected: " + (home_ / ".codex/auth.json").string() +
                " holds Tarsk's entries, and " + (home_ / ".codex/config.toml").string() +
                " does not yet: connect or restore again.");
  disconnect("codex", true);
  disconnect_all(false);
  for (const auto& file : originals)
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  expect_no_gateway_key_left();
  expect_each_cli_through(own);
}

// The program run as a user without root, whose home it is: a file of
// root's that the user may write through its group is written in place and
// keeps its owner; a file in a folder the user made read-only, and a link
// to /dev/null, are refused by name.
class CodingCliWithoutRootTest : public CodingCliRunsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "setting up another user's home needs root";
    core::testing::give_tree(home_.path(), 65534, 65534);
    launcher_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=4", "--"};
    ASSERT_NO_FATAL_FAILURE(CodingCliRunsTest::SetUp());
  }
};

TEST_F(CodingCliWithoutRootTest, FilesOfOthersKeepTheirOwnerOrAreRefusedByName) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  fs::remove(home_ / ".gemini/settings.json");
  fs::create_symlink("/dev/null", home_ / ".gemini/settings.json");
  core::testing::give_tree(home_.path(), 65534, 65534);
  const fs::path settings = home_ / ".claude/settings.json";
  ASSERT_EQ(::chown(settings.c_str(), 0, 4), 0);
  ASSERT_EQ(::chmod(settings.c_str(), 0660), 0);
  ASSERT_EQ(::chmod((home_ / ".codex").c_str(), 0555), 0);

  connect("claude_code");
  struct stat info {};
  ASSERT_EQ(::stat(settings.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 4u);
  expect_each_cli_through_the_gateway({"claude"});
  EXPECT_EQ(
      error("connect_cli_tool", {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}}),
      "Gateway error: " + (home_ / ".codex/auth.json").string() + " is in a read-only folder (" +
          (home_ / ".codex").string() +
          "): make the folder writable for Quick Connect to change the file");
  EXPECT_EQ(
      error("connect_cli_tool", {{"tool", "gemini"}, {"keyId", key_id_}, {"protocol", "http"}}),
      "Gateway error: " + (home_ / ".gemini/settings.json").string() +
          " leads to /dev/null, which is not a regular file: Quick Connect changes only "
          "regular files");
  EXPECT_TRUE(fs::is_symlink(home_ / ".gemini/settings.json"));

  disconnect("claude_code", false);
  ASSERT_EQ(::stat(settings.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  for (const auto& file : originals) {
    if (file.path == ".gemini/settings.json") continue;
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  }
  expect_each_cli_through(own, {"claude", "codex"});
  ::chmod((home_ / ".codex").c_str(), 0755);
}

// Without root, a root-owned settings.json of the user's group (0660) is
// written in place and keeps its owner: a remove killed between the write
// and the truncation leaves it torn until the program starts again, which
// puts the connected file back; the remove run again gives the user's own
// back, every time with root's ownership and the file's bits.
TEST_F(CodingCliWithoutRootTest, AWriteInPlaceKilledHalfWayIsUndoneAtTheNextStart) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);
  core::testing::give_tree(home_.path(), 65534, 65534);
  const fs::path settings = home_ / ".claude/settings.json";
  ASSERT_EQ(::chown(settings.c_str(), 0, 4), 0);
  ASSERT_EQ(::chmod(settings.c_str(), 0660), 0);
  const auto owner_and_bits = [&] {
    struct stat info {};
    ::stat(settings.c_str(), &info);
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
           std::to_string(info.st_mode & 07777);
  };
  pin_gateway_port();
  connect("claude_code");
  EXPECT_EQ(owner_and_bits(), "0:4 432");
  const std::string connected = testing::read_file(settings);
  expect_each_cli_through_the_gateway({"claude"});

  killed_at("ftruncate", settings, "disconnect_cli_tool",
            {{"tool", "claude_code"}, {"restoreBackup", false}});
  const std::string torn = testing::read_file(settings);
  EXPECT_TRUE(torn.starts_with(originals[0].bytes)) << torn;
  EXPECT_NE(torn, originals[0].bytes);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status_of("claude_code")["status"], "connected");
  EXPECT_EQ(testing::read_file(settings), connected);
  EXPECT_EQ(owner_and_bits(), "0:4 432");
  expect_each_cli_through_the_gateway({"claude"});
  disconnect("claude_code", false);
  EXPECT_EQ(testing::read_file(settings), originals[0].bytes);
  EXPECT_EQ(owner_and_bits(), "0:4 432");
  expect_each_cli_through(own, {"claude"});
}

}  // namespace
}  // namespace tarsk
