#pragma once

// Real proxies for tests: tinyproxy (HTTP) and microsocks (SOCKS5), started
// as child processes on free loopback ports and stopped again; and, started
// the same way, `rclone serve webdav` as the real WebDAV server of the
// remote backup tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tarsk::testing {

// Clears the environment variables that bear on curl's choice of proxy
// (http_proxy, https_proxy, all_proxy and no_proxy in both cases, and
// REQUEST_METHOD) while it lives, then puts back the values they had; a test
// may set them freely in between.
class ProxyEnvironmentGuard {
 public:
  ProxyEnvironmentGuard();
  ~ProxyEnvironmentGuard();
  ProxyEnvironmentGuard(const ProxyEnvironmentGuard&) = delete;
  ProxyEnvironmentGuard& operator=(const ProxyEnvironmentGuard&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

// What `rclone serve webdav` serves and how.
struct RcloneWebDavOptions {
  std::filesystem::path root;  // the folder served
  std::string user;            // --user / --pass when not empty
  std::string pass;
  // --cert / --key (PEM files): served over TLS.
  std::filesystem::path cert;
  std::filesystem::path key;
};

class ProxyProcess {
 public:
  // Starts tinyproxy (foreground, a generated configuration in a temporary
  // folder, listening on 127.0.0.1 and allowing only 127.0.0.1) or
  // microsocks (-i 127.0.0.1) on a free port and waits until it accepts
  // connections. Null when the program path is empty or it did not come up.
  static std::unique_ptr<ProxyProcess> start_tinyproxy(const std::string& program);
  static std::unique_ptr<ProxyProcess> start_microsocks(const std::string& program);
  // `rclone serve webdav ROOT --addr 127.0.0.1:PORT` with the options.
  static std::unique_ptr<ProxyProcess> start_rclone_webdav(const std::string& program,
                                                           const RcloneWebDavOptions& options);

  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops the process and waits for it; the port then refuses connections.
  void stop();
  // What the proxy wrote to its standard output and error so far.
  std::string log() const;

 private:
  ProxyProcess() = default;
  static std::unique_ptr<ProxyProcess> start(const std::string& program, bool tinyproxy);
  // Launches `arguments(port)` on free ports until one comes up.
  static std::unique_ptr<ProxyProcess> start_on_free_port(
      const std::function<std::vector<std::string>(ProxyProcess&)>& arguments);
  bool launch(const std::vector<std::string>& arguments);

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarsk::testing
