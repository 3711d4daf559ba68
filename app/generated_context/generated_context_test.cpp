/*
 * Checks the finished start-up context against literal values, and the version parser against a
 * table of texts. The first test builds the context through the large-stack runner and then walks
 * through its configuration, package, icon, authority and assets. Since the expected values are
 * written out here, a changed constant or permission list has to be changed here too.
 */
#include "app/generated_context/generated_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup/app_context.hpp"
#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace tarsk::app {
namespace {

TEST(GeneratedContextTest, IsBuiltOnTheLargeStackWithTheConfiguration) {
  GeneratedContext context;
  auto built = run_on_large_stack(
      [&context] { context = generate_context(platform::embedded_asset_table()); });
  // A failed build stops the test here, before a default-constructed context could be compared
  // field by field.
  ASSERT_TRUE(built) << built.error().message;

  const AppConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Tarsk");
  EXPECT_EQ(config.version, "0.0.164");
  EXPECT_EQ(config.identifier, "com.tarsk.app");
  // Pins only the length of the policy, so an edit that keeps the length is not noticed here.
  EXPECT_EQ(config.content_security_policy.size(), 328u);
  EXPECT_EQ(config.bundle_icons.size(), 5u);
  EXPECT_EQ(config.bundle_icons.front(), "icons/32x32.png");

  ASSERT_EQ(config.windows.size(), 1u);
  const platform::WindowConfig& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tarsk");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1200.0, 800.0));
  EXPECT_EQ(main.min_width, 800.0);
  EXPECT_EQ(main.min_height, 600.0);
  EXPECT_TRUE(main.create);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.center);
  EXPECT_EQ(main.title_bar_style, "overlay");
  EXPECT_TRUE(main.hidden_title);
  // main_window_entry does not set these fields; the checks cover the defaults of WindowConfig.
  EXPECT_TRUE(main.drag_drop_enabled && main.allow_link_preview && main.focus);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar || main.incognito);

  // Settings for the deep-link and updater plugins only.
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins[0].first, "deep-link");
  EXPECT_EQ(config.plugins[0].second, R"({"desktop":{"schemes":["tarsk"]}})");
  EXPECT_EQ(config.plugins[1].first, "updater");
  // The feed host is a build setting, so the JSON is parsed and only the scheme and the path of
  // the endpoint are compared.
  auto updater = base::json::parse(config.plugins[1].second);
  ASSERT_TRUE(updater);
  const std::string endpoint = (*updater)["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/Tarsk-Desktop/Tarsk/releases/latest/download/latest.json"));
  const std::string key = (*updater)["pubkey"].get<std::string>();
  EXPECT_EQ(key.size(), 152u);
  auto decoded = base::base64_decode(key);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::string(decoded->begin(), decoded->end())
                  .starts_with("untrusted comment: minisign public key "));

  EXPECT_EQ(context.package.name, "Tarsk");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 0, 164, "", ""}));
  EXPECT_EQ(context.package.authors, std::vector<std::string>{"you"});
  EXPECT_EQ(context.package.description, "Tarsk - AI Chat Desktop App");
  EXPECT_EQ(context.package.package_name, "tarsk");

  ASSERT_EQ(context.default_window_icon.size(), 4096u);
  // Opaque in the middle, transparent in the corner.
  EXPECT_EQ(context.default_window_icon[(16 * 32 + 16) * 4 + 3], 255);
  // Byte 3 is the alpha of pixel (0,0), which lies outside the rounded corner.
  EXPECT_EQ(context.default_window_icon[3], 0);

  // Counts distinct command keys over all capabilities: 88 come from core:default, 7 from the
  // extra window commands and 48 from the plugins.
  EXPECT_EQ(context.authority.grants.size(), 143u);
  EXPECT_TRUE(context.assets.contains("/index.html"));
}

TEST(GeneratedContextTest, SemanticVersionsParseStrictly) {
  const struct {
    std::string text;
    std::string error;  // empty: parses and writes back the same text
  } cases[] = {
      {"0.0.164", ""},
      {"1.2.3-beta.1+build.5", ""},
      {"1.2", "`1.2` is not MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "`1.2.3.4` is not MAJOR.MINOR.PATCH"},
      {"01.2.3", "the major version has a leading zero"},
      {"1.x.3", "the minor version is not a number"},
      {"1.2.", "the patch version is empty"},
      {"1.2.3-", "the pre-release part is empty"},
      {"1.2.3+", "the build metadata is empty"},
      {"99999999999999999999.0.0", "the major version is not a number"},
  };
  // Accepted texts must also survive the round trip through text(). The twenty-digit case exceeds
  // the 64-bit limit and shows that overflow is refused, not wrapped.
  for (const auto& c : cases) {
    auto parsed = parse_semantic_version(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarsk::app
