/*
 * Runs a Node script as a local HTTPS server with a freshly made certificate, learns its two ports
 * from its ready line, and has the HTTP engine trust that certificate. Counts are read back over
 * HTTPS through the shared engine, so they depend on that trust too.
 */
#include "tests/support/tls_upstream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http/engine.hpp"
#include "base/http/trust_store.hpp"
#include "base/json/parse.hpp"
#include "tests/support/command.hpp"
#include "tests/support/http_engine_calls.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

TestCertificate::TestCertificate(const TempDir& dir, const std::string& name)
    : cert((dir / (name + ".pem")).string()), key((dir / (name + "-key.pem")).string()) {
  // The paths are single-quoted for the shell, and 2>&1 brings openssl's error text into the
  // failure message below.
  const auto made = run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>&1");
  EXPECT_EQ(made.exit_code, 0) << made.output;
}

// Members are built in declaration order: dir_ must exist before certificate_ writes into it, and
// both before the server is started with those paths.
TlsUpstream::TlsUpstream(std::vector<std::string> flags) : certificate_(dir_, "upstream") {
  ChildServerOptions options;
  options.arguments = {"node",   source_dir() + "/tests/support/tls_upstream.cjs",
                       "--cert", certificate_.cert,
                       "--key",  certificate_.key};
  options.arguments.insert(options.arguments.end(), flags.begin(), flags.end());
  options.ready_text = "READY ";
  server_ = start_child_server(options);
  EXPECT_TRUE(server_) << "node did not start the upstream";
  if (server_) {
    // For "READY 4001 4002", skipping six characters leaves "4001 4002"; stoi stops at the space
    // for the first port, and the text after it gives the second.
    const std::string line = server_->output.substr(server_->output.find("READY ") + 6);
    port_ = std::stoi(line);
    proxy_port_ = std::stoi(line.substr(line.find(' ') + 1));
  }
  base::http::trust_certificates_for_testing(certificate_.cert);
}

TlsUpstream::~TlsUpstream() {
  base::http::trust_certificates_for_testing("");
  if (server_) stop_child_server(*server_);
}

std::string TlsUpstream::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::string TlsUpstream::proxy_url() const {
  return "https://localhost:" + std::to_string(proxy_port_);
}

int TlsUpstream::count(const std::string& name) const {
  auto answer = base::http::HttpEngine::shared().fetch(request_to(url("/counts")));
  // A failed fetch or an unparsable body gives -1, which no real count can equal.
  if (!answer) return -1;
  auto parsed = base::json::parse(answer->body);
  return parsed ? (*parsed)[name].get<int>() : -1;
}

}  // namespace tarsk::testing
