#pragma once

// The fixture of the end-to-end tests: the real program started with a
// temporary HOME, and its commands called through the bridge.
//
//   class MyE2eTest : public testing::ProgramTest {
//    protected:
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
//   };
//   TEST_F(MyE2eTest, Answers) {
//     EXPECT_EQ(ok("get_thing", {{"id", "a"}}), Json("a"));
//     EXPECT_EQ(error("get_thing", Json::object()), "invalid args ...");
//   }

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::testing {

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest();
  ~ProgramTest() override;

  // Starts the program with `env` on top of its test environment and reads
  // its bridge; a program that does not come up is a fatal failure.
  void start(EnvVars env = {});

  // Posts a command with `args` as its argument object, or with `payload`
  // as the argument text, and waits up to `command_timeout_` for the answer.
  BridgeAnswer call(const std::string& command, const nlohmann::ordered_json& args);
  BridgeAnswer call_text(const std::string& command, std::string payload);
  // The result of a command expected to succeed (status 200); null after a
  // failure, which fails the test.
  nlohmann::ordered_json ok(const std::string& command, const nlohmann::ordered_json& args);
  nlohmann::ordered_json ok(const std::string& command);  // empty argument object
  // The error text of a command expected to fail (the body is a JSON string;
  // another body is given as it stands). A success fails the test.
  std::string error(const std::string& command, const nlohmann::ordered_json& args);

  // Posts a command that may never answer (a restore restarts the program
  // under it) on a thread of its own, which ends with the answer or the
  // connection; the answer's status goes to `status` when one comes.
  std::thread post_in_background(const std::string& command, const nlohmann::ordered_json& args,
                                 std::optional<int>* status = nullptr);
  // The same to the bridge of another program.
  static std::thread post_in_background(const platform::BridgeInfo& bridge,
                                        const std::string& command,
                                        const nlohmann::ordered_json& args,
                                        std::optional<int>* status = nullptr);
  // Waits up to two minutes for the restarted program's bridge (a token
  // other than `old_token`) and takes it, then calls `ready_command`, which
  // waits for the end of the new program's set-up, so that the test touches
  // no file while a restore is applied. False when it never came.
  bool await_restart(const std::string& old_token, const std::string& ready_command);

  // A provider of `type` (an OpenAI-style "custom" one unless said) named
  // `name` at `api_host`, with one enabled chat model `model` and the key
  // `key` (none when empty); its id.
  std::string add_chat_provider(const std::string& api_host, const std::string& model,
                                const std::string& key, const std::string& type = "custom",
                                const std::string& name = "Fake");

  // A provider stored under `id` (custom, enabled, no key, no models), for
  // a test whose conversations only need to name one that is there.
  void add_provider_row(const std::string& id);

  // Backups into `backup_dir` (automatic ones off), to a WebDAV folder
  // ("/dav/") and an S3 bucket ("bucket", prefix "tarsk/", path style, static
  // keys) at `host`.
  void save_backup_targets(const std::filesystem::path& backup_dir, const std::string& host);

  // Fails the test for every file of the program's data folder, and for the
  // program's output, that holds `secret`.
  void expect_secret_nowhere(std::string_view secret);

  // A connection of the test's own to the program's database.
  base::sqlite::Connection open_program_database();
  // Runs `sql` on the program's database; a failure fails the test.
  void exec(const std::string& sql);
  // The first column of every row `sql` gives, as text.
  std::vector<std::string> column(const std::string& sql);

  TempDir home_;
  // What `start` runs the program through (TarskRun's launcher).
  std::vector<std::string> launcher_;
  std::optional<TarskRun> run_;
  platform::BridgeInfo info_;
  std::chrono::milliseconds command_timeout_ = std::chrono::seconds(30);
};

}  // namespace tarsk::testing
