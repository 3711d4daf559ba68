/*
 * Runs a program on a given home and sends it commands over its bridge. `start` launches it, waits
 * until it is ready and reads the bridge details, which `ok`, `error` and `owners` then use;
 * `await_restart` replaces them once the program has restarted.
 */
#include "tests/e2e_support/program_of_a_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e_support/bridge_client.hpp"

namespace tarsk::testing {

void ProgramOfAHome::start(const std::filesystem::path& home, const std::filesystem::path& seen_at,
                           std::vector<std::string> launcher, EnvVars env) {
  // Ends an earlier program before the next is launched, since both may use the same home.
  run_.reset();
  run_.emplace(home, std::move(env), std::vector<std::string>{}, std::move(launcher));
  ASSERT_TRUE(run_->wait_ready()) << run_->output();
  seen_at_ = seen_at;
  // Read through `seen_at` and not `run_->data_dir()`, which is built from `home` and may not lead
  // the test to the same files.
  auto read = platform::read_bridge_info(seen_at / ".tarsk");
  ASSERT_TRUE(read) << read.error();
  bridge_ = *read;
}

void ProgramOfAHome::stop() {
  if (run_) run_->stop();
  run_.reset();
}

ProgramOfAHome::Json ProgramOfAHome::ok(const std::string& command, const Json& args) {
  const platform::HttpReply reply =
      post_command(bridge_, command, args.dump(), std::chrono::minutes(2));
  EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
  return reply.status == 200 ? Json::parse(reply.body) : Json();
}

std::string ProgramOfAHome::error(const std::string& command, const Json& args) {
  const platform::HttpReply reply =
      post_command(bridge_, command, args.dump(), std::chrono::minutes(2));
  EXPECT_NE(reply.status, 200) << command << ": " << reply.body;
  // Parsing with exceptions turned off gives a discarded value for a body that is not JSON; that
  // is no string, so the raw body is returned.
  const Json body = Json::parse(reply.body, nullptr, false);
  return body.is_string() ? body.get<std::string>() : reply.body;
}

ProgramOfAHome::OwnersByName ProgramOfAHome::owners(const std::string& command,
                                                    const std::string& key) {
  OwnersByName found;
  // After a failed command `ok` gives null, which iterates as empty. When two entries share a
  // name, the later one's owner is kept.
  for (const Json& entry : ok(command)) found[entry[key]] = entry["owner"];
  return found;
}

bool ProgramOfAHome::await_restart() {
  const std::string old_token = bridge_.token;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = platform::read_bridge_info(seen_at_ / ".tarsk");
    if (read && read->token != old_token) {
      bridge_ = *read;
      return post_command(bridge_, "list_backups", "{}", std::chrono::minutes(1)).status == 200;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tarsk::testing
