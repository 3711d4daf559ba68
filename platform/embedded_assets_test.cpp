/*
 * Packs a small folder and checks the resulting table against the brotli and openssl command-line
 * tools, the policy builder and a running Bridge asked over loopback HTTP. The fixture rebuilds
 * folder and table for each test, and its files determine the expected counts, orders and hashes,
 * so changing one means revisiting those numbers. Separate tests cover the inline script scanner,
 * a table without a start page and the table built into the program.
 */
#include "platform/embedded_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/asset_pack.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::shell_quote;

// Two of the four script elements have a source, one of them in capitals, and must not count as
// inline. The second inline script has a '>' inside a quoted attribute, which must not end its
// tag.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head>
<script type="module" src="/assets/app-1.js"></script>
<script>window.first = 1;</script>
</head><body>
<script nonce="__CSP_SCRIPT_NONCE__" data-x='a>b'>window.second = 2;</script>
<style nonce="__CSP_STYLE_NONCE__">p {}</style>
<SCRIPT SRC="/assets/other-2.js"></SCRIPT>
</body></html>
)";
constexpr std::string_view kScript = "console.log('same bytes under two names');\n";

// A small interface build: a page with two inline scripts, two script files
// of equal content, another page, a page in a folder and an image.
class EmbeddedAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& root = dist_.path();
    testing::write_file(root / "index.html", kPage);
    testing::write_file(root / "about.html", "<p>about</p>");
    testing::write_file(root / "guide" / "index.html", "<p>guide</p>");
    testing::write_file(root / "assets" / "app-1.js", kScript);
    testing::write_file(root / "assets" / "other-2.js", kScript);
    // The length is given because the literal contains zero bytes; read as a C string it would
    // stop after 8 of its 10 bytes.
    testing::write_file(root / "assets" / "logo-3.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    auto packed = pack_asset_folder(root);
    // A fatal failure here keeps the test body from running, so no test sees a half-built fixture.
    ASSERT_TRUE(packed) << packed.error();
    packed_ = *packed;
    // The table receives its own copy of the packed assets, leaving packed_ intact for tests that
    // inspect the stored form.
    table_ = EmbeddedAssetTable::from_packed(*packed);
  }

  // Runs a shell command and returns its output; the test fails on a
  // non-zero exit.
  static std::string sh(const std::string& line) {
    auto result = testing::run_command(line);
    EXPECT_EQ(result.exit_code, 0) << line << "\n" << result.output;
    return result.output;
  }

  testing::TempDir dist_;
  testing::TempDir scratch_;
  PackedAssets packed_;
  EmbeddedAssetTable table_;
};

TEST_F(EmbeddedAssetsTest, StoresEqualContentOnceAndDecodesWithTheBrotliTool) {
  EXPECT_EQ(table_.size(), 6u);
  // Paths are in byte order, and "/ab" sorts before "/as", "/g" and "/i".
  EXPECT_EQ(table_.paths().front(), "/about.html");
  // Six files give five contents because the two scripts are equal.
  EXPECT_EQ(packed_.contents.size(), 5u);
  EXPECT_TRUE(table_.same_content("/assets/app-1.js", "/assets/other-2.js"));
  EXPECT_FALSE(table_.same_content("/assets/app-1.js", "/index.html"));
  EXPECT_EQ(table_.get("/assets/other-2.js"), std::string(kScript));
  EXPECT_EQ(table_.get("/assets/logo-3.png")->size(), 10u);
  // Lookup is exact.
  for (const char* missing : {"/index", "index.html", "/INDEX.HTML", "/assets/", ""})
    EXPECT_FALSE(table_.get(missing)) << missing;

  // Every stored content is a Brotli stream the reference tool decodes.
  for (const auto& file : packed_.files) {
    const auto compressed = scratch_.path() / "file.br";
    testing::write_file(compressed, packed_.contents[file.content].compressed);
    // The key's leading slash is cut off, since joining an absolute path to the folder would
    // discard the folder.
    EXPECT_EQ(sh("brotli -d -c " + shell_quote(compressed.string())),
              testing::read_file(dist_.path() / file.path.substr(1)))
        << file.path;
  }
}

TEST_F(EmbeddedAssetsTest, HashesScriptFilesAndInlineScriptsAsOpensslDoes) {
  // Builds the policy's form of a hash: the raw SHA-256 digest in base64, without the tool's line
  // end, in single quotes with the algorithm's prefix.
  auto openssl_hash = [&](std::string_view bytes) {
    const auto file = scratch_.path() / "script";
    testing::write_file(file, bytes);
    std::string digest =
        sh("openssl dgst -sha256 -binary " + shell_quote(file.string()) + " | base64");
    while (!digest.empty() && digest.back() == '\n') digest.pop_back();
    return "'sha256-" + digest + "'";
  };
  const std::string file_hash = openssl_hash(kScript);
  // A 32-byte digest takes 44 base64 characters; the opening quote and "sha256-" add 8 and the
  // closing quote 1. The check matters because a shell pipeline normally reports only its last
  // command's status: if openssl failed, base64 could still succeed on empty input and leave 9
  // characters.
  EXPECT_EQ(file_hash.size(), 53u);
  // One per script file: equal files give the same value twice.
  EXPECT_THAT(table_.global_script_hashes(), ::testing::ElementsAre(file_hash, file_hash));
  // Hashes follow the order of the scripts in the page and cover exactly the text between the
  // tags.
  EXPECT_THAT(table_.page_hashes("/index.html"),
              ::testing::ElementsAre(openssl_hash("window.first = 1;"),
                                     openssl_hash("window.second = 2;")));
  EXPECT_TRUE(table_.page_hashes("/about.html").empty());
}

TEST(InlineScriptsTest, TakesOnlyScriptElementsWithoutSource) {
  // Each case pins one scanning rule: data-src is not src, a quoted '>' does not end a tag, the
  // element name must match whole but in any letter case, the closing tag may contain a space, an
  // unclosed script yields nothing, and a line break separates attributes too.
  const struct {
    std::string html;
    std::vector<std::string> scripts;
  } cases[] = {
      {"<script>a</script><script src=x></script><script>b</script>", {"a", "b"}},
      {"<script type='module' data-src=\"x\">c</script>", {"c"}},
      {"<script data-note='a > b'>d</script>", {"d"}},
      {"<scripts>no</scripts><script-x>no</script-x>", {}},
      {"<ScRiPt>e</sCrIpT >", {"e"}},
      {"<script>unclosed", {}},
      {"<script defer\nsrc='/a.js'></script>", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST_F(EmbeddedAssetsTest, PolicyGainsNoncesPageHashesAndGlobalHashesOnce) {
  const std::string policy = page_security_policy(
      "default-src 'self'; script-src 'self' blob:; style-src 'self'; img-src data:", table_,
      "/index.html", "N1", "N2");
  const auto page = table_.page_hashes("/index.html");
  // The global list holds this value twice, once per script file, yet the policy below must name
  // it once.
  const std::string global(table_.global_script_hashes()[0]);
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' blob: 'nonce-N1' " +
                        std::string(page[0]) + " " + std::string(page[1]) + " " + global +
                        "; style-src 'self' 'nonce-N2'; img-src data:");
  // Without nonces and without a script-src of its own.
  EXPECT_EQ(page_security_policy("default-src 'self'", table_, "/about.html", "", ""),
            "default-src 'self'; script-src " + global);
}

TEST_F(EmbeddedAssetsTest, BridgeServesFilesAndFallsBackToThePage) {
  BridgeOptions options;
  // The copy shares its data with table_, so the paths asked for below are the fixture's files.
  options.assets = table_;
  options.content_security_policy = "default-src 'self'; script-src 'self'";
  auto bridge = Bridge::start(std::move(options), [](Invocation) {});
  ASSERT_TRUE(bridge) << bridge.error();
  LoopbackHttpClient client((*bridge)->port(), 5s);
  auto get = [&](std::string target, std::string method = "GET") {
    HttpCall call;
    call.method = std::move(method);
    call.target = std::move(target);
    auto reply = client.send(call);
    EXPECT_TRUE(reply) << reply.error();
    // A failed request returns an empty reply, so the checks that follow fail instead of reading a
    // missing value.
    return reply ? *reply : HttpReply{};
  };

  // The targets cover the ways to a file: "/about" gains ".html", "/guide" finds the index page of
  // its folder, %2D is decoded to '-', and a query is ignored. A path that matches nothing gets
  // the start page with status 200, even one that looks like a script.
  const struct {
    std::string target;
    std::string file;  // whose bytes come back
    std::string type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/chat/42?tab=1", "index.html", "text/html; charset=utf-8"},
      {"/about", "about.html", "text/html; charset=utf-8"},
      {"/guide", "guide/index.html", "text/html; charset=utf-8"},
      {"/assets/logo-3.png", "assets/logo-3.png", "image/png"},
      {"/assets/app%2D1.js", "assets/app-1.js", "text/javascript; charset=utf-8"},
      {"/assets/missing.js", "index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
    const std::string expected = testing::read_file(dist_.path() / c.file);
    // The start page is changed on its way out, so it cannot be compared with the file; its nonce
    // is checked against the policy instead.
    if (c.file == "index.html") {
      // The placeholders became this answer's nonces, which the policy names.
      EXPECT_THAT(reply.body, Not(HasSubstr("__CSP_")));
      const std::string policy = reply.header("Content-Security-Policy").value_or("");
      // The 7 skips the characters of nonce=" to reach the value. The first such attribute in
      // kPage belongs to a script, so this is the script nonce.
      const std::size_t at = reply.body.find("nonce=\"") + 7;
      const std::string nonce = reply.body.substr(at, reply.body.find('"', at) - at);
      EXPECT_EQ(nonce.size(), 24u);
      EXPECT_THAT(policy, HasSubstr("script-src 'self' 'nonce-" + nonce + "' 'sha256-"));
      // The configured policy has no style-src, so this directive was added with the nonce as its
      // first value.
      EXPECT_THAT(policy, HasSubstr("style-src 'nonce-"));
    } else {
      EXPECT_EQ(reply.body, expected) << c.target;
      // Only HTML answers carry the policy; the image and the script must come without it.
      EXPECT_EQ(reply.header("Content-Security-Policy").has_value(), c.file.ends_with(".html"))
          << c.target;
    }
  }
  auto head = get("/assets/logo-3.png", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the decompressed size, the same 10 bytes a GET would return, but sends no body.
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
}

TEST(EmbeddedAssetTableTest, ABridgeWithoutThePageAnswersNotFound) {
  BridgeOptions options;
  // With no "/index.html" in the table there is nothing to fall back to, so the unknown path gives
  // 404 rather than a page.
  options.assets = EmbeddedAssetTable::from_packed(pack_assets({{"/a.js", "a"}}));
  auto bridge = Bridge::start(std::move(options), [](Invocation) {});
  ASSERT_TRUE(bridge) << bridge.error();
  LoopbackHttpClient client((*bridge)->port(), 5s);
  HttpCall call;
  call.target = "/b.js";
  auto reply = client.send(call);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 404);
}

TEST(EmbeddedAssetTableTest, TheProgramCarriesTheInterfacePage) {
  const EmbeddedAssetTable table = embedded_asset_table();
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, HasSubstr("<title>Tarsk</title>"));
  // Its inline script is listed, as is every script file.
  EXPECT_EQ(table.page_hashes("/index.html").size(), inline_scripts(*page).size());
  std::size_t scripts = 0;
  // Each true adds 1. Files are counted, not distinct contents, because the global list has an
  // entry for every script file, equal or not.
  for (auto path : table.paths()) scripts += is_script_path(path);
  EXPECT_EQ(table.global_script_hashes().size(), scripts);
}

}  // namespace
}  // namespace tarsk::platform
