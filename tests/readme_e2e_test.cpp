// The README's first five minutes, run as they stand: its shell blocks are
// read from README.md and run against the real program, with HOME in a
// temporary folder and the provider's address pointed at a loopback model
// service. Three terminals: the program, the event stream, the commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/process/child_process.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// What the README's blocks name, and the test replaces or looks for.
constexpr std::string_view kSection = "## The first five minutes";
constexpr std::string_view kProviderAddress = "https://api.openai.com";
constexpr std::string_view kRawKeyMember = "\"rawKey\": \"";

// The ```sh blocks of the section, in order.
std::vector<std::string> section_blocks(const std::string& readme) {
  std::vector<std::string> blocks;
  const std::size_t start = readme.find(std::string(kSection) + "\n");
  if (start == std::string::npos) return blocks;
  std::size_t end = readme.find("\n## ", start + kSection.size());
  if (end == std::string::npos) end = readme.size();
  const std::string section = readme.substr(start, end - start);
  std::size_t at = 0;
  while ((at = section.find("\n```sh\n", at)) != std::string::npos) {
    const std::size_t body = at + 7;
    const std::size_t close = section.find("\n```\n", body - 1);
    if (close == std::string::npos) break;
    blocks.push_back(section.substr(body, close + 1 - body));
    at = close + 4;
  }
  return blocks;
}

// A model service that speaks chat completions: the reply streamed when the
// request asks for a stream (the turn), whole otherwise (the title).
void serve_completions(testing::FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    auto body = base::json::parse(request->body);
    if (!body || !body->value("stream", false)) {
      conn.respond(
          200,
          R"({"id":"t","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"First steps"},"finish_reason":"stop"}]})",
          {{"Content-Type", "application/json"}});
      continue;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    conn.write_sse(testing::chat_delta({{"content", "Hello"}}));
    conn.write_sse(testing::chat_delta({{"content", " from the loopback service"}}));
    conn.write_sse(testing::chat_delta(Json::object(), "stop"));
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

bool file_holds(const std::filesystem::path& file, std::string_view text,
                std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (testing::read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ReadmeE2eTest, TheFirstFiveMinutesWorkAsWritten) {
  const std::string readme = testing::read_file(testing::source_dir() + "/README.md");
  const std::vector<std::string> blocks = section_blocks(readme);
  ASSERT_EQ(blocks.size(), 4u) << "README.md's \"" << kSection
                               << "\" should hold four sh blocks: start, events, a message, stop";
  const std::string& start = blocks[0];
  const std::string& events = blocks[1];
  std::string message = blocks[2];
  const std::string& stop = blocks[3];

  // 1. `scripts/run` ends by starting the built program, which is what runs
  // here (installing and building are the test tree's own business).
  ASSERT_EQ(start, "scripts/run\n");
  EXPECT_THAT(testing::read_file(testing::source_dir() + "/scripts/run"),
              HasSubstr("\nexec build/bin/tarsk \"$@\"\n"));
  testing::TempDir home;
  testing::TempDir folder;  // the repository's folder, as far as the blocks see it
  std::filesystem::create_directories(folder.path() / "build" / "bin");
  std::filesystem::create_symlink(testing::tarsk_program(),
                                  folder.path() / "build" / "bin" / "tarsk");
  testing::TarskRun program(home.path());
  ASSERT_TRUE(program.wait_for("Tarsk is ready")) << program.output();

  // 2. The event stream, in a terminal of its own.
  const auto events_file = folder.path() / "events.txt";
  base::process::SpawnOptions watch;
  watch.argv = {"bash", "-c",
                "exec >" + testing::shell_quote(events_file.string()) + " 2>&1\n" + events};
  watch.cwd = folder.path();
  watch.env = {{"HOME", home.path().string()}};
  auto watcher = base::process::ChildProcess::spawn(watch);
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE(file_holds(events_file, ": connected", 30s)) << testing::read_file(events_file);

  // 3. and 4. in one terminal: the provider's address is the loopback
  // service's; the user reads the events until the reply has ended.
  testing::FakeHttpServer service(serve_completions);
  const std::size_t address = message.find(kProviderAddress);
  ASSERT_NE(address, std::string::npos)
      << "the README's provider is no longer at " << kProviderAddress << ":\n"
      << message;
  message.replace(address, kProviderAddress.size(), service.url(""));
  const std::size_t key_at = message.find(kRawKeyMember);
  ASSERT_NE(key_at, std::string::npos) << message;
  const std::size_t key_start = key_at + kRawKeyMember.size();
  const std::string key = message.substr(key_start, message.find('"', key_start) - key_start);
  const std::string wait_for_the_reply =
      "for i in $(seq 1200); do grep -q '^event: chat-stream-terminal' " +
      testing::shell_quote(events_file.string()) + " && break; sleep 0.05; done\n";
  const auto script = folder.path() / "commands.sh";
  testing::write_file(script, "set -euo pipefail\n" + message + wait_for_the_reply + stop);
  const auto session =
      testing::run_command("cd " + testing::shell_quote(folder.path().string()) +
                           " && HOME=" + testing::shell_quote(home.path().string()) + " bash " +
                           testing::shell_quote(script.string()));
  EXPECT_EQ(session.exit_code, 0) << session.output;
  // send_message's answer, the stored exchange, force_quit's null.
  EXPECT_THAT(session.output, HasSubstr("\"role\":\"user\",\"content\":\"Hello!\""));
  EXPECT_THAT(session.output,
              HasSubstr("user: Hello!\nassistant: Hello from the loopback service\nnull\n"));

  // The program stopped, and with it the event stream.
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  EXPECT_TRUE(watcher->wait_for(30s).has_value());
  const std::string seen = testing::read_file(events_file);
  EXPECT_THAT(seen, HasSubstr("event: chat-stream-chunk\ndata: "));
  EXPECT_THAT(seen, HasSubstr("\"content\":\" from the loopback service\""));
  EXPECT_THAT(seen, HasSubstr("event: chat-stream-terminal\ndata: "));
  EXPECT_THAT(seen, HasSubstr("\"outcome\":\"complete\""));

  // The turn reached the service with the README's key and model.
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  const auto& turn = requests.front();
  EXPECT_EQ(turn.target, "/v1/chat/completions");
  EXPECT_EQ(turn.header("Authorization").value_or(""), "Bearer " + key);
  EXPECT_THAT(turn.body, HasSubstr("\"model\":\"gpt-4o-mini\""));
}

}  // namespace
}  // namespace tarsk
