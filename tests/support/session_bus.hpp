#pragma once

// A private D-Bus session bus for one test (`dbus-daemon --session` on a
// fresh socket), named by DBUS_SESSION_BUS_ADDRESS while the object lives,
// and a child process on it whose output lines the test waits for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/child_process.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  std::optional<base::process::ChildProcess> daemon_;
  std::string address_;
  std::string error_;
  std::unique_ptr<ScopedEnv> env_;
};

// What `gdbus call --session` prints for one method call (its failure text
// included), the arguments given after "--".
std::string gdbus_call(const std::string& destination, const std::string& path,
                       const std::string& method, const std::string& args = "");

// A program whose standard output is read line by line.
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> argv);
  ~LineProcess();

  bool started() const { return child_.has_value(); }
  // The next line that begins with `prefix` (earlier lines are kept for
  // later calls); none when the deadline passes or the output ends first.
  std::optional<std::string> wait_for(std::string_view prefix,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the process (its group) now.
  void stop();

 private:
  std::optional<base::process::ChildProcess> child_;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace tarsk::testing
