// Requests through real proxies: tinyproxy (HTTP) and microsocks (SOCKS5),
// started as child processes on loopback ports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/http/engine.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::base::http {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::ProxyProcess;

// GoogleTest builds a new fixture for each test, so each one starts with its own server and an
// empty record of requests. The server runs until the test ends, which means a request that went
// around a stopped proxy would still succeed. Two signs tell the routes apart: the Via header on a
// request forwarded by tinyproxy and, as a SOCKS5 proxy leaves no mark in the request, a Connect
// error once the proxy is stopped.
class HttpProxyTest : public ::testing::Test {
 protected:
  // Declared first: the environment is clean before anything else starts.
  testing::ProxyEnvironmentGuard clean_environment_;

  std::unique_ptr<ProxyProcess> tinyproxy() {
    auto proxy = ProxyProcess::start_tinyproxy(tarsk::testing::tinyproxy_program());
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that has a result.
    // The failure is recorded here and the null pointer handed on; the caller has to stop on it
    // with its own ASSERT_TRUE.
    EXPECT_TRUE(proxy != nullptr) << "tinyproxy did not start";
    return proxy;
  }
  std::unique_ptr<ProxyProcess> microsocks() {
    auto proxy = ProxyProcess::start_microsocks(tarsk::testing::microsocks_program());
    EXPECT_TRUE(proxy != nullptr) << "microsocks did not start";
    return proxy;
  }

  // Answers every request with its own path; the requests are recorded.
  FakeHttpServer server_{[](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, request->target);
  }};

  // Fetches a path of the local server by the route the settings give. The server answers with the
  // path it was asked for, so the body shows which request was answered, but not by which route it
  // came.
  HttpResult<Response> get(const std::string& path, ProxySettings proxy) {
    HttpRequest request;
    request.url = server_.url(path);
    request.proxy = std::move(proxy);
    request.connect_timeout = std::chrono::seconds(5);
    return fetch(std::move(request));
  }

  // The Via header tinyproxy adds to what it forwards, for the request with
  // that path.
  std::optional<std::string> via_of(const std::string& path) {
    // The first recorded request with the path wins, so a test has to use a new path for each
    // fetch whose route it wants to examine.
    for (const auto& request : server_.requests()) {
      if (request.target == path) return request.header("Via");
    }
    // A request that never arrived and one that came without a Via header both give nullopt. This
    // failure keeps the first from passing as proof of a direct connection.
    ADD_FAILURE() << "no request for " << path;
    return std::nullopt;
  }
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define REQUIRE_PROGRAM(path) \
  if (std::string(path).empty()) GTEST_SKIP() << #path " not found"

TEST_F(HttpProxyTest, HttpProxyCarriesTheRequestAndIsNotBypassedWhenDown) {
  REQUIRE_PROGRAM(tarsk::testing::tinyproxy_program());
  auto proxy = tinyproxy();
  ASSERT_TRUE(proxy);
  const ProxySettings settings = ProxySettings::http("127.0.0.1", proxy->port());

  auto response = get("/through", settings);
  ASSERT_TRUE(response.has_value()) << response.error().message << "\n" << proxy->log();
  EXPECT_EQ(response->body, "/through");
  // The body would be the same over a direct connection; only the header proves that the proxy
  // carried the request.
  auto via = via_of("/through");
  ASSERT_TRUE(via.has_value());
  EXPECT_NE(via->find("tinyproxy"), std::string::npos) << *via;

  // The server is still up, so falling back to a direct connection would give a 200 here. Only a
  // client that insists on the proxy reports a Connect error.
  proxy->stop();
  auto down = get("/down", settings);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, HttpError::Kind::Connect) << down.error().message;
}

TEST_F(HttpProxyTest, Socks5ProxyCarriesTheRequestAndIsNotBypassedWhenDown) {
  REQUIRE_PROGRAM(tarsk::testing::microsocks_program());
  auto proxy = microsocks();
  ASSERT_TRUE(proxy);
  const ProxySettings settings = ProxySettings::socks5("127.0.0.1", proxy->port());

  auto response = get("/through", settings);
  ASSERT_TRUE(response.has_value()) << response.error().message << "\n" << proxy->log();
  EXPECT_EQ(response->body, "/through");

  proxy->stop();
  // This is the half that proves the route: the successful fetch above would look the same had the
  // proxy been ignored.
  auto down = get("/down", settings);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, HttpError::Kind::Connect) << down.error().message;
}

TEST_F(HttpProxyTest, SystemModeFollowsTheEnvironment) {
  REQUIRE_PROGRAM(tarsk::testing::tinyproxy_program());
  auto proxy = tinyproxy();
  ASSERT_TRUE(proxy);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());

  // One variable is set at a time and unset at the end of its round, so each has to select the
  // proxy by itself.
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    ::setenv(variable, proxy_url.c_str(), 1);
    // The variable and the exclusion are part of the path, for example /system-http_proxy and then
    // /system-http_proxy-no_proxy, so that via_of finds the request of this round and not an
    // earlier one.
    const std::string path = std::string("/system-") + variable;
    auto response = get(path, ProxySettings::system());
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_TRUE(via_of(path).has_value());

    // Hosts named by no_proxy / NO_PROXY are reached directly.
    for (const char* exclusion : {"no_proxy", "NO_PROXY"}) {
      ::setenv(exclusion, "127.0.0.1", 1);
      const std::string direct = path + "-" + exclusion;
      auto bypassed = get(direct, ProxySettings::system());
      ASSERT_TRUE(bypassed.has_value()) << bypassed.error().message;
      EXPECT_FALSE(via_of(direct).has_value());
      ::unsetenv(exclusion);
    }
    ::unsetenv(variable);
  }

  // Nothing set: direct.
  auto direct = get("/system-unset", ProxySettings::system());
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_FALSE(via_of("/system-unset").has_value());

  // In a CGI environment the upper-case HTTP_PROXY may come from a request
  // header and is not read.
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("REQUEST_METHOD", "GET", 1);
  // The proxy is still running, so if HTTP_PROXY were read the request would succeed and carry a
  // Via header; the missing header is what the test relies on.
  auto cgi = get("/system-cgi", ProxySettings::system());
  ASSERT_TRUE(cgi.has_value()) << cgi.error().message;
  EXPECT_FALSE(via_of("/system-cgi").has_value());
}

TEST_F(HttpProxyTest, NoneModeIgnoresTheEnvironment) {
  // Every variable points at a port where nothing listens: any use of them
  // would fail the request.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(variable, dead.c_str(), 1);
  }
  auto response = get("/none", ProxySettings::none());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "/none");

  // The same environment does reach System mode.
  auto system = get("/system", ProxySettings::system());
  // This is the control for the first half: it shows that the variables do lead to the dead port,
  // so the success above comes from the mode and not from settings without effect.
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().kind, HttpError::Kind::Connect);
}

TEST_F(HttpProxyTest, ExplicitProxiesApplyEvenToHostsNamedByNoProxy) {
  REQUIRE_PROGRAM(tarsk::testing::tinyproxy_program());
  REQUIRE_PROGRAM(tarsk::testing::microsocks_program());
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  auto http_proxy = tinyproxy();
  ASSERT_TRUE(http_proxy);
  auto response = get("/explicit", ProxySettings::http("127.0.0.1", http_proxy->port()));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // The exclusion lists name the server's own host, so a Via header here means they were not
  // applied.
  EXPECT_TRUE(via_of("/explicit").has_value());

  // A stopped SOCKS5 proxy fails the request instead of being bypassed.
  auto socks = microsocks();
  ASSERT_TRUE(socks);
  const std::uint16_t socks_port = socks->port();
  auto through = get("/socks", ProxySettings::socks5("127.0.0.1", socks_port));
  ASSERT_TRUE(through.has_value()) << through.error().message;
  socks->stop();
  auto down = get("/socks-down", ProxySettings::socks5("127.0.0.1", socks_port));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, HttpError::Kind::Connect);
}

TEST_F(HttpProxyTest, AProxyUrlCarriesTheRequestExceptForItsNoProxyHosts) {
  REQUIRE_PROGRAM(tarsk::testing::tinyproxy_program());
  REQUIRE_PROGRAM(tarsk::testing::microsocks_program());
  // The environment is not read in this mode.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto http_proxy = tinyproxy();
  ASSERT_TRUE(http_proxy);
  const std::string http_url = "http://127.0.0.1:" + std::to_string(http_proxy->port());
  // NO_PROXY names the server's host, and the Via header checked next shows that it had no effect
  // on a proxy given by URL.
  ASSERT_TRUE(get("/url", ProxySettings::from_url(http_url)).has_value());
  EXPECT_TRUE(via_of("/url").has_value());
  // The list given with the URL does count. The server's host is its second entry, so the match
  // has to look past the first comma.
  ASSERT_TRUE(get("/bypassed", ProxySettings::from_url(http_url, "example.test,127.0.0.1")));
  EXPECT_FALSE(via_of("/bypassed").has_value());

  auto socks = microsocks();
  ASSERT_TRUE(socks);
  // The two schemes differ in who resolves a host name, the client or the proxy. The target here
  // is an IP address, so both must give the same answer.
  for (const char* scheme : {"socks5", "socks5h"}) {
    const std::string path = std::string("/") + scheme;
    auto through = get(path, ProxySettings::from_url(std::string(scheme) + "://127.0.0.1:" +
                                                     std::to_string(socks->port())));
    ASSERT_TRUE(through.has_value()) << through.error().message;
    EXPECT_EQ(through->body, path);
  }
  socks->stop();
  auto down =
      get("/down", ProxySettings::from_url("socks5://127.0.0.1:" + std::to_string(socks->port())));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, HttpError::Kind::Connect);

  // One case for each reason to refuse: an unknown scheme, no scheme at all, nothing after the
  // separator, and a space in the text.
  for (const char* bad : {"ftp://127.0.0.1:1", "127.0.0.1:1", "http://", "http://a b:1"}) {
    auto refused = get("/bad", ProxySettings::from_url(bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message, std::string("invalid proxy URL: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tarsk::base::http
