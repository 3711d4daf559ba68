#pragma once

// A loopback server of the tests' own (a Python fake, a real server from
// npm) run as a child process: its own process group, standard input from
// /dev/null, standard output read until it prints its ready line, and,
// when asked, a listening loopback socket handed over as descriptor 3 (so
// no other server can take the port between its choice and the start).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsk::testing {

struct ChildServer {
  pid_t pid = -1;
  std::uint16_t port = 0;  // of the socket handed over, else 0
  std::string output;      // its standard output up to the ready line
};

struct ChildServerOptions {
  std::vector<std::string> arguments;  // "{port}" stands for the socket's port
  bool hand_over_listener = false;
  std::vector<std::pair<std::string, std::string>> environment;  // added
  std::string ready_text = "READY\n";  // waited for up to the end of its line
  std::chrono::seconds timeout{60};
};

// None when it did not come up in time (it is then killed).
std::optional<ChildServer> start_child_server(const ChildServerOptions& options);

// Kills the process group and waits for the child.
void stop_child_server(ChildServer& server);

}  // namespace tarsk::testing
