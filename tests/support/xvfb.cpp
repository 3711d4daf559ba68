#include "tests/support/xvfb.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/test_paths.hpp"

namespace tarsk::testing {
namespace {

// Makes the calling child die with the process that forked it (parent),
// also when that process died before the request was made.
void die_with(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies without its destructors (a sanitizer's abort) takes
    // the server with it: left running, it would hold the test's output
    // open and CTest would wait for it until its time-out.
    die_with(parent);
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
             "0", screen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    error_ = std::strerror(errno);
    ::close(fds[0]);
    return;
  }
  // The server writes its display number and a line break once it is ready.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start (is it installed?)";
    kill();
    return;
  }
  display_ = ":" + number;
  env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
}

XvfbServer::~XvfbServer() { kill(); }

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  // Xvfb has been seen sleeping on after a SIGTERM (in its event wait, the
  // signal taken): give it five seconds, then end it for good.
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int waited_ms = 0; ::waitpid(pid_, &status, WNOHANG) == 0; waited_ms += 10) {
    if (waited_ms >= 5000) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10'000);
  }
  pid_ = -1;
}

std::string system_python() { return "/usr/bin/python3"; }

X11Client::X11Client(const std::string& program, const std::vector<std::string>& args,
                     bool wait_ready) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    die_with(parent);  // as the server above
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0 || !wait_ready) {
    ready_ = pid_ > 0;
    ::close(fds[0]);
    return;
  }
  // "ready" and a line break, within ten seconds.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{fds[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      ready_ = line == "ready";
      break;
    }
    line.push_back(c);
  }
  ::close(fds[0]);
}

std::unique_ptr<X11Client> X11Client::fixture(const std::vector<std::string>& args,
                                              const std::string& interpreter) {
  std::vector<std::string> all = {source_dir() + "/tests/x11_fixtures/selection_owner.py"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<X11Client>(interpreter.empty() ? system_python() : interpreter, all);
}

X11Client::~X11Client() { kill(); }

void X11Client::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tarsk::testing
