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
#include "tests/support/fake_http_server.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

namespace {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on a port the kernel picks: handed to the fake, so no
// other server can take the port between its choice and the fake's start.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Reads the fake's standard output until its "READY" line; false when it
// ends or the deadline passes first.
bool wait_ready_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string seen;
  while (seen.find("READY\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_ptr<FakeBedrock> FakeBedrock::start(FakeBedrockCredentials credentials) {
  std::unique_ptr<FakeBedrock> fake(new FakeBedrock());
  fake->credentials_ = std::move(credentials);
  const std::string script = source_dir() + "/tests/support/fake_bedrock.py";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int listener = listen_loopback(fake->port_);
    int ready[2];
    if (listener < 0) return nullptr;
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(listener);
      return nullptr;
    }
    std::vector<std::string> arguments{"python3",      script,
                                       "--listen-fd",  "3",
                                       "--access-key", fake->credentials_.access_key_id,
                                       "--secret",     fake->credentials_.secret_access_key,
                                       "--region",     fake->credentials_.region};
    if (fake->credentials_.session_token) {
      arguments.push_back("--token");
      arguments.push_back(*fake->credentials_.session_token);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(listener);
      ::close(ready[0]);
      ::close(ready[1]);
      return nullptr;
    }
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::dup2(ready[1], 1);
      // The copy of dup2 is kept across exec; a listener that is already
      // descriptor 3 needs its close-on-exec flag cleared instead.
      if (listener == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(listener, 3);
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
      ::setpgid(0, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(listener);
    ::close(ready[1]);
    fake->pid_ = pid;
    // Importing botocore takes seconds on a loaded machine: wait generously.
    const bool up = wait_ready_line(ready[0], std::chrono::steady_clock::now() +
                                                  std::chrono::seconds(60));
    ::close(ready[0]);
    if (up) return fake;
    // A fake that never came up is not left running (it holds the test's
    // standard error, which keeps CTest waiting for it).
    ::kill(fake->pid_, SIGKILL);
    int status = 0;
    ::waitpid(fake->pid_, &status, 0);
    fake->pid_ = -1;
  }
  return nullptr;
}

FakeBedrock::~FakeBedrock() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string FakeBedrock::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t FakeBedrock::requests_to(const std::string& path) const {
  const int fd = connect_loopback(port_);
  if (fd < 0) return 0;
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
  document["session_token"] = credentials.session_token
                                  ? nlohmann::ordered_json(*credentials.session_token)
                                  : nlohmann::ordered_json(nullptr);
  return base::json::compact(document);
}

}  // namespace tarsk::testing
