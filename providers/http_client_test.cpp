// The provider HTTP client against a loopback server and real proxies:
// URLs, headers on the wire, failure texts, time-outs and proxy choice.

#include "providers/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using base::http::HttpError;
using base::http::ProxyMode;
using base::http::ProxySettings;
using core::ProviderProxyConfig;
using core::ProviderType;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::ProxyProcess;
using ::testing::StartsWith;

// ---- URLs ----

TEST(ProviderBaseUrlTest, Table) {
  // The rows fix when a version is appended. "v3", "v4" and "v1beta" as last segment count as a
  // version and stay, while "vision" and a bare "v" do not, which fits a rule of "v" followed by a
  // digit. So "/vision" as openai becomes "/vision/v1", and a trailing slash is dropped first.
  static const struct {
    const char* host;
    ProviderType type;
    // Which version is added depends on the type, and the bedrock rows get none. An empty host is
    // no error at this level: as openai it gives just "/v1", a value that the custom vendor
    // refuses further down.
    const char* expected;
  } cases[] = {
      {"https://h/api/paas", ProviderType::glm, "https://h/api/paas/v4"},
      {"https://h/api/paas/v4/", ProviderType::glm, "https://h/api/paas/v4"},
      {"https://h", ProviderType::openai, "https://h/v1"},
      {"https://h/", ProviderType::openai, "https://h/v1"},
      {"https://h/v1beta", ProviderType::openai, "https://h/v1beta"},
      {"https://h/v3", ProviderType::custom, "https://h/v3"},
      {"https://h/vision", ProviderType::openai, "https://h/vision/v1"},
      {"https://h/v", ProviderType::openai, "https://h/v/v1"},
      {"https://h/", ProviderType::bedrock, "https://h"},
      {"https://h", ProviderType::gemini, "https://h/v1beta"},
      {"https://h", ProviderType::cohere, "https://h/v2"},
      {"https://h", ProviderType::anthropic, "https://h/v1"},
      {"https://h", ProviderType::openai_responses, "https://h/v1"},
      // The host name is the last segment when there is no path.
      {"v2.example.com", ProviderType::openai, "v2.example.com"},
      // "!" keeps the URL as entered, for every type.
      {"https://h/custom/path/!", ProviderType::openai, "https://h/custom/path"},
      {"https://h/custom/path/!", ProviderType::glm, "https://h/custom/path"},
      {"https://h/custom/path!", ProviderType::bedrock, "https://h/custom/path"},
      {"https://h/!//", ProviderType::openai, "https://h"},
      {"", ProviderType::openai, "/v1"},
      {"", ProviderType::bedrock, ""},
      {"!", ProviderType::openai, ""},
  };
  for (const auto& c : cases) {
    // The same host stands in several rows with different types, so a failure message needs both
    // to point at one row.
    EXPECT_EQ(provider_base_url(c.host, c.type), c.expected) << c.host << " as " << c.type.as_str();
  }
}

// When the override starts with the segment the base ends in, that segment is used once: base
// ending "/v1" plus "v1/chat" gives "/v1/chat". With a base ending "/api" nothing overlaps and
// "/v1/chat" is added whole. A closing "!" turns the merging off, so "/v1/chat!" gives
// "/v1/v1/chat".
TEST(JoinEndpointUrlTest, Table) {
  static const struct {
    const char* base;
    // Absent and empty both select the default path. A lone "!" is different: it is an override
    // with nothing in it, so the result is the base with one slash and no default path.
    std::optional<std::string> override_path;
    const char* expected;
  } cases[] = {
      {"https://h/v1", std::nullopt, "https://h/v1/chat/completions"},
      {"https://h/v1/", std::nullopt, "https://h/v1/chat/completions"},
      {"https://h/v1", "", "https://h/v1/chat/completions"},
      {"https://h/v1", "v1/chat", "https://h/v1/chat"},
      {"https://h/v1", "/v1/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1", "/v1/chat!", "https://h/v1/v1/chat"},
      {"https://h/v1", "v1/chat!", "https://h/v1/v1/chat"},
      {"https://h/v1", "!", "https://h/v1/"},
      {"https://h/v1", "/!", "https://h/v1/"},
      {"https://h/api", "/v1/chat", "https://h/api/v1/chat"},
      {"https://h/api/paas/v4", "/v4/chat/completions", "https://h/api/paas/v4/chat/completions"},
      {"https://h/api/paas/v4", "custom", "https://h/api/paas/v4/custom"},
  };
  for (const auto& c : cases) {
    // The last argument is the default path, which shows up in the result only for the rows
    // without a usable override.
    EXPECT_EQ(join_endpoint_url(c.base, c.override_path, "/chat/completions"), c.expected)
        << c.base << " + " << c.override_path.value_or("(none)");
  }
  // Three slashes in the input check that the whole run is removed and not just the last one.
  EXPECT_EQ(models_endpoint_url("https://h/v1///"), "https://h/v1/models");
  EXPECT_EQ(models_endpoint_url("https://h/v1"), "https://h/v1/models");
}

// One context is reused and changed step by step, so the order of the blocks matters: the vendor
// defaults can be seen only while base_url is still unset.
TEST(VendorBaseUrlTest, ContextBaseWinsAndEachVendorHasItsDefault) {
  ProviderRequestContext ctx;
  EXPECT_EQ(vendor_default_base_url(OpenAiVendor::OpenAi, ctx).value(),
            "https://api.openai.com/v1");
  EXPECT_THAT(vendor_default_base_url(OpenAiVendor::Glm, ctx).value(),
              ::testing::EndsWith("/api/paas/v4"));
  // Only the scheme and the ending are checked for these vendors. The ending matters because the
  // path is joined straight onto it.
  for (OpenAiVendor vendor :
       {OpenAiVendor::DeepSeek, OpenAiVendor::Xai, OpenAiVendor::SiliconFlow}) {
    std::string base = vendor_default_base_url(vendor, ctx).value();
    EXPECT_THAT(base, StartsWith("https://"));
    EXPECT_THAT(base, ::testing::EndsWith("/v1"));
  }
  EXPECT_EQ(chat_completions_url(OpenAiVendor::DeepSeek, ctx).value(),
            "https://api.deepseek.com/v1/chat/completions");

  ctx.base_url = "http://local/v1/";
  ctx.api_path = "v1/chat";
  // The context's base comes back untouched, trailing slash included. Cleaning up is left to the
  // joining step, where "/v1/" plus "v1/chat" ends as "/v1/chat" with a single "v1".
  EXPECT_EQ(vendor_default_base_url(OpenAiVendor::OpenAi, ctx).value(), "http://local/v1/");
  EXPECT_EQ(chat_completions_url(OpenAiVendor::Glm, ctx).value(), "http://local/v1/chat");
  // Used as given, even when empty.
  ctx.base_url = "";
  EXPECT_EQ(vendor_default_base_url(OpenAiVendor::Xai, ctx).value(), "");
}

// Absent, empty and blank bases all count as missing. "/v1" belongs with them because that is what
// provider_base_url makes of an empty host, so a host the user left out is still caught after the
// version was added.
TEST(VendorBaseUrlTest, CustomProviderWithoutBaseUrlIsRefused) {
  ProviderRequestContext ctx;
  // With a key present, the missing base URL is the only reason left for the refusal. The exact
  // comparison of the text below also shows that the key does not appear in it.
  ctx.api_key = "sk-secret";
  for (std::optional<std::string> base :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  "), std::optional<std::string>("/v1")}) {
    ctx.base_url = base;
    auto url = chat_completions_url(OpenAiVendor::Custom, ctx);
    ASSERT_FALSE(url.has_value()) << base.value_or("(absent)");
    EXPECT_EQ(url.error().display(), "Validation error: Base URL is required");
  }
  // Setting a real base on the same context shows that only the base was in the way. Plain http
  // with a port is accepted.
  ctx.base_url = "http://my-llm:8000/v1";
  EXPECT_EQ(chat_completions_url(OpenAiVendor::Custom, ctx).value(),
            "http://my-llm:8000/v1/chat/completions");
}

// ---- Failure texts ----

TEST(HttpStatusTextTest, Table) {
  // Codes without a registered reason phrase, here 529 and 299, still yield a text with the number
  // first, so a vendor's own status stays readable in the error.
  static const struct {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {529, "529 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
  // The body is appended exactly as received; the JSON in it is neither parsed nor shortened.
  EXPECT_EQ(status_error_text("GLM API", 401, "{\"error\":\"bad key\"}"),
            "GLM API error 401 Unauthorized: {\"error\":\"bad key\"}");
}

// ---- Proxy choice ----

TEST(BuildHttpClientTest, ProxyConfigurationTable) {
  using Cfg = std::optional<ProviderProxyConfig>;
  // Wrapping the result in the optional type lets the rows mix real configurations with
  // std::nullopt, which stands for no configuration at all.
  auto cfg = [](std::optional<std::string> type, std::optional<std::string> address,
                std::optional<std::uint16_t> port) {
    return Cfg(ProviderProxyConfig{std::move(type), std::move(address), port});
  };
  static const ProxySettings kNone = ProxySettings::none();
  const struct {
    // The type is compared with case: "socks5" selects SOCKS5, but "SOCKS5" falls through to an
    // HTTP proxy. "https" also maps to an HTTP proxy. A missing type means no proxy even when
    // address and port are given.
    Cfg config;
    ProxySettings expected;
  } cases[] = {
      {std::nullopt, kNone},
      {cfg(std::nullopt, "127.0.0.1", 8080), kNone},
      {cfg("none", "127.0.0.1", 8080), kNone},
      {cfg("system", std::nullopt, std::nullopt), ProxySettings::system()},
      {cfg("http", "127.0.0.1", 8080), ProxySettings::http("127.0.0.1", 8080)},
      {cfg("https", "proxy.lan", 3128), ProxySettings::http("proxy.lan", 3128)},
      {cfg("socks5", "::1", 1080), ProxySettings::socks5("::1", 1080)},
      {cfg("SOCKS5", "h", 1080), ProxySettings::http("h", 1080)},
      // An address or a port missing: no proxy.
      {cfg("http", "127.0.0.1", std::nullopt), kNone},
      {cfg("http", "", 8080), kNone},
      {cfg("socks5", std::nullopt, 1080), kNone},
  };
  for (const auto& c : cases) {
    // Each row must build a client, including the incomplete ones: a missing part means a direct
    // connection and not an error.
    auto client = build_http_client(c.config);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    EXPECT_EQ(client->proxy(), c.expected)
        << (c.config ? c.config->proxy_type.value_or("(no type)") : "(no config)");
  }

  // An address that is present but malformed is an error, unlike a missing one. Going direct here
  // would silently bypass a proxy the user asked for.
  auto bad = build_http_client(cfg("http", "a b", 8080));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "Provider error: Invalid proxy URL: invalid proxy address: \"a b\"");
  EXPECT_FALSE(build_http_client(cfg("socks5", "user@host", 1080)).has_value());
}

TEST(HttpClientForProviderTest, DefaultClientUnlessTheContextNamesAProxy) {
  // Unusual values make inheritance visible: 100ms is the connect limit and 250ms the low-speed
  // window, and both are looked for again in the clients derived below.
  const ClientLimits limits{100ms, 1, 250ms, std::nullopt};
  const HttpClient default_client = HttpClient().with_limits(limits);
  ProviderRequestContext ctx;

  auto same = http_client_for_provider(default_client, ctx);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->proxy(), ProxySettings::none());
  EXPECT_EQ(same->limits().low_speed_window, 250ms);

  // "none" wins over the address and port beside it, so they can stay in the settings while the
  // proxy is switched off.
  ctx.proxy_config = ProviderProxyConfig{"none", "127.0.0.1", 1};
  EXPECT_EQ(http_client_for_provider(default_client, ctx)->proxy(), ProxySettings::none());

  ctx.proxy_config = ProviderProxyConfig{"system", std::nullopt, std::nullopt};
  // A proxy in the context leads to a client with other proxy settings, so the limits have to be
  // carried over from the default one.
  auto system = http_client_for_provider(default_client, ctx);
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->proxy(), ProxySettings::system());
  EXPECT_EQ(system->limits().connect_timeout, 100ms);  // the default's limits are kept

  ctx.proxy_config = ProviderProxyConfig{"http", "bad host", 8080};
  auto bad = http_client_for_provider(default_client, ctx);
  ASSERT_FALSE(bad.has_value());
  // message() holds the bare text, whereas display() puts the "Provider error: " category in
  // front, as the table test above shows.
  EXPECT_THAT(bad.error().message(), StartsWith("Invalid proxy URL: "));
}

// ---- On the wire ----

class ProviderHttpTest : public ::testing::Test {
 protected:
  // The order of these calls is the order of the headers on the wire, which the byte-exact test
  // depends on. The bearer header goes in before the custom ones, so it stays first when a custom
  // header has the same name.
  static base::http::HttpRequest chat_request(const std::string& url,
                                              const std::optional<CustomHeaders>& custom) {
    base::http::HttpRequest request = new_request("POST", url);
    set_bearer_auth(request, "sk-test");
    set_json_body(request, R"({"model":"m","stream":true})");
    apply_custom_headers(request, custom);
    set_identity_encoding(request);
    return request;
  }
};

TEST_F(ProviderHttpTest, RequestHeadIsByteExactWithHeadersInOrder) {
  // The handler loops until read_request returns nothing, so one connection can carry several
  // requests before the client closes it.
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, "ok");
  });
  HttpClient client;
  auto response = client.send(chat_request(server.url("/v1/chat/completions"),
                                           CustomHeaders{{"X-Team", "blue"}, {"X-Trace", "7"}}));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->text().value(), "ok");

  // Checked before indexing, as reading element 0 of an empty list would be undefined. It also
  // shows that the exchange took a single request.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto recorded = server.requests()[0];
  // Comparing the raw head catches a changed order, spelling or extra header that a lookup by name
  // would miss. The port differs per run and is filled in. Content-Length is 27, the byte count of
  // the JSON body set by chat_request.
  EXPECT_EQ(recorded.raw_head, fmt::format("POST /v1/chat/completions HTTP/1.1\r\n"
                                           "Host: 127.0.0.1:{}\r\n"
                                           "Accept: */*\r\n"
                                           "Authorization: Bearer sk-test\r\n"
                                           "Content-Type: application/json\r\n"
                                           "X-Team: blue\r\n"
                                           "X-Trace: 7\r\n"
                                           "User-Agent: Tarsk-linux_x86_64/0.0.1\r\n"
                                           "Accept-Encoding: identity\r\n"
                                           "Content-Length: 27\r\n"
                                           "\r\n",
                                           server.port()));
  EXPECT_EQ(recorded.body, R"({"model":"m","stream":true})");
}

TEST_F(ProviderHttpTest, CustomUserAgentReplacesTheDefaultAndAuthorizationIsNotReplaced) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(204, "");
  });
  HttpClient client;
  auto response =
      client.send(chat_request(server.url("/x"), CustomHeaders{{"USER-AGENT", "mine/2"},
                                                               {"Authorization", "Bearer other"}}));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto recorded = server.requests().at(0);
  // Header names match without regard to case, so "USER-AGENT" takes the place of the default and
  // only one such header is sent.
  EXPECT_EQ(recorded.header_count("User-Agent"), 1u);
  EXPECT_EQ(recorded.header("user-agent"), "mine/2");
  // A custom Authorization is added and not swapped in, so both lines travel. The lookup returns
  // the first one, which is the provider's own key.
  EXPECT_EQ(recorded.header_count("Authorization"), 2u);
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-test");
}

TEST_F(ProviderHttpTest, InvalidCustomHeaderFailsTheRequestWhenSent) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, "");
  });
  HttpClient client;
  // One row has a bad value and the other a bad name. A line break in a value would end the header
  // line early and turn the rest into a header of its own; a space is not allowed in a name.
  for (const CustomHeaders& headers :
       {CustomHeaders{{"X-Key", "a\r\nInjected: 1"}}, CustomHeaders{{"Bad Name", "v"}}}) {
    // chat_request has no way to report a bad header, so the error first appears here, as the
    // result of send.
    auto response = client.send(chat_request(server.url("/x"), headers));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::InvalidRequest);
    EXPECT_THAT(request_failed_error(response.error()).message(),
                StartsWith("Request failed: invalid "));
  }
  // The full text names the header but leaves out its value, which may be a credential.
  EXPECT_EQ(
      request_failed_error(
          client.send(chat_request(server.url("/x"), CustomHeaders{{"X-Key", "a\nb"}})).error())
          .message(),
      "Request failed: invalid value for HTTP header \"X-Key\"");
  // The check runs before anything is transmitted: after three failed sends the server has
  // recorded no request.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ProviderHttpTest, BodyTextFollowsTheCharsetAndReplacesBadBytes) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->target == "/latin1") {
        // Byte E9 is "é" in ISO-8859-1, code point U+00E9, which is C3 A9 in UTF-8. An unconverted
        // body would keep the lone E9.
        connection.respond(401, "caf\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}});
      } else if (request->target == "/quoted") {
        // Byte A4 tells the two Latin sets apart: it is the euro sign in ISO-8859-15, E2 82 AC in
        // UTF-8, but a generic currency sign in ISO-8859-1. The row also covers a quoted,
        // lower-case charset with no space before it.
        connection.respond(500, "\xa4", {{"Content-Type", "text/plain;charset=\"iso-8859-15\""}});
      } else {
        // Without a charset the body is taken as UTF-8. FF and FE can never occur there, and each
        // becomes its own replacement character, EF BF BD, with the text around them kept.
        connection.respond(502, "bad \xff\xfe end", {{"Content-Type", "text/html"}});
      }
    }
  });
  HttpClient client;
  // Statuses such as 401 and 500 still count as a successful exchange, so send returns a response
  // whose text can be read for the error message.
  EXPECT_EQ(client.send(new_request("GET", server.url("/latin1")))->text().value(), "caf\xc3\xa9");
  EXPECT_EQ(client.send(new_request("GET", server.url("/quoted")))->text().value(), "\xe2\x82\xac");
  EXPECT_EQ(client.send(new_request("GET", server.url("/utf8")))->text().value(),
            "bad \xef\xbf\xbd\xef\xbf\xbd end");
}

// The caller's work meanwhile runs once, on its own thread, with the request
// already at the server and its answer not yet waited for: the server
// answers only once that work has run.
TEST_F(ProviderHttpTest, TheWorkMeanwhileRunsWhileTheRequestIsAtTheServer) {
  // Both signals are declared before the server and so outlive it, as its handler holds references
  // to them.
  testing::Signal arrived, released;
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      arrived.notify();
      // The status carries the outcome of the wait: 200 means the caller's work ran first, 504
      // that it did not within ten seconds.
      connection.respond(released.wait(10s) ? 200 : 504, "ok");
    }
  });
  HttpClient client;
  int runs = 0;
  bool was_at_the_server = false;
  std::thread::id ran_on;
  const auto began = std::chrono::steady_clock::now();
  auto response = client.send(new_request("POST", server.url("/v1/embeddings")), {}, [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    // If the client ran this work before sending, the request could not arrive meanwhile, the wait
    // would run out and the flag would stay false.
    was_at_the_server = arrived.wait(10s);
    released.notify();
  });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(was_at_the_server);
  // Five seconds is half of either wait, so passing means that neither side sat out its time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ProviderHttpTest, StopTokenCancelsTheExchangeAndTheServerSeesIt) {
  testing::Signal disconnected;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    // The body is chunked and its closing chunk is never sent, so the response stays open until
    // one side hangs up.
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    connection.write_chunk("data: 1\n\n");
    if (connection.wait_for_disconnect(10s)) disconnected.notify();
  });
  std::stop_source stop;
  HttpClient client;
  auto response = client.send(new_request("GET", server.url("/s")), stop.get_token());
  ASSERT_TRUE(response.has_value());
  // Receiving one chunk first proves the stream is running, so the stop hits a body in progress
  // and not the connect or the head.
  auto first = response->next_chunk();
  ASSERT_EQ(first.kind, base::http::StreamItem::Kind::Data);

  // bytes() blocks this thread, so the stop must come from another one. The short sleep gives the
  // read time to be waiting already.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rest = response->bytes();
  // Joined before the next ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  stopper.join();
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().kind, HttpError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The response is still in scope here, so the disconnect comes from the cancellation itself and
  // not from the response being destroyed.
  EXPECT_TRUE(disconnected.wait(5s));
}

TEST_F(ProviderHttpTest, StalledServerFailsWithinTheShortenedLowSpeedWindow) {
  // Accepts, reads the request and says nothing.
  FakeHttpServer server([](FakeConnection& connection) {
    // Holding the connection open matters: if the handler returned, the client could fail because
    // of a closed connection instead of its own time limit.
    if (connection.read_request()) connection.wait_for_disconnect(10s);
  });
  const HttpClient client = HttpClient().with_limits({2s, 1, 300ms, std::nullopt});
  const auto start = std::chrono::steady_clock::now();
  auto response = client.send(new_request("GET", server.url("/stall")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Timeout) << response.error().message;
  // Three seconds leaves room above the 300ms window yet is well under the server's ten-second
  // hold, so only the client's limit can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THAT(request_failed_error(response.error()).message(), StartsWith("Request failed: "));
}

TEST_F(ProviderHttpTest, BodyThatStallsAfterTheHeadFailsAsAStreamError) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    // Head and first chunk arrive in time, so send succeeds and the stall shows only while the
    // body is read. The part already received is not passed off as a whole body.
    connection.write_chunk("data: partial");
    connection.wait_for_disconnect(10s);
  });
  const HttpClient client = HttpClient().with_limits({2s, 1, 300ms, std::nullopt});
  auto response = client.send(new_request("GET", server.url("/stall")));
  ASSERT_TRUE(response.has_value());
  auto body = response->bytes();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, HttpError::Kind::Timeout);
  // Failures after the head carry the "Stream error: " prefix, those before it "Request failed: ",
  // so the text tells how far the exchange got.
  EXPECT_THAT(stream_error(body.error()).message(), StartsWith("Stream error: "));
}

TEST_F(ProviderHttpTest, ConnectFailuresAndTimeOuts) {
  HttpClient client = HttpClient().with_limits({300ms, 1, 2s, std::nullopt});
  // Nothing listens on this port, so the connection is refused outright. That gives the Connect
  // kind, while an attempt that hangs gives Timeout.
  const std::uint16_t closed = testing::unused_port();
  auto refused = client.send(new_request("GET", fmt::format("http://127.0.0.1:{}/", closed)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect);
  EXPECT_THAT(
      request_failed_error(refused.error()).message(),
      StartsWith(fmt::format("Request failed: Failed to connect to 127.0.0.1 port {}", closed)));

  testing::BlackholePort blackhole;
  const auto start = std::chrono::steady_clock::now();
  auto hung =
      client.send(new_request("GET", fmt::format("http://127.0.0.1:{}/", blackhole.port())));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, HttpError::Kind::Timeout) << hung.error().message;
  // The bound equals the 2s low-speed window, so staying below it shows that the 300ms connect
  // limit ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A URL without scheme and host, as an empty base would produce, fails as an ordinary send error
  // with the usual prefix.
  auto no_scheme = client.send(new_request("GET", "/v1/models"));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_THAT(request_failed_error(no_scheme.error()).message(), StartsWith("Request failed: "));
}

TEST_F(ProviderHttpTest, WholeBodyIsCapped) {
  FakeHttpServer server([](FakeConnection& connection) {
    if (connection.read_request()) connection.respond(200, std::string(5000, 'x'));
  });
  HttpClient client;
  auto response = client.send(new_request("GET", server.url("/big")));
  ASSERT_TRUE(response.has_value());
  // The body has 5000 bytes and the limit is 4096, so reading fails with TooLarge. The caller gets
  // an error and not the first 4096 bytes, which could pass for a complete answer.
  auto body = response->bytes(4096);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, HttpError::Kind::TooLarge);
}

// ---- Through real proxies ----

class ProviderProxyTest : public ::testing::Test {
 protected:
  // Declared first: the environment is clean before anything else starts.
  testing::ProxyEnvironmentGuard clean_environment_;

  // A provider request with the context's proxy, as an adapter makes it.
  core::Result<int> call(const std::optional<ProviderProxyConfig>& proxy, const std::string& path) {
    ProviderRequestContext ctx;
    ctx.proxy_config = proxy;
    // A fresh client is built for each call, so no connection opened by an earlier call is reused
    // after the proxy or the environment has changed.
    auto client =
        http_client_for_provider(HttpClient().with_limits({5s, 1, 5s, std::nullopt}), ctx);
    // An error from building the client passes through as it is, since it already says what is
    // wrong with the proxy. Only a failed send gets the "Request failed: " text.
    if (!client) return std::unexpected(client.error());
    base::http::HttpRequest request = new_request("GET", server_.url(path));
    set_bearer_auth(request, "sk");
    apply_custom_headers(request, std::nullopt);
    auto response = client->send(std::move(request));
    if (!response) return std::unexpected(request_failed_error(response.error()));
    return response->status();
  }

  // Tests use this after a failed call to show that the request did not reach the server by a
  // direct route. Each call therefore needs a path of its own.
  bool server_saw(const std::string& path) {
    for (const auto& request : server_.requests()) {
      if (request.target == path) return true;
    }
    return false;
  }

  // Members are built in order and destroyed in reverse, so the server starts after the
  // environment guard and is gone before the guard is. It answers with the request's target.
  FakeHttpServer server_{[](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, request->target);
  }};
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper it
// would leave the test running. "#path" prints the expression that gave the empty path.
#define REQUIRE_PROGRAM(path) \
  if (std::string(path).empty()) GTEST_SKIP() << #path " not found"

TEST_F(ProviderProxyTest, HttpProxyUpAndDown) {
  REQUIRE_PROGRAM(tarsk::testing::tinyproxy_program());
  auto proxy = ProxyProcess::start_tinyproxy(tarsk::testing::tinyproxy_program());
  ASSERT_TRUE(proxy);
  const ProviderProxyConfig config{"http", "127.0.0.1", proxy->port()};
  auto up = call(config, "/up");
  ASSERT_TRUE(up.has_value()) << up.error().display() << "\n" << proxy->log();
  EXPECT_EQ(*up, 200);
  // The Via header is added by the proxy, so finding it at the server proves the route; the status
  // alone would be the same for a direct connection.
  EXPECT_THAT(server_.requests().at(0).header("Via").value_or(""), HasSubstr("tinyproxy"));

  // Only the proxy stops and the target server keeps running, so a client that fell back to a
  // direct connection would succeed and be noticed.
  proxy->stop();
  auto down = call(config, "/down");
  ASSERT_FALSE(down.has_value());
  // The port in the text is the proxy's, which tells the user which of the two hosts could not be
  // reached.
  EXPECT_THAT(down.error().display(),
              StartsWith(fmt::format(
                  "Provider error: Request failed: Failed to connect to 127.0.0.1 port {}",
                  config.proxy_port.value())));
  EXPECT_FALSE(server_saw("/down"));
}

TEST_F(ProviderProxyTest, Socks5ProxyUpAndDown) {
  REQUIRE_PROGRAM(tarsk::testing::microsocks_program());
  auto proxy = ProxyProcess::start_microsocks(tarsk::testing::microsocks_program());
  ASSERT_TRUE(proxy);
  const ProviderProxyConfig config{"socks5", "127.0.0.1", proxy->port()};
  auto up = call(config, "/up");
  ASSERT_TRUE(up.has_value()) << up.error().display() << "\n" << proxy->log();
  // A SOCKS5 proxy relays bytes without touching the HTTP headers, so there is no Via to look for,
  // only the arrival of the request.
  EXPECT_TRUE(server_saw("/up"));

  proxy->stop();
  auto down = call(config, "/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message(), StartsWith("Request failed: "));
  // As with the HTTP proxy, a dead proxy must not lead to a direct connection.
  EXPECT_FALSE(server_saw("/down"));
}

TEST_F(ProviderProxyTest, SystemFollowsTheEnvironmentAndNoneIgnoresIt) {
  REQUIRE_PROGRAM(tarsk::testing::tinyproxy_program());
  auto proxy = ProxyProcess::start_tinyproxy(tarsk::testing::tinyproxy_program());
  ASSERT_TRUE(proxy);
  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy->port()).c_str(), 1);

  // The variable is set after the proxy has started because its port is known only then. The
  // configuration itself carries no address, so the route can come only from the environment.
  const ProviderProxyConfig system{"system", std::nullopt, std::nullopt};
  ASSERT_TRUE(call(system, "/system").has_value()) << proxy->log();
  // back() is the request just made, as the calls run one after another and each adds its own
  // record.
  EXPECT_THAT(server_.requests().back().header("Via").value_or(""), HasSubstr("tinyproxy"));

  // "none", and no proxy configuration at all, go direct.
  ASSERT_TRUE(call(ProviderProxyConfig{"none", std::nullopt, std::nullopt}, "/none").has_value());
  // http_proxy is still set at this point, so a missing Via shows that the variable was ignored
  // and not merely absent.
  EXPECT_FALSE(server_.requests().back().header("Via").has_value());
  ASSERT_TRUE(call(std::nullopt, "/absent").has_value());
  EXPECT_FALSE(server_.requests().back().header("Via").has_value());

  // With the environment's proxy down, "system" fails and "none" still works.
  proxy->stop();
  // Stopping the proxy separates the two modes once more: "system" depends on it, while "none"
  // must not notice.
  EXPECT_FALSE(call(system, "/system-down").has_value());
  EXPECT_TRUE(
      call(ProviderProxyConfig{"none", std::nullopt, std::nullopt}, "/none-down").has_value());
}

TEST_F(ProviderProxyTest, HttpTypeWithoutPortGoesDirect) {
  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", testing::unused_port()).c_str(), 1);
  // The environment points at a port where nothing listens. If an "http" type without a port were
  // treated like "system", this call would fail, so success means a direct connection.
  auto direct = call(ProviderProxyConfig{"http", "127.0.0.1", std::nullopt}, "/direct");
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  EXPECT_TRUE(server_saw("/direct"));
}

}  // namespace
}  // namespace tarsk::providers
