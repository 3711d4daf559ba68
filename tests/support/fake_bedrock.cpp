/*
 * Starts a Python script as a child process on a listening socket it inherits, asks it over plain
 * HTTP how many requests it counted for a path, and kills it on destruction. start() fills in the
 * pid and port that the destructor, url() and requests_to() rely on; until then the pid is -1 and
 * there is nothing to kill.
 */
#include "tests/support/fake_bedrock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/support/child_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

std::unique_ptr<FakeBedrock> FakeBedrock::start(FakeBedrockCredentials credentials) {
  std::unique_ptr<FakeBedrock> fake(new FakeBedrock());
  fake->credentials_ = std::move(credentials);
  ChildServerOptions options;
  options.arguments = {"python3",      source_dir() + "/tests/support/fake_bedrock.py",
                       "--listen-fd",  "3",
                       "--access-key", fake->credentials_.access_key_id,
                       "--secret",     fake->credentials_.secret_access_key,
                       "--region",     fake->credentials_.region};
  if (fake->credentials_.session_token) {
    options.arguments.push_back("--token");
    options.arguments.push_back(*fake->credentials_.session_token);
  }
  options.hand_over_listener = true;
  // Importing botocore takes seconds on a loaded machine: wait generously.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A child that did not come up has already been killed, so each attempt begins afresh. With
    // the default 60-second time-out, five failures can take five minutes before null is returned.
    if (auto started = start_child_server(options)) {
      fake->pid_ = started->pid;
      fake->port_ = started->port;
      return fake;
    }
  }
  return nullptr;
}

FakeBedrock::~FakeBedrock() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting after the kill reaps the child, so no zombie stays behind.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string FakeBedrock::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A failed connection, a reply without a blank line, unreadable JSON and an unknown path all give
// 0, so a 0 alone does not show that the fake was reached.
std::size_t FakeBedrock::requests_to(const std::string& path) const {
  const int fd = connect_loopback(port_);
  if (fd < 0) return 0;
  // The read loop below runs until the peer closes, which HTTP/1.0 makes the default after a
  // reply.
  const std::string request = "GET /__requests HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
  ::close(fd);
  const std::size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return 0;
  auto counts = base::json::parse(std::string_view(reply).substr(body + 4));
  if (!counts || !counts->contains(path)) return 0;
  return (*counts)[path].get<std::size_t>();
}

std::string FakeBedrock::stored_credential_for(const FakeBedrockCredentials& credentials) {
  nlohmann::ordered_json document = {{"version", 1},
                                     {"kind", "aws_sigv4"},
                                     {"access_key_id", credentials.access_key_id},
                                     {"secret_access_key", credentials.secret_access_key}};
  // The key is written even without a token, then as null.
  document["session_token"] = credentials.session_token
                                  ? nlohmann::ordered_json(*credentials.session_token)
                                  : nlohmann::ordered_json(nullptr);
  return base::json::compact(document);
}

}  // namespace tarsk::testing
