#include "core/proxy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using base::json::compact;

using Config = ProviderProxyConfig;
constexpr auto none = std::nullopt;

TEST(ResolveProxyConfigTest, ProviderFirstThenSettings) {
  static const struct {
    const char* label;
    std::optional<Config> provider;
    SettingsProxy settings;
    std::optional<Config> expected;
  } cases[] = {
      {"provider none beats settings system",
       Config{"none", "p.local", 1},
       {"system", none, none},
       none},
      {"no provider, settings system drops address and port",
       none,
       {"system", "s.local", 8080},
       Config{"system", none, none}},
      {"provider address without type does not count",
       Config{none, "p.local", 3128},
       {none, "s.local", 8080},
       none},
      {"provider without type falls back to settings",
       Config{none, "p.local", 3128},
       {"http", "s.local", 8080},
       Config{"http", "s.local", 8080}},
      {"provider socks5 without port returned unchanged",
       Config{"socks5", "p.local", none},
       {"http", "s.local", 8080},
       Config{"socks5", "p.local", none}},
      {"provider system kept as it stands",
       Config{"system", "p.local", 1},
       {none, none, none},
       Config{"system", "p.local", 1}},
      {"settings None in capitals is a proxy kind",
       none,
       {"None", "s.local", 8080},
       Config{"None", "s.local", 8080}},
      {"settings empty type is a proxy kind", none, {"", none, none}, Config{"", none, none}},
      {"settings none", none, {"none", "s.local", 8080}, none},
      {"settings absent", none, {none, "s.local", 8080}, none},
      {"settings kind without address", none, {"socks5", none, 1080}, Config{"socks5", none, 1080}},
      {"provider NONE is a kind",
       Config{"NONE", none, none},
       {"system", none, none},
       Config{"NONE", none, none}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_proxy_config(c.provider, c.settings), c.expected) << c.label;
  }
}

TEST(ProviderProxyConfigTest, WritesAllThreeKeysInOrder) {
  EXPECT_EQ(proxy_config_to_text(Config{"http", "127.0.0.1", 8080}),
            R"({"proxy_type":"http","proxy_address":"127.0.0.1","proxy_port":8080})");
  EXPECT_EQ(proxy_config_to_text(Config{}),
            R"({"proxy_type":null,"proxy_address":null,"proxy_port":null})");
  EXPECT_EQ(proxy_config_to_text(Config{"socks5", none, 0}),
            R"({"proxy_type":"socks5","proxy_address":null,"proxy_port":0})");
}

TEST(ProviderProxyConfigTest, ReadsTolerantlyAndRefusesWrongForms) {
  static const struct {
    const char* text;
    std::optional<Config> expected;  // none: the text is refused
  } cases[] = {
      {R"({"proxy_type":"http","proxy_address":"h","proxy_port":65535})",
       Config{"http", "h", 65535}},
      {R"({"proxy_type":null,"proxy_address":null,"proxy_port":null})", Config{}},
      {R"({})", Config{}},
      {R"({"proxy_type":"socks5","extra":[1,2]})", Config{"socks5", none, none}},
      {R"({"proxy_port":0})", Config{none, none, 0}},
      {R"({"proxy_port":65536})", none},
      {R"({"proxy_port":-1})", none},
      {R"({"proxy_port":8080.0})", none},
      {R"({"proxy_port":"8080"})", none},
      {R"({"proxy_type":5})", none},
      {R"({"proxy_address":true})", none},
      {R"({"proxy_type":"http","proxy_type":"socks5"})", none},
      {R"(null)", none},
      {R"(["http","h",1])", Config{"http", "h", 1}},
      {R"(not json)", none},
      {R"()", none},
  };
  for (const auto& c : cases) {
    auto parsed = parse_provider_proxy_config(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
    EXPECT_EQ(proxy_config_from_column(std::string(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(proxy_config_from_column(std::nullopt), none);
}

TEST(ProviderProxyConfigTest, ReadsAsTheRecordReaderDoes) {
  const struct {
    const char* text;
    // Compact form of what was read, or the error message.
    const char* expected;
    bool ok;
  } cases[] = {
      {R"({"proxy_type":"socks5","proxy_address":"127.0.0.1","proxy_port":1080,"extra":[1]})",
       R"({"proxy_type":"socks5","proxy_address":"127.0.0.1","proxy_port":1080})", true},
      {R"({})", R"({"proxy_type":null,"proxy_address":null,"proxy_port":null})", true},
      {R"({"proxy_type":"system","proxy_port":null})",
       R"({"proxy_type":"system","proxy_address":null,"proxy_port":null})", true},
      {R"(["http","h",8080])", R"({"proxy_type":"http","proxy_address":"h","proxy_port":8080})",
       true},
      {"  {\"proxy_port\":65535}  ",
       R"({"proxy_type":null,"proxy_address":null,"proxy_port":65535})", true},
      {R"({"proxy_port":70000})", "invalid value: integer `70000`, expected u16", false},
      {R"({"proxy_port":-1})", "invalid value: integer `-1`, expected u16", false},
      {R"({"proxy_port":"80"})", "invalid type: string \"80\", expected u16", false},
      {R"({"proxy_type":"a","proxy_type":"b"})", "duplicate field `proxy_type`", false},
      {R"("none")", "invalid type: string \"none\", expected struct ProviderProxyConfig", false},
      {R"(["http","h",80,1])", "invalid length 4, expected fewer elements in array", false},
  };
  for (const auto& c : cases) {
    auto config = parse_provider_proxy_config(c.text);
    ASSERT_EQ(config.has_value(), c.ok) << c.text;
    EXPECT_EQ(config ? compact(proxy_config_to_json(*config)) : config.error().message, c.expected)
        << c.text;
  }
  EXPECT_FALSE(parse_provider_proxy_config("{} x"));
  EXPECT_FALSE(parse_provider_proxy_config("not json"));
}

TEST(ProviderProxyConfigTest, RoundTrips) {
  for (const Config& config :
       {Config{"http", "h", 1}, Config{}, Config{"\xe4\xbb\xa3\xe7\x90\x86", none, 9}}) {
    EXPECT_EQ(parse_provider_proxy_config(proxy_config_to_text(config)), config);
  }
}

}  // namespace
}  // namespace tarsk::core
