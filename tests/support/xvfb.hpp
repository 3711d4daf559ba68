#pragma once

// A virtual X server for one test: Xvfb chooses a free display number
// itself (-displayfd) and runs without resetting between clients. `DISPLAY`
// names it while the object lives.

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/scoped_env.hpp"

namespace tarsk::testing {

class XvfbServer {
 public:
  // Starts the server and waits until it accepts clients; `ok()` is false
  // (and `error()` says why) when it could not be started.
  XvfbServer();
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

}  // namespace tarsk::testing
