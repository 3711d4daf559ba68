/*
 * Runs commands in process against a table the test fills, over a fresh database and an
 * `AppState`. Every call form ends in `run_as`, which looks the command up, builds the invocation
 * and hands it to `run_command` with `app_`. `ok` and `error` sit on top of `call` and check the
 * kind of the answer. Set-up and `add_commands` come first, since a command is found only once it
 * is in the table.
 */
#include "app/testing/command_fixture.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/crypto.hpp"

namespace tarsk::app::command_testing {

CommandTest::CommandTest() = default;
CommandTest::~CommandTest() = default;

// A fatal assertion leaves only the function it stands in, so the wrapper is needed to stop here
// when `open_app` fails.
void CommandTest::SetUp() { ASSERT_NO_FATAL_FAILURE(open_app({})); }

void CommandTest::open_app(const std::filesystem::path& app_subfolder) {
  ASSERT_NO_FATAL_FAILURE(db_.open());
  std::array<std::uint8_t, core::MasterKey::kSize> key{};
  key.fill(0x5a);
  state_ = std::make_shared<AppState>(db_.dir().path() / app_subfolder, "sqlite:test", db_.pool(),
                                      core::MasterKey(key));
  ASSERT_TRUE(states_.manage(state_));
  // This is the only field of the handle set here; a test whose commands need windows or events
  // fills those in itself.
  app_.states = &states_;
}

void CommandTest::add_commands(std::vector<CommandSpec> specs) {
  auto added = table_.add_all(std::move(specs));
  ASSERT_TRUE(added) << added.error();
}

platform::InvokeAnswer CommandTest::call(const std::string& command, const Json& args) {
  return call_text(command, base::json::compact(args));
}

// The text goes on unparsed, so a test can send malformed JSON too.
platform::InvokeAnswer CommandTest::call_text(const std::string& command, std::string payload) {
  return run_as(window_label_, command, std::move(payload));
}

platform::InvokeAnswer CommandTest::call_as(std::string_view window, const std::string& command,
                                            const Json& args) const {
  return run_as(window, command, base::json::compact(args));
}

platform::InvokeAnswer CommandTest::call_as(std::string_view window,
                                            const std::string& command) const {
  return run_as(window, command, "{}");
}

platform::InvokeAnswer CommandTest::run_as(std::string_view window, const std::string& command,
                                           std::string payload) const {
  const CommandSpec* spec = table_.find(command);
  if (spec == nullptr) {
    // `ASSERT_` macros need a void function, so the failure is recorded and an error answer
    // returned. `error` would accept that answer, but the test still fails.
    ADD_FAILURE() << "no command " << command;
    return platform::InvokeAnswer::error("no command " + command);
  }
  platform::Invocation invocation;
  invocation.command = command;
  invocation.payload = std::move(payload);
  invocation.window_label = std::string(window);
  return run_command(*spec, invocation, app_);
}

Json CommandTest::ok(const std::string& command, const Json& args) {
  auto answer = call(command, args);
  EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << command << ": " << answer.body;
  if (answer.kind != platform::InvokeAnswer::Kind::Json) return Json();
  auto parsed = base::json::parse(answer.body);
  EXPECT_TRUE(parsed) << command << " answered " << answer.body;
  // A command that answers `null` gives the same value as a failure; only the recorded failure
  // tells them apart.
  return parsed ? std::move(*parsed) : Json();
}

Json CommandTest::ok(const std::string& command) { return ok(command, Json::object()); }

std::string CommandTest::error(const std::string& command, const Json& args) {
  auto answer = call(command, args);
  EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Error)
      << command << " answered " << answer.body;
  return answer.body;
}

std::string CommandTest::error(const std::string& command) {
  return error(command, Json::object());
}

}  // namespace tarsk::app::command_testing
