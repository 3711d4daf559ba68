#pragma once

// A program of a home of its own, beside a fixture's, whose files the test
// sees at `seen_at` (where a mount namespace puts them elsewhere for it):
// for tests that run two homes at once.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.hpp"
#include "tests/e2e_support/program_run.hpp"

namespace tarsk::testing {

class ProgramOfAHome {
 public:
  using Json = nlohmann::ordered_json;
  using OwnersByName = std::map<std::string, std::string>;  // name -> owner

  void start(const std::filesystem::path& home, const std::filesystem::path& seen_at,
             std::vector<std::string> launcher = {}, EnvVars env = {});
  void stop();
  TarskRun& run() { return *run_; }
  const platform::BridgeInfo& bridge() const { return bridge_; }
  // The result of a command expected to succeed; null after a failure, which
  // fails the test.
  Json ok(const std::string& command, const Json& args = Json::object());
  // The error text of a command expected to fail.
  std::string error(const std::string& command, const Json& args = Json::object());
  // The `owner` of each entry of a listing, by `key` ("fileName" for the
  // remote listings, "filePath" for `list_backups`).
  OwnersByName owners(const std::string& command, const std::string& key = "fileName");
  // Waits up to two minutes for the program to restart (a restore) and
  // answer again.
  bool await_restart();

 private:
  std::optional<TarskRun> run_;
  std::filesystem::path seen_at_;
  platform::BridgeInfo bridge_;
};

}  // namespace tarsk::testing
