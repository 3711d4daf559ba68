// The registry snapshot in use and its download, against a loopback registry
// and a real tinyproxy.

#include "acp-client/registry/registry_snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "acp-client/registry/builtin_registry.hpp"
#include "acp-client/registry/launch_plan.hpp"
#include "base/json/value.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::ScopedEnv;

// Version 2.0.0 tells this document from the built-in one (1.0.0). The first agent has no
// quarantine reason and the second has one, so a test can see both being rewritten.
constexpr std::string_view kDocument =
    R"({"version":"2.0.0","agents":[{"id":"qoder","name":"Qoder","distribution":{"npx":)"
    R"({"package":"qoder@1.0.0"}}},{"id":"new-one","name":"New","quarantineReason":"x"}]})";

// Points HOME at a temporary directory, so that the cache file starts out missing and the user's
// own is left alone. `dir_` must stay declared before `home_`, whose initialiser reads its path.
class RegistrySnapshotTest : public ::testing::Test {
 protected:
  RegistrySnapshotTest() : home_("HOME", dir_.path().string()) {
    fs::create_directories(agent_config_dir());
  }
  // The limit is process-wide and DownloadFailures shortens it to 300 ms; restoring it here also
  // covers a test that an ASSERT ends early.
  ~RegistrySnapshotTest() override {
    set_registry_download_limit_for_testing(std::chrono::seconds(20));
  }

  // May be called again within a test: the new server replaces the old one, and `emplace` destroys
  // the previous override before setting the next, so overrides do not nest.
  void serve(FakeHttpServer::Script script) {
    server_ = std::make_unique<FakeHttpServer>(std::move(script));
    endpoint_.emplace("TARSK_ACP_REGISTRY_URL", server_->url(std::string(kRegistryEndpointPath)));
  }

  tarsk::testing::TempDir dir_;
  ScopedEnv home_;
  tarsk::testing::ProxyEnvironmentGuard proxy_env_;
  std::unique_ptr<FakeHttpServer> server_;
  std::optional<ScopedEnv> endpoint_;
};

TEST_F(RegistrySnapshotTest, TheBuiltInDocumentListsItsAgents) {
  // No cache has been written yet, so this load falls through to the built-in document.
  auto snapshot = load_registry();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->version, "1.0.0");
  EXPECT_EQ(snapshot->source, RegistrySource::Builtin);
  EXPECT_FALSE(snapshot->fetched_at);
  ASSERT_EQ(snapshot->agents.size(), 38u);
  EXPECT_EQ(snapshot->agents.front().id, "agoragentic-acp");
  EXPECT_EQ(snapshot->agents.back().id, "vtcode");
  int quarantined = 0, npx = 0, uvx = 0, binary = 0;
  for (const auto& agent : snapshot->agents) {
    quarantined += agent.quarantine_reason ? 1 : 0;
    ASSERT_TRUE(agent.distribution) << agent.id;
    npx += agent.distribution->npx ? 1 : 0;
    uvx += agent.distribution->uvx ? 1 : 0;
    if (agent.distribution->binary) {
      ++binary;
      EXPECT_TRUE(agent.distribution->binary->contains("windows-x86_64")) << agent.id;
    }
    if (agent.distribution->npx) {
      EXPECT_TRUE(split_package_version(agent.distribution->npx->package));
    }
    if (agent.distribution->uvx) {
      EXPECT_TRUE(uvx_exact_version(agent.distribution->uvx->package));
    }
  }
  EXPECT_EQ(quarantined, 8);
  // The kinds overlap: 21 + 2 + 18 is 41 for 38 agents, so at least one agent offers more than
  // one.
  EXPECT_EQ(std::tuple(npx, uvx, binary), std::tuple(21, 2, 18));

  // A cache that is not a registry document is passed over.
  for (const char* text : {"not json", R"({"version":"1"})", "\xff"}) {
    // The inputs fail at different points: "\xff" at the UTF-8 check, the other two in the parser,
    // one for not being JSON and one for being an object without agents.
    tarsk::testing::write_file(registry_cache_path(), text);
    EXPECT_EQ(load_registry()->source, RegistrySource::Builtin) << text;
  }
}

TEST_F(RegistrySnapshotTest, ADownloadIsCachedAtomically) {
  serve([](FakeConnection& connection) {
    // The byte-order mark in front of the document has to be gone before the JSON is parsed.
    while (connection.read_request()) {
      connection.respond(200, "\xEF\xBB\xBF" + std::string(kDocument),
                         {{"Content-Type", "application/json; charset=utf-8"}});
    }
  });
  auto snapshot = download_registry({});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->source, RegistrySource::Live);
  ASSERT_TRUE(snapshot->fetched_at);
  EXPECT_TRUE(snapshot->fetched_at->ends_with("+00:00")) << *snapshot->fetched_at;
  // The document's own reason is replaced by the official one.
  EXPECT_EQ(snapshot->agents[1].quarantine_reason, std::nullopt);
  // This agent was served without a reason, so the one found here was added while reading.
  EXPECT_TRUE(snapshot->agents[0].quarantine_reason);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kRegistryEndpointPath);
  EXPECT_EQ(requests[0].header("User-Agent"), "Tarsk ACP Registry");

  ASSERT_TRUE(write_registry_cache(*snapshot));
  const std::string cache = tarsk::testing::read_file(registry_cache_path());
  EXPECT_TRUE(cache.starts_with("{\n  \"version\": \"2.0.0\",\n")) << cache;
  EXPECT_FALSE(cache.ends_with("\n"));
  // The cache is the sole entry in the folder, so the atomic write left no temporary file behind.
  EXPECT_EQ(tarsk::testing::names_in(agent_config_dir()),
            std::vector<std::string>{"registry.cache.json"});
  auto cached = load_registry();
  ASSERT_TRUE(cached);
  // The snapshot was saved as live, yet the source tells where it was read from this time;
  // `fetchedAt` does survive the round trip.
  EXPECT_EQ(cached->source, RegistrySource::Cache);
  EXPECT_EQ(cached->fetched_at, snapshot->fetched_at);
  EXPECT_EQ(cached->agents, snapshot->agents);
}

TEST_F(RegistrySnapshotTest, DownloadFailures) {
  // Each `error` is a prefix, since the rest of the message holds the server's port or the
  // parser's own words.
  const struct {
    std::function<void(FakeConnection&)> answer;
    std::string error;
  } cases[] = {
      {[](FakeConnection& c) { c.respond(503, "busy"); }, "registry HTTP 503 Service Unavailable"},
      {[](FakeConnection& c) { c.respond(299, "{}"); }, "parse Registry response: "},
      {[](FakeConnection& c) {
         // A 200 passes the status check, so an HTML error page is caught only by the parser.
         c.respond(200, "<html><body>Error</body></html>", {{"Content-Type", "text/html"}});
       },
       "parse Registry response: "},
      {[](FakeConnection& c) {
         // Redirects to itself until the redirect limit is passed; the fetch then fails, so the
         // error is not "registry HTTP 302".
         c.respond(302, "", {{"Location", "/registry/v1/latest/registry.json"}});
       },
       "fetch Registry from "},
  };
  for (const auto& c : cases) {
    serve([&c](FakeConnection& connection) {
      while (connection.read_request()) c.answer(connection);
    });
    auto snapshot = download_registry({});
    ASSERT_FALSE(snapshot) << c.error;
    EXPECT_TRUE(snapshot.error().starts_with(c.error)) << snapshot.error();
  }

  // One redirect is followed.
  serve([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      // The registry path gets the 301 and `/old` the document, so success proves that the
      // redirect was followed.
      if (request->target == "/old") {
        connection.respond(200, std::string(kDocument));
      } else {
        connection.respond(301, "", {{"Location", "/old"}});
      }
    }
  });
  EXPECT_TRUE(download_registry({}));

  // A body that has not arrived when the limit is reached.
  set_registry_download_limit_for_testing(std::chrono::milliseconds(300));
  serve([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    // Promises 400 bytes, sends 11 and keeps the connection open for up to 30 s, so it is the 300
    // ms limit that ends the download.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"version\":");
    connection.wait_for_disconnect(std::chrono::seconds(30));
  });
  auto slow = download_registry({});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("fetch Registry from ")) << slow.error();

  {
    // Empty counts as unset: the public registry (never fetched here).
    ScopedEnv empty("TARSK_ACP_REGISTRY_URL", "");
    EXPECT_EQ(registry_endpoint_url(),
              "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json");
  }
  ScopedEnv bad("TARSK_ACP_REGISTRY_URL", "ftp://host/registry.json");
  // This and the next URL are refused before a request is built, so nothing goes out on the
  // network.
  EXPECT_EQ(download_registry({}).error(), "unsupported Registry URL scheme: ftp");
  ScopedEnv worse("TARSK_ACP_REGISTRY_URL", "http://");
  EXPECT_EQ(download_registry({}).error(), "invalid Registry URL http://: empty host");
}

TEST_F(RegistrySnapshotTest, TheSettingsProxyAloneIsUsed) {
  serve([](FakeConnection& connection) {
    while (connection.read_request()) connection.respond(200, std::string(kDocument));
  });
  // The proxy adds a `Via` header to what it forwards; its presence or absence at the server shows
  // which way a request went.
  auto proxy = tarsk::testing::ProxyProcess::start_tinyproxy(tarsk::testing::tinyproxy_program());
  ASSERT_TRUE(proxy);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
  // The environment's proxy is never read.
  ScopedEnv env_proxy("http_proxy", "http://127.0.0.1:1");

  // The values are, in order, the proxies for http, https and all, then the no-proxy list. The
  // endpoint is http, so the first applies.
  ASSERT_TRUE(download_registry({proxy_url, {}, {}, {}}));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].header("Via")) << "not through the proxy";

  // The https value serves https endpoints only; `all` stands in for both.
  ASSERT_TRUE(download_registry({{}, "http://127.0.0.1:1", {}, {}}));
  ASSERT_TRUE(download_registry({{}, {}, proxy_url, {}}));
  // Hosts on the no-proxy list go directly.
  ASSERT_TRUE(download_registry({proxy_url, {}, {}, "localhost,127.0.0.1,::1"}));
  requests = server_->requests();
  // The server's record runs on from the first download: index 1 is the ignored https value, 2 is
  // `all`, 3 is the no-proxy list.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[1].header("Via"));
  EXPECT_TRUE(requests[2].header("Via"));
  EXPECT_FALSE(requests[3].header("Via"));

  // A chosen proxy that cannot be reached fails the download; there is no second try without it.
  EXPECT_EQ(download_registry({"http://127.0.0.1:1", {}, {}, {}}).error().substr(0, 20),
            "fetch Registry from ");
  // Refused by the check made before the fetch. The "http" in the message is the endpoint's
  // scheme, not the proxy's.
  EXPECT_EQ(download_registry({"ftp://p:1", {}, {}, {}}).error(),
            "invalid http Registry proxy URL: invalid proxy URL: \"ftp://p:1\"");
}

}  // namespace
}  // namespace tarsk::acp
