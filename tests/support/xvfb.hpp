#pragma once

// A virtual X server for one test: Xvfb chooses a free display number
// itself (-displayfd) and runs without resetting between clients. `DISPLAY`
// names it while the object lives.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace tarsk::testing {

class XvfbServer {
 public:
  // Starts the server and waits until it accepts clients; `ok()` is false
  // (and `error()` says why) when it could not be started.
  // `screen` is Xvfb's description of screen 0 ("WxHxDEPTH").
  explicit XvfbServer(const std::string& screen = "1280x800x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  // Ends the server at once (a lost connection for its clients).
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
  std::unique_ptr<ScopedEnv> env_;
};

// A client of the test's X server run as a child process: one of the
// python3-xlib fixtures of tests/x11_fixtures/selection_owner.py, or any
// program. Started, it is waited for until it prints "ready" (fixtures) or
// at once (`wait_ready` false); it is killed when the object goes.
class X11Client {
 public:
  // `program` is run as given (a path, or looked up in PATH) with `args`.
  X11Client(const std::string& program, const std::vector<std::string>& args,
            bool wait_ready = true);
  // A fixture of selection_owner.py run by the system's python3 (which has
  // python3-xlib), or by `interpreter` when given (a copy of it under
  // another name).
  static std::unique_ptr<X11Client> fixture(const std::vector<std::string>& args,
                                            const std::string& interpreter = "");
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  bool ok() const { return pid_ > 0 && ready_; }
  pid_t pid() const { return pid_; }
  void kill();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The system interpreter the fixtures need (python3-xlib is a Debian
// package: another python3 on PATH may lack it).
std::string system_python();

}  // namespace tarsk::testing
