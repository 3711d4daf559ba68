#pragma once

// The fixture of the command tests: commands run in process the way the
// dispatcher runs them (arguments read, handler called, answer encoded),
// over a migrated database in a temporary folder with an `AppState` on it.
//
//   class MyCommandsTest : public command_testing::CommandTest {
//    protected:
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
//       add_commands(my_commands());
//     }
//   };
//   TEST_F(MyCommandsTest, Answers) {
//     EXPECT_EQ(ok("get_thing", {{"id", "a"}}), Json("a"));
//     EXPECT_EQ(error("get_thing", Json::object()), "invalid args ...");
//   }

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "core/testing/migrated_database.hpp"
#include "platform/invocation.hpp"

namespace tarsk::app::command_testing {

class CommandTest : public ::testing::Test {
 public:
  // A command run from the window `window` (with an empty argument object
  // when none is given); safe on any thread while the table is not changed.
  platform::InvokeAnswer call_as(std::string_view window, const std::string& command,
                                 const Json& args) const;
  platform::InvokeAnswer call_as(std::string_view window, const std::string& command) const;

 protected:
  CommandTest();
  ~CommandTest() override;

  // Opens the database and registers an `AppState` whose folder is the
  // temporary folder.
  void SetUp() override;
  // Opens the database and registers an `AppState` whose folder is
  // `app_subfolder` of the temporary folder; a failure fails the test.
  void open_app(const std::filesystem::path& app_subfolder);

  // Adds commands to the table; a refusal fails the test.
  void add_commands(std::vector<CommandSpec> specs);

  // Runs a command of the table with `args` as its argument object, or with
  // `payload` as the argument text. A name not in the table fails the test.
  platform::InvokeAnswer call(const std::string& command, const Json& args);
  platform::InvokeAnswer call_text(const std::string& command, std::string payload);
  // The JSON answer of a command expected to succeed; null after a failure,
  // which fails the test.
  Json ok(const std::string& command, const Json& args);
  Json ok(const std::string& command);  // with an empty argument object
  // The error text of a command expected to fail; a success fails the test.
  std::string error(const std::string& command, const Json& args);
  std::string error(const std::string& command);

  // The label of the window the calls come from.
  std::string window_label_ = "main";

 private:
  platform::InvokeAnswer run_as(std::string_view window, const std::string& command,
                                std::string payload) const;

 protected:
  core::db_testing::TestDatabase db_;
  std::shared_ptr<AppState> state_;
  ManagedState states_;
  AppHandle app_;
  CommandTable table_;
};

}  // namespace tarsk::app::command_testing
