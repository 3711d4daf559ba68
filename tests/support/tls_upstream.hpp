#pragma once

// A TLS upstream of the tests' own as a child process (Node's https and
// http2 modules, tests/support/tls_upstream.cjs), with a self-signed
// certificate for localhost that the HTTP engine trusts while it lives.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::testing {

// A self-signed certificate for localhost and 127.0.0.1, made with the
// openssl tool, in `dir` as `name`.pem and `name`-key.pem.
struct TestCertificate {
  TestCertificate(const TempDir& dir, const std::string& name);
  std::string cert;
  std::string key;
};

class TlsUpstream {
 public:
  // `flags` as tls_upstream.cjs takes them ("--h2", "--max-streams", "10").
  explicit TlsUpstream(std::vector<std::string> flags);
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  std::string url(const std::string& path) const;
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string proxy_url() const;
  // The upstream's count of `name` ("connections", "requests", "refused").
  int count(const std::string& name) const;
  const TempDir& dir() const { return dir_; }
  // The server's process (to stop and continue it, as a throttled host).
  pid_t pid() const { return server_ ? server_->pid : -1; }

 private:
  TempDir dir_;
  TestCertificate certificate_;
  std::optional<ChildServer> server_;
  int port_ = 0;
  int proxy_port_ = 0;
};

}  // namespace tarsk::testing
