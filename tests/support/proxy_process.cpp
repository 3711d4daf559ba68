/*
 * Runs real server programs as child processes on loopback ports, and hides the proxy variables
 * while a guard lives. The public starters pass start_on_free_port a callback; it picks a port,
 * has the callback build the arguments for that port and hands them to launch. launch forks and
 * polls until the child itself is seen listening, and stop ends and reaps it. pid_ ties these
 * together: a positive value means a child that has not been reaped yet.
 */
#include "tests/support/proxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::testing {

namespace {

const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                       "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};

// Success says only that something listens on the port, not which process it is; listens_on
// settles that.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`
// (from /proc/net/tcp and the process's descriptors). A port chosen free
// can be taken by another test's server before ours binds it: a connection
// that is accepted then is not proof that ours is up.
bool listens_on(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[16];
  // The address is printed as the hex of a little-endian 32-bit word, the port as plain hex: port
  // 8080 gives "0100007F:1F90".
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    // The two queue sizes are joined by a colon and so read as one token, as are the timer's two
    // fields; that makes the inode the tenth token.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    // 0A is the listening state. Connections accepted on the port have the same local address but
    // another state.
    if (local == wanted && state == "0A") {
      inode = node;
      break;
    }
  }
  if (inode.empty()) return false;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == target) return true;
  }
  return false;
}

}  // namespace

ProxyEnvironmentGuard::ProxyEnvironmentGuard() {
  for (const char* name : kProxyVariables) {
    // The value is copied before unsetenv, which may invalidate the pointer. A variable that was
    // set but empty is kept as an empty entry, so it comes back as set.
    if (const char* value = std::getenv(name)) saved_[name] = value;
    ::unsetenv(name);
  }
}

ProxyEnvironmentGuard::~ProxyEnvironmentGuard() {
  // Clearing the whole list first also removes variables that were set during the guard's life but
  // absent before it.
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

std::unique_ptr<ProxyProcess> ProxyProcess::start_tinyproxy(const std::string& program) {
  return start(program, true);
}

std::unique_ptr<ProxyProcess> ProxyProcess::start_microsocks(const std::string& program) {
  return start(program, false);
}

std::unique_ptr<ProxyProcess> ProxyProcess::start_on_free_port(
    const std::function<std::vector<std::string>(ProxyProcess&)>& arguments) {
  std::unique_ptr<ProxyProcess> process(new ProxyProcess());
  // The port is free when chosen but another process may take it before the
  // program binds it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Must come before the callback runs, which reads port_ to build the arguments.
    process->port_ = unused_port();
    // A failed launch leaves pid_ at -1, so the same object, with its folder and log, serves the
    // next attempt.
    if (process->launch(arguments(*process))) return process;
  }
  return nullptr;
}

std::unique_ptr<ProxyProcess> ProxyProcess::start(const std::string& program, bool tinyproxy) {
  if (program.empty()) return nullptr;
  return start_on_free_port([&](ProxyProcess& proxy) {
    std::vector<std::string> arguments{program};
    if (tinyproxy) {
      const std::filesystem::path config = proxy.dir_ / "tinyproxy.conf";
      // Written anew on each attempt, as the port changes. The temporary stream closes at the end
      // of the statement, so the file is complete before the program starts.
      std::ofstream(config) << "Port " << proxy.port_ << "\n"
                            << "Listen 127.0.0.1\n"
                            << "Timeout 60\n"
                            << "Allow 127.0.0.1\n"
                            << "MaxClients 50\n"
                            << "LogLevel Info\n";
      // With -d tinyproxy stays in the foreground. If it went to the background, the forked
      // process would exit and launch would take that for a failure.
      arguments.insert(arguments.end(), {"-d", "-c", config.string()});
    } else {
      arguments.insert(arguments.end(), {"-i", "127.0.0.1", "-p", std::to_string(proxy.port_)});
    }
    return arguments;
  });
}

std::unique_ptr<ProxyProcess> ProxyProcess::start_rclone_webdav(
    const std::string& program, const RcloneWebDavOptions& options) {
  if (program.empty()) return nullptr;
  return start_on_free_port([&](ProxyProcess& server) {
    std::vector<std::string> arguments{program,       "serve",
                                       "webdav",      options.root.string(),
                                       "--addr",      "127.0.0.1:" + std::to_string(server.port_),
                                       "--config",    (server.dir_ / "rclone.conf").string(),
                                       "--cache-dir", (server.dir_ / "cache").string()};
    if (!options.user.empty()) arguments.insert(arguments.end(), {"--user", options.user});
    if (!options.pass.empty()) arguments.insert(arguments.end(), {"--pass", options.pass});
    // The certificate alone decides on TLS; a key without one is ignored.
    if (!options.cert.empty()) {
      arguments.insert(arguments.end(),
                       {"--cert", options.cert.string(), "--key", options.key.string()});
    }
    return arguments;
  });
}

bool ProxyProcess::launch(const std::vector<std::string>& arguments) {
  // The path and argv are built before the fork, because allocating in the child could wait for
  // ever on a lock another thread held. argv borrows the strings of `arguments` and ends with the
  // null that execv needs.
  const std::string log_path = (dir_ / "proxy.log").string();
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // Output and errors share one log, opened for appending so that a retry keeps what earlier
    // attempts wrote. Descriptors from 3 up are then closed, so the program inherits none of the
    // test's sockets or files. If execv fails, the child exits with 127 and the parent sees an
    // early exit.
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child has ended, for instance because the port was taken. It is reaped now, so pid_ is
    // cleared lest stop signal a number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // The cheap connection test goes first; /proc is searched only once something answers.
    if (accepts_connections(port_) && listens_on(pid_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Not up in time, or another process holds the port: try another.
  stop();
  return false;
}

void ProxyProcess::stop() {
  // Also makes a second call harmless: kill with -1 would signal every process the test may
  // signal, and with 0 its own group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait may block without a deadline.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ProxyProcess::log() const {
  // Read from the file, so it works after stop as well; without a file the result is empty.
  std::ifstream in(dir_ / "proxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs before dir_ is destroyed, so the child is gone before its folder.
ProxyProcess::~ProxyProcess() { stop(); }

}  // namespace tarsk::testing
