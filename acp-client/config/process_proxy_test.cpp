// The proxy environment of agent processes: static settings, the "system"
// type read from the program's environment, the no-proxy merge and the
// variables written into an agent.

#include <gtest/gtest.h>

#include <array>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/config/process_proxy.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::acp {
namespace {

using tarsk::testing::ScopedEnv;

// Omitted arguments stay empty optionals, which lets a case leave out the address or port and
// reach the "required" errors.
ProcessProxySettings settings(std::optional<std::string> type,
                              std::optional<std::string> address = {},
                              std::optional<std::uint16_t> port = {}) {
  return {std::move(type), std::move(address), port};
}

// Every proxy variable of the program's environment cleared for the test.
class CleanProxyEnvironment {
 public:
  // Clears both spellings of the four names, since the lookup falls back from upper to lower case
  // and a variable left over from the machine running the test would change the result.
  CleanProxyEnvironment()
      : vars_{{{"HTTP_PROXY", std::nullopt},
               {"http_proxy", std::nullopt},
               {"HTTPS_PROXY", std::nullopt},
               {"https_proxy", std::nullopt},
               {"ALL_PROXY", std::nullopt},
               {"all_proxy", std::nullopt},
               {"NO_PROXY", std::nullopt},
               {"no_proxy", std::nullopt}}} {}

 private:
  // Held as a member, so the eight guards live exactly as long as this object. Tests declare it
  // before their own ScopedEnv values, which are therefore destroyed first.
  std::array<ScopedEnv, 8> vars_;
};

// Covers the address rules through resolve_process_proxy: trimming and case folding of the type,
// brackets added to "::1" but not doubled on "[fe80::2]", and refusals. The type "https" is
// refused although https is an accepted URL scheme.
TEST(ProcessProxy, StaticSettings) {
  const std::string defaults = "localhost,127.0.0.1,::1";
  // A case with a url expects success and ignores its error text; a case without one expects
  // exactly that error.
  const struct {
    ProcessProxySettings in;
    std::optional<std::string> url;
    const char* error;
  } cases[] = {
      {settings(" HTTP ", "proxy.test", 3128), "http://proxy.test:3128", ""},
      {settings("socks5", "::1", 1080), "socks5://[::1]:1080", ""},
      {settings("http", "[fe80::2]", 8080), "http://[fe80::2]:8080", ""},
      {settings("https", "p", 1), {}, "unsupported ACP process proxy type `https`"},
      {settings("Socks4", "p", 1), {}, "unsupported ACP process proxy type `socks4`"},
      {settings("http", "  ", 1), {}, "ACP http proxy address is required"},
      {settings("socks5", "p"), {}, "ACP socks5 proxy port is required"},
      {settings("http", "p", 0), {}, "ACP http proxy port is required"},
      {settings("http", "http://p", 1), {}, "ACP proxy address must not include a URL scheme"},
      {settings("http", "user@p", 1), {}, "ACP proxy address contains invalid URL characters"},
      {settings("http", "p\u00a0q", 1), {}, "ACP proxy address contains invalid URL characters"},
      {settings("http", "p\x85", 1), {}, "ACP proxy address contains invalid URL characters"},
      {settings("http", "a:b", 1), {}, "invalid ACP proxy URL: invalid port number"},
  };
  for (const auto& c : cases) {
    auto env = resolve_process_proxy(c.in);
    if (c.url) {
      ASSERT_TRUE(env) << env.error();
      // The one URL must fill the three proxy slots, and the no-proxy list must be the bare
      // defaults.
      EXPECT_EQ(*env, (ProcessProxyEnv{c.url, c.url, c.url, defaults}));
    } else {
      ASSERT_FALSE(env) << *c.in.proxy_type;
      EXPECT_EQ(env.error(), c.error);
    }
  }
  // No settings, a missing type with address and port present, and "none" in odd case and spacing
  // must each give an empty result, not an error.
  EXPECT_EQ(*resolve_process_proxy(std::nullopt), ProcessProxyEnv{});
  EXPECT_EQ(*resolve_process_proxy(settings(std::nullopt, "p", 1)), ProcessProxyEnv{});
  EXPECT_EQ(*resolve_process_proxy(settings(" None ")), ProcessProxyEnv{});
}

// Each block starts from a cleared environment and then sets just the variables it needs, so the
// blocks do not depend on one another.
TEST(ProcessProxy, SystemTypeReadsTheEnvironment) {
  const auto system = settings("system");
  {
    CleanProxyEnvironment clean;
    EXPECT_EQ(*resolve_process_proxy(system), ProcessProxyEnv{});
    // With no proxy set, the list is trimmed but the defaults are not added.
    ScopedEnv no_proxy("NO_PROXY", " internal.test ");
    EXPECT_EQ(*resolve_process_proxy(system), (ProcessProxyEnv{{}, {}, {}, "internal.test"}));
  }
  {
    CleanProxyEnvironment clean;
    // A bare endpoint in the ALL slot gets "socks5", not "http", and finding it brings in the
    // default bypass entries.
    ScopedEnv all("ALL_PROXY", "socks.test:1080");
    EXPECT_EQ(*resolve_process_proxy(system),
              (ProcessProxyEnv{{}, {}, "socks5://socks.test:1080", "localhost,127.0.0.1,::1"}));
  }
  {
    CleanProxyEnvironment clean;
    // A blank upper-case value must not hide the lower-case one.
    ScopedEnv upper("HTTP_PROXY", "   ");
    ScopedEnv lower("http_proxy", "lower.test:3128");
    ScopedEnv https("https_proxy", "https://secure.test:443");
    // Traced: LOCALHOST is kept as spelled, example.test is trimmed and kept, the empty entry and
    // the second localhost are dropped, and <Local> adds just the two defaults still absent.
    ScopedEnv no_proxy("NO_PROXY", "LOCALHOST, example.test,,localhost,<Local>");
    EXPECT_EQ(*resolve_process_proxy(system),
              (ProcessProxyEnv{"http://lower.test:3128",
                               "https://secure.test:443",
                               {},
                               "LOCALHOST,example.test,127.0.0.1,::1"}));
  }
  // One failure per stage: a scheme outside the accepted list, a URL the parser refuses, and a
  // value that is not UTF-8 and so fails before it is parsed at all.
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } failures[] = {
      {"HTTPS_PROXY", "ftp://p.test", "unsupported ACP proxy URL scheme `ftp`"},
      {"http_proxy", "http://", "invalid ACP proxy URL: empty host"},
      {"ALL_PROXY", "socks5://\xff", "system proxy environment `ALL_PROXY` is not valid UTF-8"},
  };
  for (const auto& f : failures) {
    CleanProxyEnvironment clean;
    ScopedEnv var(f.name, f.value);
    auto env = resolve_process_proxy(system);
    ASSERT_FALSE(env) << f.name;
    EXPECT_EQ(env.error(), f.error);
  }
}

// Checks the variables as written into an agent that already has an HTTP_PROXY of its own and an
// unrelated KEEP entry.
TEST(ProcessProxy, AgentEnvironment) {
  ConfiguredAgent agent = default_configured_agent();
  agent.id = "a";
  agent.name = "A";
  agent.command = "run";
  agent.env = {{"HTTP_PROXY", "http://mine:1"}, {"KEEP", "1"}};

  auto none = apply_agent_proxy_env(agent, settings("none"));
  ASSERT_TRUE(none) << none.error();
  // Compares the whole map: the agent's own HTTP_PROXY is replaced by an empty value, KEEP
  // survives, and both spellings of each name are present.
  EXPECT_EQ(none->env, (std::map<std::string, std::string>{{"ALL_PROXY", ""},
                                                           {"HTTPS_PROXY", ""},
                                                           {"HTTP_PROXY", ""},
                                                           {"KEEP", "1"},
                                                           {"NO_PROXY", "*"},
                                                           {"all_proxy", ""},
                                                           {"http_proxy", ""},
                                                           {"https_proxy", ""},
                                                           {"no_proxy", "*"}}));

  // The agent passed in is not modified by the call above, as it is taken by value, so the same
  // object can be used again.
  auto http = apply_agent_proxy_env(agent, settings("http", "p.test", 8080));
  ASSERT_TRUE(http);
  EXPECT_EQ(http->env.at("HTTP_PROXY"), "http://p.test:8080");
  EXPECT_EQ(http->env.at("all_proxy"), "http://p.test:8080");
  EXPECT_EQ(http->env.at("no_proxy"), "localhost,127.0.0.1,::1");

  {
    CleanProxyEnvironment clean;
    ScopedEnv https("HTTPS_PROXY", "h.test:1");
    auto system = apply_agent_proxy_env(agent, settings("system"));
    ASSERT_TRUE(system);
    // A slot without a proxy is written as an empty string when another slot has one, which again
    // replaces the agent's own HTTP_PROXY.
    EXPECT_EQ(system->env.at("HTTP_PROXY"), "");
    EXPECT_EQ(system->env.at("https_proxy"), "http://h.test:1");
    EXPECT_EQ(system->env.at("NO_PROXY"), "localhost,127.0.0.1,::1");
  }

  // The agent's id is put in front of the error from the resolver.
  EXPECT_EQ(
      apply_agent_proxy_env(agent, settings("ftp")).error(),
      "failed to configure proxy for ACP agent `a`: unsupported ACP process proxy type `ftp`");
  // The proxy part succeeds here, so the error comes from the agent check made after the variables
  // are written, and carries the same prefix.
  agent.name = " ";
  EXPECT_EQ(apply_agent_proxy_env(agent, settings("none")).error(),
            "failed to configure proxy for ACP agent `a`: ACP agent `a` name must not be empty");
}

}  // namespace
}  // namespace tarsk::acp
