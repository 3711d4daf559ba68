#pragma once

// One running program per home folder, and deep links handed from a second
// launch to the running one.
//
// The running program holds an exclusive `flock` on `tarsk.lock` in the home
// folder for its whole life (the descriptor is close-on-exec, so children
// never inherit the lock; the kernel drops it when the process ends, however
// it ends). A second launch that finds the lock taken forwards its
// command-line arguments and working folder to the running program through
// the bridge, as the shell command `plugin:single-instance`, and exits.
// The running program delivers a `tarsk:` deep link among them as the
// event `deep-link://new-url` and brings its main window up.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/readiness_gate.hpp"
#include "app/generated_context/app_config.hpp"
#include "platform/invocation.hpp"

namespace tarsk::app {

struct AppHandle;

inline constexpr std::string_view kSecondLaunchCommand = "plugin:single-instance";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class InstanceLock {
 public:
  enum class Outcome { Acquired, HeldElsewhere };

  // Creates the home folder when missing (0700) and takes the lock without
  // waiting. Errors: the lock file cannot be opened or locked for another
  // reason than another holder.
  static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& home,
                                                          Outcome& outcome);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }

 private:
  InstanceLock() = default;
  int fd_ = -1;
};

// A second launch's arguments (the program path first) and working folder.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

nlohmann::ordered_json second_launch_to_json(const SecondLaunch& launch);
std::optional<SecondLaunch> second_launch_from_json(std::string_view text);

// The deep link among a second launch's arguments: exactly one argument
// after the program path, which reads as a URL of the `tarsk` scheme.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args);

// The second launch's side: sends the launch to the running program, trying
// again while its bridge is not up yet (it may still be starting: its
// bridge.json appears when its set-up has ended) until `patience` has
// passed, by default as long as a start may take. Returns 0 when delivered,
// else 1 with the reason on standard error.
int forward_to_running_instance(const std::filesystem::path& home, const SecondLaunch& launch,
                                std::chrono::milliseconds patience = kStartupTimeLimit);

// The running program's side (main loop): emits the deep link, if any, then
// brings the main window up.
void handle_second_launch(const AppHandle& app, const SecondLaunch& launch);

// The invoke filter for the second-launch command (main loop): handles the
// launch, then answers null ("invalid second launch" for a payload that is
// not a launch). False, untouched, for any other command.
bool take_second_launch(platform::Invocation& invocation, const AppHandle& app);

}  // namespace tarsk::app
