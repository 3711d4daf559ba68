/*
 * Starts the program on request and reaches it in two ways: by HTTP over its bridge and directly
 * through its SQLite file. `start` has to come first, because it fills `run_` and `info_`, which
 * the commands, the file checks and the database helpers rely on. Commands pass from `ok` and
 * `error` through `call` to `call_text`, which posts them to the bridge in `info_`. The database
 * helpers open a new connection for each statement. After a restart, `await_restart` replaces
 * `info_`, so that later calls reach the new program.
 */
#include "tests/e2e_support/program_fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iostream>
#include <string>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/files.hpp"

namespace tarsk::testing {

ProgramTest::ProgramTest() = default;
// The output has to be read here, while `run_` still exists. Members are destroyed after this body
// in reverse order of declaration, so `run_` ends the program before `home_` goes.
ProgramTest::~ProgramTest() {
  // A failed test shows the end of what the program wrote: a program that
  // died under it says why there.
  if (!run_ || !::testing::Test::HasFailure()) return;
  const std::string output = run_->output();
  // Output of 20,000 bytes, for example, is shown from offset 20,000 - 16,384 = 3,616; output of
  // 16,384 bytes or fewer is shown whole.
  constexpr std::size_t kTail = 16 * 1024;
  std::cerr << "--- the program's output" << (output.size() > kTail ? " (its end)" : "") << " ---\n"
            << (output.size() > kTail ? output.substr(output.size() - kTail) : output)
            << "\n--- end of the program's output ---\n";
}

void ProgramTest::start(EnvVars env) {
  // `emplace` destroys an earlier run before it builds the next, which ends the old program first.
  // `launcher_` is copied rather than moved, so a second `start` uses the same launcher.
  run_.emplace(home_.path(), std::move(env), std::vector<std::string>{}, launcher_);
  ASSERT_NO_FATAL_FAILURE(connect_bridge(*run_, info_));
}

BridgeAnswer ProgramTest::call(const std::string& command, const nlohmann::ordered_json& args) {
  return call_text(command, base::json::compact(args));
}

// The payload is sent without being parsed, which lets a test post text that is not valid JSON.
BridgeAnswer ProgramTest::call_text(const std::string& command, std::string payload) {
  platform::HttpReply reply = post_command(info_, command, std::move(payload), command_timeout_);
  return {reply.status, std::move(reply.body)};
}

nlohmann::ordered_json ProgramTest::ok(const std::string& command,
                                       const nlohmann::ordered_json& args) {
  BridgeAnswer answer = call(command, args);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // method has to return one.
  EXPECT_EQ(answer.status, 200) << command << " " << base::json::compact(args) << " -> "
                                << answer.body;
  return answer.status == 200 ? answer.json() : nlohmann::ordered_json();
}

nlohmann::ordered_json ProgramTest::ok(const std::string& command) {
  return ok(command, nlohmann::ordered_json::object());
}

std::string ProgramTest::error(const std::string& command, const nlohmann::ordered_json& args) {
  BridgeAnswer answer = call(command, args);
  EXPECT_NE(answer.status, 200) << command << ": " << answer.body;
  if (answer.status == 200) return {};
  // The parse may fail or give something other than a string; either way the raw body is returned,
  // so the test still sees what came back.
  auto parsed = base::json::parse(answer.body);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : answer.body;
}

std::thread ProgramTest::post_in_background(const std::string& command,
                                            const nlohmann::ordered_json& args,
                                            std::optional<int>* status) {
  return post_in_background(info_, command, args, status);
}

std::thread ProgramTest::post_in_background(const platform::BridgeInfo& bridge,
                                            const std::string& command,
                                            const nlohmann::ordered_json& args,
                                            std::optional<int>* status) {
  // Port, token and body are copied into the thread, because `info_` may be replaced by
  // `await_restart` while the request is still open. `status` stays a plain pointer: its target
  // must outlive the thread and should be read only after the join.
  return std::thread([port = bridge.port, token = bridge.token, command,
                      body = base::json::compact(args), status] {
    platform::LoopbackHttpClient client(port, std::chrono::minutes(2));
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/" + command;
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = body;
    auto reply = client.send(request);
    // Without a reply `*status` keeps its earlier value, so an empty optional after the join means
    // that no answer came.
    if (reply && status != nullptr) *status = reply->status;
  });
}

bool ProgramTest::await_restart(const std::string& old_token, const std::string& ready_command) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = platform::read_bridge_info(run_->data_dir());
    // The old program's bridge details can still be readable at this point, so a successful read
    // is not enough; only a changed token shows the restart. A failed read counts as not yet there
    // and is tried again.
    if (read && read->token != old_token) {
      // `old_token` may refer to `info_.token` itself, as when `restore_through_restart` passes
      // it, so it must not be read after this assignment.
      info_ = *read;
      // This call has its own limit, `command_timeout_`, on top of the two minutes: with the
      // default 30 s the whole wait can reach about two and a half minutes.
      return call(ready_command, nlohmann::ordered_json::object()).status == 200;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string ProgramTest::add_chat_provider(const std::string& api_host, const std::string& model,
                                           const std::string& key, const std::string& type,
                                           const std::string& name) {
  // The provider has to be created first, because the program chooses the id under which the
  // models and the key are then saved.
  const nlohmann::ordered_json provider =
      ok("create_provider",
         {{"input",
           {{"name", name}, {"provider_type", type}, {"api_host", api_host}, {"enabled", true}}}});
  const std::string id = provider.value("id", "");
  // The brace depth decides the JSON shape: `models` becomes an array holding one object, and
  // `{"TextChat"}` an array holding one string.
  ok("save_models", {{"providerId", id},
                     {"models",
                      {{{"provider_id", id},
                        {"model_id", model},
                        {"name", model},
                        {"model_type", "Chat"},
                        {"capabilities", {"TextChat"}},
                        {"enabled", true}}}}});
  if (!key.empty()) ok("add_provider_key", {{"providerId", id}, {"rawKey", key}});
  return id;
}

void ProgramTest::save_backup_targets(const std::filesystem::path& backup_dir,
                                      const std::string& host) {
  ok("update_backup_settings", {{"backupSettings",
                                 {{"enabled", false},
                                  {"intervalHours", 24},
                                  {"maxCount", 5},
                                  {"backupDir", backup_dir.string()}}}});
  ok("save_webdav_config", {{"config",
                             {{"host", host},
                              {"username", "me"},
                              {"password", "pw"},
                              {"path", "/dav/"},
                              {"acceptInvalidCerts", false}}}});
  ok("save_s3_config", {{"config",
                         {{"bucket", "bucket"},
                          {"region", "us-east-1"},
                          {"prefix", "tarsk/"},
                          {"endpointUrl", host},
                          {"forcePathStyle", true},
                          {"useDefaultCredentials", false},
                          {"accessKeyId", "AKID"},
                          {"secretAccessKey", "secret"},
                          {"sessionToken", nullptr}}}});
}

void ProgramTest::expect_secret_nowhere(std::string_view secret) {
  // Searches the raw bytes of each regular file, so a secret inside a longer text or a database
  // page is found too. EXPECT lets the walk go on, so that one run names each file that holds it.
  // An empty `secret` matches at position 0 and would fail for every file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run_->data_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
  }
  EXPECT_EQ(run_->output().find(secret), std::string::npos) << run_->output();
}

base::sqlite::Connection ProgramTest::open_program_database() {
  return open_test_database(run_->data_dir() / "tarsk.db");
}

// Writes the row straight into the table instead of calling `create_provider`, so that the test
// can choose the id. The id is pasted into the SQL and must not contain a single quote.
void ProgramTest::add_provider_row(const std::string& id) {
  exec(
      "INSERT INTO providers (id, name, provider_type, api_host, created_at, updated_at) "
      "VALUES ('" +
      id + "', 'Named', 'custom', 'http://127.0.0.1:9', 1, 1)");
}

void ProgramTest::exec(const std::string& sql) {
  auto conn = open_program_database();
  auto done = conn.execute(sql);
  // A failed ASSERT leaves only this method; a caller that must stop as well has to wrap the call
  // in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

std::vector<std::string> ProgramTest::column(const std::string& sql) {
  auto conn = open_program_database();
  return query_column(conn, sql);
}

}  // namespace tarsk::testing
