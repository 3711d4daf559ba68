// HTTPS through the engine against a real TLS server (Node's https and
// http2 modules, tests/support/tls_upstream.cjs) whose certificate the test
// makes and trusts: what the engine's trust store verifies, directly and
// through an HTTPS proxy, and how a stream an HTTP/2 server refused is sent
// again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/http/engine.hpp"
#include "base/http/trust_store.hpp"
#include "base/json/parse.hpp"
#include "tests/support/child_server.hpp"
#include "tests/support/command.hpp"
#include "tests/support/http_engine_calls.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::base::http {
namespace {

using testing::request_to;

// A self-signed certificate for localhost, made with the openssl tool.
struct TestCertificate {
  explicit TestCertificate(const testing::TempDir& dir, const std::string& name)
      : cert((dir / (name + ".pem")).string()), key((dir / (name + "-key.pem")).string()) {
    const auto made = testing::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>&1");
    EXPECT_EQ(made.exit_code, 0) << made.output;
  }
  std::string cert;
  std::string key;
};

// The upstream as a child process, trusted by the engine while it lives.
class TlsUpstream {
 public:
  explicit TlsUpstream(std::vector<std::string> flags) : certificate_(dir_, "upstream") {
    testing::ChildServerOptions options;
    options.arguments = {"node",   testing::source_dir() + "/tests/support/tls_upstream.cjs",
                         "--cert", certificate_.cert,
                         "--key",  certificate_.key};
    options.arguments.insert(options.arguments.end(), flags.begin(), flags.end());
    options.ready_text = "READY ";
    server_ = testing::start_child_server(options);
    EXPECT_TRUE(server_) << "node did not start the upstream";
    if (server_) {
      const std::string line = server_->output.substr(server_->output.find("READY ") + 6);
      port_ = std::stoi(line);
      proxy_port_ = std::stoi(line.substr(line.find(' ') + 1));
    }
    trust_certificates_for_testing(certificate_.cert);
  }
  ~TlsUpstream() {
    trust_certificates_for_testing("");
    if (server_) testing::stop_child_server(*server_);
  }
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  std::string proxy_url() const { return "https://localhost:" + std::to_string(proxy_port_); }
  // The upstream's count of `name` ("connections", "requests", "refused").
  int count(const std::string& name) const {
    auto answer = HttpEngine::shared().fetch(request_to(url("/counts")));
    if (!answer) return -1;
    auto parsed = json::parse(answer->body);
    return parsed ? (*parsed)[name].get<int>() : -1;
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  TestCertificate certificate_;
  std::optional<testing::ChildServer> server_;
  int port_ = 0;
  int proxy_port_ = 0;
};

constexpr const char* kWhole = R"({"model":"m","messages":[]})";

HttpRequest chat(const TlsUpstream& upstream, const std::string& query = "") {
  HttpRequest request = request_to(upstream.url("/v1/chat/completions" + query), "POST");
  request.body = kWhole;
  request.headers.push_back({"Content-Type", "application/json"});
  request.send_at_most_once = true;  // as every provider call
  return request;
}

// The engine verifies the server, and an HTTPS proxy, against the trusted
// certificates (here the test's own, in place of the system's): trusted,
// the answer comes, directly and through the proxy's tunnel; a server whose
// certificate is not among them is refused, however the request goes.
TEST(HttpEngineTlsTest, VerifiesServersAndProxiesAgainstTheTrustedCertificates) {
  TlsUpstream upstream({"--proxy"});
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through the HTTPS proxy" : "directly");
    HttpRequest request = chat(upstream);
    if (through_proxy) request.proxy = ProxySettings::from_url(upstream.proxy_url());
    auto answer = HttpEngine::shared().fetch(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("Hello there"), std::string::npos);
  }
  const TestCertificate other(upstream.dir(), "other");
  trust_certificates_for_testing(other.cert);
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "untrusted, through the HTTPS proxy" : "untrusted, directly");
    HttpRequest request = chat(upstream);
    request.connection_scope = "fresh";  // no connection kept from above
    if (through_proxy) request.proxy = ProxySettings::from_url(upstream.proxy_url());
    auto answer = HttpEngine::shared().fetch(request);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("certificate"), std::string::npos)
        << answer.error().message;
  }
}

// A request sent at most once whose HTTP/2 stream the server refused
// unprocessed goes out once more, on a connection of its own, before its
// caller hears anything; refused again, it fails as an empty reply (libcurl
// alone would send it up to five times more).
TEST(HttpEngineTlsTest, AStreamTheServerRefusedIsSentOnceMore) {
  TlsUpstream upstream({"--h2", "--max-streams", "10", "--window", "16384"});
  auto answer = HttpEngine::shared().fetch(chat(upstream, "?refuse=1"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("Hello there"), std::string::npos);
  EXPECT_EQ(upstream.count("requests"), 2);
  EXPECT_EQ(upstream.count("refused"), 1);

  auto refused = HttpEngine::shared().fetch(chat(upstream, "?refuse=3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Empty reply from server");
  EXPECT_EQ(upstream.count("requests"), 4);
  EXPECT_EQ(upstream.count("refused"), 3);
}

}  // namespace
}  // namespace tarsk::base::http
