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
#include "tests/support/http_engine_calls.hpp"
#include "tests/support/tls_upstream.hpp"

namespace tarsk::base::http {
namespace {

using testing::request_to;

using testing::TestCertificate;
using testing::TlsUpstream;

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
