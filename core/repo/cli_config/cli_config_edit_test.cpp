#include "core/repo/cli_config/cli_config_edit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/toml_splice.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::core::cli_config {
namespace {

namespace fs = std::filesystem;
using testing::CodingCliHome;

const std::string kHttp = "http://127.0.0.1:8080/v1";
const std::string kHttps = "https://127.0.0.1:8443/v1";
const std::vector<std::string> kUrls = {kHttp, kHttps};
const std::string kKey = "tk-" + std::string(64, 'a');

Json json_of(const CodingCliHome& home, const std::string& relative) {
  return Json::parse(home.read(relative));
}

constexpr const char* kCodexToml =
    "# Codex settings\r\n"
    "model = 'gpt-5'\r\n"
    "model_provider = \"openai\" # was here\r\n"
    "tui.theme = \"dark\"\r\n"
    "\r\n"
    "[model_providers.azure]\r\n"
    "name = 'Azure'\r\n"
    "base_url = '''https://x.example/v1'''\r\n"
    "query_params = { api-version = \"2025-04-01\" }\r\n"
    "\r\n"
    "[profiles.fast]\r\n"
    "model = \"o4-mini\"\r\n";
constexpr const char* kCodexLogin = R"({"OPENAI_API_KEY": null, "tokens": {"refresh_token": "r"}})";

TEST(CliConfigEditTest, CodexConfigIsSplicedAndReadsBackEverywhere) {
  CodingCliHome home;
  home.write(".codex/config.toml", kCodexToml, 0644);
  home.write(".codex/auth.json", kCodexLogin, 0600);
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls))
      << home.read(".codex/config.toml");

  EXPECT_EQ(home.read(".codex/config.toml"),
            "# Codex settings\r\nmodel = 'gpt-5'\r\nmodel_provider = \"any\" # was here\r\n"
            "tui.theme = \"dark\"\r\n\r\n[model_providers.azure]\r\nname = 'Azure'\r\n"
            "base_url = '''https://x.example/v1'''\r\n"
            "query_params = { api-version = \"2025-04-01\" }\r\n\r\n"
            "[profiles.fast]\r\nmodel = \"o4-mini\"\r\n\r\n[model_providers.any]\r\n"
            "name = \"Tarsk Gateway\"\r\nbase_url = \"http://127.0.0.1:8080/v1\"\r\n"
            "wire_api = \"responses\"\r\nrequires_openai_auth = true\r\n");
  EXPECT_EQ(home.mode(".codex/config.toml"), 0644u);
  EXPECT_EQ(
      testing::tomllib_json(home.read(".codex/config.toml")),
      R"({"model": "gpt-5", "model_provider": "any", "model_providers": {"any": )"
      R"({"base_url": "http://127.0.0.1:8080/v1", "name": "Tarsk Gateway", )"
      R"("requires_openai_auth": true, "wire_api": "responses"}, "azure": {"base_url": )"
      R"("https://x.example/v1", "name": "Azure", "query_params": {"api-version": )"
      R"("2025-04-01"}}}, "profiles": {"fast": {"model": "o4-mini"}}, "tui": {"theme": "dark"}})");
  EXPECT_EQ(home.read(".codex/auth.json"), "{\n  \"OPENAI_API_KEY\": \"" + kKey + "\"\n}");
  EXPECT_EQ(home.mode(".codex/auth.json"), 0600u);
  EXPECT_EQ(home.read(".tarsk/backups/codex/auth.json"), kCodexLogin);
  EXPECT_EQ(home.mode(".tarsk/backups/codex/auth.json"), 0600u);
  EXPECT_EQ(home.read(".tarsk/backups/codex/config.toml"), kCodexToml);

  // Connecting again (the other protocol) leaves the slots holding the
  // user's own files; removing the fields gives back the login the connect
  // replaced and the user's model_provider, byte for byte.
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttps, kKey, kUrls));
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttps), true);
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttp), false);
  EXPECT_EQ(home.read(".tarsk/backups/codex/config.toml"), kCodexToml);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttps, kUrls));
  EXPECT_EQ(home.read(".codex/auth.json"), kCodexLogin);
  EXPECT_EQ(home.mode(".codex/auth.json"), 0600u);
  EXPECT_EQ(home.read(".codex/config.toml"), kCodexToml);
  // The connection is over, and so are its slots.
  EXPECT_FALSE(home.exists(".tarsk/backups/codex"));
  EXPECT_EQ(*restore_cli_tool_backups(CliTool::Codex, kUrls), false);
}

TEST(CliConfigEditTest, CodexFromNothingAndBack) {
  CodingCliHome home;
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  const std::string written = home.read(".codex/config.toml");
  EXPECT_EQ(written,
            "model_provider = \"any\"\n\n[model_providers]\n\n[model_providers.any]\n"
            "name = \"Tarsk Gateway\"\nbase_url = \"http://127.0.0.1:8080/v1\"\n"
            "wire_api = \"responses\"\nrequires_openai_auth = true\n");
  auto reread = TomlDocument::parse(written);  // toml++
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->string_at({"model_providers", "any", "name"}), "Tarsk Gateway");
  // The slots record that neither file was there, and the removal deletes
  // both again.
  EXPECT_TRUE(home.exists(".tarsk/backups/codex/auth.json.absent"));
  EXPECT_TRUE(home.exists(".tarsk/backups/codex/config.toml.absent"));
  EXPECT_FALSE(home.exists(".tarsk/backups/codex/config.toml"));
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
  EXPECT_FALSE(home.exists(".codex/config.toml"));
  EXPECT_FALSE(home.exists(".codex/auth.json"));
}

TEST(CliConfigEditTest, CodexRefusalsRollBack) {
  CodingCliHome home;
  for (const auto& [toml, inner] :
       {std::pair{std::string("[[model_providers]]\nname = 'x'\n"),
                  std::string("model_providers is not a table")},
        std::pair{std::string("[model_providers]\nany = 'x'\n"),
                  std::string("model_providers.any is not a table")},
        std::pair{std::string("model = \n"), std::string("Failed to parse TOML: ")}}) {
    home.write(".codex/config.toml", toml);
    home.write(".codex/auth.json", kCodexLogin);
    const auto written = write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls);
    ASSERT_FALSE(written);
    EXPECT_EQ(
        written.error().display().rfind(
            "Gateway error: Failed to write Codex config (rolled back): Gateway error: " + inner,
            0),
        0u)
        << written.error().display();
    EXPECT_EQ(home.read(".codex/config.toml"), toml);
    EXPECT_EQ(home.read(".codex/auth.json"), kCodexLogin);
    // A connect that cannot be made leaves no slot to restore from.
    EXPECT_FALSE(home.exists(".tarsk/backups/codex/auth.json"));
    EXPECT_FALSE(home.exists(".tarsk/backups/codex/config.toml"));
  }
  // A file the operation created is removed again.
  fs::remove(home / ".codex/auth.json");
  home.write(".codex/config.toml", "model_providers = 'x'\n");
  EXPECT_FALSE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  EXPECT_FALSE(home.exists(".codex/auth.json"));
  EXPECT_TRUE(home.holds_no_cli_backups());  // no empty slot folder either
}

TEST(CliConfigEditTest, ClaudeCodeKeepsOtherKeys) {
  CodingCliHome home;
  const std::string settings =
      R"({"model": "opus", "env": {"FOO": "1"}, "permissions": {"allow": []}})";
  home.write(".claude/settings.json", settings);
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls));
  // The user's own layout stays: the entries join it.
  EXPECT_EQ(home.read(".claude/settings.json"),
            R"({"model": "opus", "env": {"FOO": "1", "ANTHROPIC_BASE_URL": ")" + kHttp +
                R"(", "ANTHROPIC_AUTH_TOKEN": ")" + kKey +
                R"("}, "permissions": {"allow": []}, "apiBaseUrl": ")" + kHttp +
                R"(", "apiKey": ")" + kKey + R"("})");
  EXPECT_EQ(json_of(home, ".claude/config.json"), Json::parse(R"({"primaryApiKey": "any"})"));

  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
  EXPECT_EQ(home.read(".claude/settings.json"), settings);
  EXPECT_FALSE(home.exists(".claude/config.json"));

  // Connected over HTTPS, taken off with the HTTP URL: the gateway's entries
  // are known by their key, whatever URL the removal is given.
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttps, kKey, kUrls));
  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
  EXPECT_EQ(home.read(".claude/settings.json"), settings);
  EXPECT_FALSE(home.exists(".claude/config.json"));
}

TEST(CliConfigEditTest, JsonRefusalsRollBack) {
  CodingCliHome home;
  // A comment that is not closed: the refusal says so, and nothing changes.
  home.write(".config/Cursor/User/settings.json", "{\n  /* mine\n  \"editor.fontSize\": 14\n}");
  auto cursor = write_cli_tool_config(CliTool::Cursor, kHttp, kKey, kUrls);
  EXPECT_EQ(cursor.error().display(),
            "Gateway error: Failed to write Cursor config (rolled back): Gateway error: Failed to "
            "parse JSON: comment not closed (it opens at line 2 column 3)");
  EXPECT_EQ(home.read(".config/Cursor/User/settings.json"),
            "{\n  /* mine\n  \"editor.fontSize\": 14\n}");
  EXPECT_FALSE(home.exists(".tarsk/backups/cursor/settings.json"));

  // Claude Code reads no comment, Gemini CLI no closing comma: a file its
  // tool cannot read is refused with the reason.
  home.write(".claude/settings.json", "{\n  // mine\n}");
  EXPECT_EQ(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls).error().display(),
            "Gateway error: Failed to write Claude Code config (rolled back): Gateway error: "
            "Failed to parse JSON: a comment at line 2 column 3 (this file takes none)");
  home.write(".gemini/settings.json", "{\"ui\": {\"theme\": \"x\",}}");
  EXPECT_EQ(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls).error().display(),
            "Gateway error: Failed to write Gemini CLI config (rolled back): Gateway error: "
            "Failed to parse JSON: a comma before a closing bracket at line 1 column 21 (this "
            "file takes none)");
  EXPECT_FALSE(home.exists(".gemini/.env"));
  EXPECT_FALSE(home.exists(".tarsk/backups/gemini/.env.absent"));

  home.write(".claude/settings.json", "[]");
  EXPECT_EQ(
      write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls).error().display(),
      "Gateway error: Failed to write Claude Code config (rolled back): Gateway error: Claude "
      "Code settings is not a JSON object");
  EXPECT_FALSE(home.exists(".claude/config.json"));

  EXPECT_EQ(write_cli_tool_config(CliTool::OpenCode, kHttp, "", kUrls).error().display(),
            "Gateway error: Post-write validation failed for OpenCode: config does not appear "
            "connected after write (rolled back)");
  EXPECT_FALSE(home.exists(".config/opencode/opencode.json"));

  // Removal: both of Claude Code's files are processed, the first error
  // reported, and everything put back.
  home.write(".claude/settings.json", "{not json");
  home.write(".claude/config.json", R"({"primaryApiKey": "any", "x": 1})");
  EXPECT_EQ(
      remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls)
          .error()
          .display()
          .rfind("Gateway error: Failed to remove Claude Code config fields (rolled back): Gateway "
                 "error: Failed to parse JSON: ",
                 0),
      0u);
  EXPECT_EQ(home.read(".claude/config.json"), R"({"primaryApiKey": "any", "x": 1})");
  EXPECT_EQ(home.read(".claude/settings.json"), "{not json");
}

TEST(CliConfigEditTest, GeminiKeepsEveryOtherLine) {
  CodingCliHome home;
  const std::string env =
      "# my keys\r\nOTHER=1\r\nGEMINI_API_KEY=\"mine\"\r\n  # indented\r\nnot a pair\r\n"
      "GOOGLE_API_KEY=old\r\nLAST=\"q\"   \r\n";
  home.write(".gemini/.env", env);
  const std::string settings = R"({"theme": "x", "security": {"auth": {"selectedType": "oauth"}}})";
  home.write(".gemini/settings.json", settings);
  ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080/v1beta", kKey, kUrls));
  // GOOGLE_API_KEY goes: beside GEMINI_API_KEY it makes the CLI warn.
  const std::string kept = "# my keys\nOTHER=1\n  # indented\nnot a pair\nLAST=\"q\"   \n";
  EXPECT_EQ(home.read(".gemini/.env"),
            kept + "GEMINI_API_KEY=" + kKey +
                "\nGEMINI_API_BASE_URL=http://127.0.0.1:8080/v1beta"
                "\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8080/v1beta\n");
  EXPECT_EQ(json_of(home, ".gemini/settings.json")["security"]["auth"]["selectedType"],
            "gemini-api-key");
  // The user's own key lines and selectedType come back.
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080/v1beta", kUrls));
  EXPECT_EQ(home.read(".gemini/.env"), env);
  EXPECT_EQ(home.read(".gemini/settings.json"), settings);

  // A settings.json its user made read-only: refused by name before
  // anything is written, the slots included.
  fs::remove_all(home / ".tarsk");
  home.write(".gemini/settings.json", settings, 0444);
  auto written =
      write_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080/v1beta", kKey, kUrls);
  EXPECT_EQ(written.error().display(),
            "Gateway error: " + (home / ".gemini/settings.json").string() +
                " is read-only: make it writable for Quick Connect to change it");
  EXPECT_EQ(home.read(".gemini/.env"), env);
  EXPECT_EQ(home.read(".gemini/settings.json"), settings);
  EXPECT_FALSE(home.exists(".tarsk/backups/gemini/.env"));
}

// A user's own GEMINI_API_BASE_URL (their proxy) is theirs: it is backed
// up with the files around it and given back by a remove and a restore.
TEST(CliConfigEditTest, AUsersOwnGeminiBaseUrlIsTheirs) {
  CodingCliHome home;
  const std::string env = "GEMINI_API_BASE_URL=https://proxy.example\nGEMINI_API_KEY=mine\n";
  const std::string settings = R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})";
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    home.write(".gemini/.env", env);
    home.write(".gemini/settings.json", settings);
    ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080", kKey,
                                      {"http://127.0.0.1:8080"}));
    EXPECT_EQ(home.read(".tarsk/backups/gemini/.env"), env);
    EXPECT_EQ(home.read(".tarsk/backups/gemini/settings.json"), settings);
    if (restore) {
      EXPECT_EQ(*restore_cli_tool_backups(CliTool::Gemini, {"http://127.0.0.1:8080"}), true);
    } else {
      ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080",
                                         {"http://127.0.0.1:8080"}));
    }
    EXPECT_EQ(home.read(".gemini/.env"), env);
    EXPECT_EQ(home.read(".gemini/settings.json"), settings);
  }
}

TEST(CliConfigEditTest, OpenCodeAndCursor) {
  CodingCliHome home;
  // A provider of the user's own named "tarsk" is replaced whole and comes
  // back whole.
  const std::string users =
      R"({"$schema": "mine", "provider": {"tarsk": {"apiKey": "old", "extra": 1}, "x": {}}})";
  home.write(".config/opencode/opencode.json", users);
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  EXPECT_EQ(
      json_of(home, ".config/opencode/opencode.json").dump(),
      R"({"$schema":"mine","provider":{"tarsk":{"npm":"@ai-sdk/openai-compatible","options":{"apiKey":")" +
          kKey + R"(","baseURL":")" + kHttp +
          R"("},"models":{"default":{"name":"Default Model"}}},"x":{}},"model":"tarsk/default"})");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::OpenCode, kHttp, kUrls));
  EXPECT_EQ(home.read(".config/opencode/opencode.json"), users);
  home.write(".config/opencode/opencode.json", R"({"$schema": "mine", "provider": {"x": {}}})");
  fs::remove(home / ".config/opencode/opencode.json");
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  EXPECT_EQ(json_of(home, ".config/opencode/opencode.json")["$schema"], kOpenCodeSchemaUrl);

  home.write(".config/Cursor/User/settings.json", R"({"a": 1, "openai.apiKey": "mine", "b": 2})");
  ASSERT_TRUE(write_cli_tool_config(CliTool::Cursor, kHttp, kKey, kUrls));
  EXPECT_EQ(
      json_of(home, ".config/Cursor/User/settings.json").dump(),
      R"({"a":1,"openai.apiKey":")" + kKey + R"(","b":2,"openai.apiBaseUrl":")" + kHttp + R"("})");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Cursor, kHttp, kUrls));
  EXPECT_EQ(home.read(".config/Cursor/User/settings.json"),
            R"({"a": 1, "openai.apiKey": "mine", "b": 2})");
  EXPECT_FALSE(home.exists(".tarsk/backups/cursor"));
}

TEST(CliConfigEditTest, ConnectionReader) {
  CodingCliHome home;
  ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls));
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp + "/"), false);  // not normalised
  const std::string cli_url = "GOOGLE_GEMINI_BASE_URL=" + kHttp + "\n";
  home.write(".gemini/.env", "GEMINI_API_KEY=k\nGEMINI_API_BASE_URL=\"" + kHttp + "\"\n" + cli_url);
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), true);
  home.write(".gemini/.env", cli_url + "GEMINI_API_KEY=k\nGOOGLE_GEMINI_BASE_URL=x\n");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), false);  // the last line wins
  // The CLI reads GOOGLE_GEMINI_BASE_URL alone; GEMINI_API_BASE_URL plays
  // no part.
  home.write(".gemini/.env", "GEMINI_API_KEY=k\n" + cli_url);
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), true);
  home.write(".gemini/.env", "GEMINI_API_KEY=k\nGEMINI_API_BASE_URL=" + kHttp + "\n");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), false);
  fs::remove(home / ".gemini/settings.json");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), false);

  // Codex: an empty key ends the reading before config.toml.
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY": ""})");
  home.write(".codex/config.toml", "not toml at all = = =");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttp), false);
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY": "k"})");
  EXPECT_EQ(read_cli_tool_connection(CliTool::Codex, kHttp)
                .error()
                .display()
                .rfind("Gateway error: Failed to parse TOML: ", 0),
            0u);
  // Codex reads inline tables as any other.
  home.write(".codex/config.toml",
             "model_provider = \"any\"\nmodel_providers = { any = { base_url = \"" + kHttp +
                 "\", requires_openai_auth = true, wire_api = \"responses\" } }\n");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttp), true);

  home.write(".claude/settings.json",
             R"({"env": {"ANTHROPIC_BASE_URL": ")" + kHttp + R"(", "ANTHROPIC_AUTH_TOKEN": "k"}})");
  // Claude Code takes its address and key from settings.json alone.
  EXPECT_EQ(*read_cli_tool_connection(CliTool::ClaudeCode, kHttp), true);
  home.write(".claude/config.json", "{}");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::ClaudeCode, kHttp), true);
  home.write(".claude/settings.json", "[not json");
  EXPECT_EQ(read_cli_tool_connection(CliTool::ClaudeCode, kHttp)
                .error()
                .display()
                .rfind("Gateway error: Failed to parse JSON in " +
                           (home / ".claude/settings.json").string(),
                       0),
            0u);
}

TEST(CliConfigEditTest, GatewayKeysAreKnownByTheirShape) {
  EXPECT_TRUE(is_gateway_key(kKey));
  for (const std::string& other :
       {std::string("tk-") + std::string(63, 'a'), std::string("tk-") + std::string(64, 'A'),
        std::string("sk-") + std::string(64, 'a'), std::string("tk-") + std::string(64, 'g')})
    EXPECT_FALSE(is_gateway_key(other)) << other;
}

// After a connect the user (or the tool) changes a file; the removal keeps
// that change, puts back the user's values the connect replaced and takes
// out the gateway's.
TEST(CliConfigEditTest, ARemoveKeepsWhatTheUserChangedSince) {
  const struct {
    CliTool tool;
    const char* file;
    std::string original;
    std::string from;  // replaced in the connected file by `to`
    std::string to;
    std::string removed;
  } cases[] = {
      {CliTool::ClaudeCode, ".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://proxy.example", "ANTHROPIC_AUTH_TOKEN": "own"}})",
       "\"apiKey\": \"" + kKey + "\"}", "\"apiKey\": \"" + kKey + R"(", "theme": "dark"})",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://proxy.example", "ANTHROPIC_AUTH_TOKEN": )"
       R"("own"}, "theme": "dark"})"},
      {CliTool::Codex, ".codex/config.toml", "model_provider = 'openai'\n", "model_provider",
       "model = \"o3\"\nmodel_provider", "model = \"o3\"\nmodel_provider = 'openai'\n"},
      // A new login replaced the gateway's auth.json: it stays.
      {CliTool::Codex, ".codex/auth.json", R"({"tokens": {"id": "old"}})",
       "{\n  \"OPENAI_API_KEY\": \"" + kKey + "\"\n}", R"({"tokens": {"id": "new"}})",
       R"({"tokens": {"id": "new"}})"},
      {CliTool::Gemini, ".gemini/.env", "GEMINI_API_KEY=own\n", "GEMINI_API_KEY=" + kKey,
       "GEMINI_API_KEY=own2", "GEMINI_API_KEY=own2\n"},
      // The user's own choice since: the file is not rewritten.
      {CliTool::Gemini, ".gemini/settings.json", R"({"security": {"auth": {"selectedType": "x"}}})",
       "gemini-api-key", "oauth-personal", ""},
      {CliTool::OpenCode, ".config/opencode/opencode.json",
       R"({"model": "mine/m1", "provider": {"mine": {}}})", "tarsk/default", "mine/m2",
       R"({"model": "mine/m2", "provider": {"mine": {}}})"},
      // Both of Cursor's values changed by hand: the file is not rewritten.
      {CliTool::Cursor, ".config/Cursor/User/settings.json", "{}",
       kHttp + R"(", "openai.apiKey": ")" + kKey,
       R"(https://own.example/v1", "openai.apiKey": "own2)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CodingCliHome home;
    home.write(c.file, c.original);
    ASSERT_TRUE(write_cli_tool_config(c.tool, kHttp, kKey, kUrls));
    std::string connected = home.read(c.file);
    const std::size_t at = connected.find(c.from);
    ASSERT_NE(at, std::string::npos) << connected;
    connected.replace(at, c.from.size(), c.to);
    home.write(c.file, connected);
    ASSERT_TRUE(remove_cli_tool_config(c.tool, kHttp, kUrls));
    EXPECT_EQ(home.read(c.file), c.removed.empty() ? connected : c.removed);
  }
}

// Files connected before their slots recorded absent files, or with slots
// that hold the gateway's own files: the removal takes the gateway's values
// out and deletes nothing but Codex's auth.json that holds only the
// gateway's key.
TEST(CliConfigEditTest, ARemoveWithoutSlotsTakesOutOnlyTheGatewaysValues) {
  CodingCliHome home;
  home.write(".gemini/.env", "A=1\nGEMINI_API_KEY=" + kKey + "\nGEMINI_API_BASE_URL=" + kHttp +
                                 "\nGOOGLE_GEMINI_BASE_URL=" + kHttp + "\n");
  home.write(".gemini/settings.json",
             R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, kHttp, kUrls));
  EXPECT_EQ(home.read(".gemini/.env"), "A=1\n");
  EXPECT_EQ(home.read(".gemini/settings.json"), "{}");

  home.write(".codex/auth.json", "{\"OPENAI_API_KEY\": \"" + kKey + "\"}");
  home.write(".codex/config.toml",
             "model_provider = \"any\"\n[model_providers.any]\nname = \"Tarsk Gateway\"\n");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
  EXPECT_FALSE(home.exists(".codex/auth.json"));
  EXPECT_EQ(home.read(".codex/config.toml"), "");
  EXPECT_TRUE(home.holds_no_cli_backups());

  // A slot that an earlier version filled with the gateway's own file is
  // not the user's: nothing of it is put back.
  const std::string gateways = R"({"provider": {"tarsk": {"options": {"apiKey": ")" + kKey +
                               R"("}}, "mine": {}}, "model": "tarsk/default"})";
  home.write(".tarsk/backups/opencode/opencode.json", gateways);
  home.write(".config/opencode/opencode.json", gateways);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::OpenCode, kHttp, kUrls));
  EXPECT_EQ(home.read(".config/opencode/opencode.json"), R"({"provider": {"mine": {}}})");
  EXPECT_FALSE(home.exists(".tarsk/backups/opencode"));  // the removal ended it
}

}  // namespace
}  // namespace tarsk::core::cli_config

namespace tarsk::core::cli_config {
namespace {

// OpenCode reads opencode.jsonc merged over opencode.json: the status, the
// remove and the restore look at both, and the slots end only when neither
// holds the gateway's entries.
TEST(CliConfigEditTest, OpenCodesTwoFilesAreBothItsFiles) {
  const std::string users = R"({"model": "minej/m1", "provider": {"minej": {}}})";
  const std::string added = "{\n  // added while connected\n  \"theme\": \"dark\"\n}\n";
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    CodingCliHome home;
    home.write(".config/opencode/opencode.json", users);
    ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
    // The user adds an opencode.jsonc: OpenCode still answers through the
    // gateway, and so says the status.
    home.write(".config/opencode/opencode.jsonc", added);
    EXPECT_EQ(cli_tool_config_paths(CliTool::OpenCode)->front(),
              home / ".config/opencode/opencode.jsonc");
    EXPECT_EQ(*read_cli_tool_connection(CliTool::OpenCode, kHttp), true);
    if (restore) {
      EXPECT_EQ(*restore_cli_tool_backups(CliTool::OpenCode, kUrls), true);
    } else {
      ASSERT_TRUE(remove_cli_tool_config(CliTool::OpenCode, kHttp, kUrls));
    }
    EXPECT_EQ(home.read(".config/opencode/opencode.json"), users);
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), added);
    EXPECT_FALSE(home.exists(".tarsk/backups/opencode"));
  }

  // Connected again once the user has an opencode.jsonc: the entries go
  // there, those of the first connect stay in opencode.json, and a remove
  // takes both out.
  CodingCliHome home;
  const std::string jsonc = "{\n  // mine\n  \"model\": \"minej/m2\",\n}\n";
  home.write(".config/opencode/opencode.json", users);
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  home.write(".config/opencode/opencode.jsonc", jsonc);
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttps, kKey, kUrls));
  EXPECT_EQ(*read_cli_tool_connection(CliTool::OpenCode, kHttps), true);
  EXPECT_EQ(home.read(".tarsk/backups/opencode/opencode.json"), users);
  EXPECT_EQ(home.read(".tarsk/backups/opencode/opencode.jsonc"), jsonc);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::OpenCode, kHttps, kUrls));
  EXPECT_EQ(home.read(".config/opencode/opencode.json"), users);
  EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), jsonc);
  EXPECT_FALSE(home.exists(".tarsk/backups/opencode"));

  // The file the entries do not go into must read too, as OpenCode reads
  // both.
  home.write(".config/opencode/opencode.json", "{broken");
  EXPECT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls)
                  .error()
                  .display()
                  .starts_with("Gateway error: Failed to write OpenCode config (rolled back): "
                               "Gateway error: Failed to parse JSON: "));
  EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), jsonc);
}

// A user's own Codex provider named "any" is no entry of the gateway's: it
// is backed up, replaced whole by the gateway's (so Codex sends the
// gateway's key, not the user's env_key, to the gateway), and given back
// whole, also when the user changed something else meanwhile.
TEST(CliConfigEditTest, AUsersOwnCodexProviderNamedAnyIsTheirs) {
  const std::string users =
      "model_provider = \"any\"\n\n[model_providers.any]\nname = \"Mine\"\n"
      "base_url = \"https://mine.example/v1\"\nenv_key = \"MY_KEY\"\nwire_api = \"chat\"\n\n"
      "[model_providers.any.http_headers]\nX-Team = \"blue\"\n";
  for (const int way : {0, 1, 2}) {  // remove, restore, remove after a change of the user's
    SCOPED_TRACE(way);
    CodingCliHome home;
    home.write(".codex/config.toml", users);
    EXPECT_EQ(files_holding_gateway_entries(CliTool::Codex, {std::nullopt, users}, kUrls),
              (std::vector<bool>{false, false}));
    ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
    EXPECT_EQ(home.read(".tarsk/backups/codex/config.toml"), users);
    const std::string connected = home.read(".codex/config.toml");
    EXPECT_EQ(connected.find("MY_KEY"), std::string::npos) << connected;
    EXPECT_EQ(connected.find("Mine"), std::string::npos) << connected;
    EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttp), true);
    if (way == 1) {
      EXPECT_EQ(*restore_cli_tool_backups(CliTool::Codex, kUrls), true);
      EXPECT_EQ(home.read(".codex/config.toml"), users);
      continue;
    }
    if (way == 2) home.write(".codex/config.toml", "model = \"o3\"\n" + connected);
    ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
    if (way == 0) {
      EXPECT_EQ(home.read(".codex/config.toml"), users);
    } else {
      EXPECT_EQ(testing::tomllib_json(home.read(".codex/config.toml")),
                testing::tomllib_json("model = \"o3\"\n" + users));
    }
  }
}

// A dotfiles manager rewrites Gemini CLI's .env from its template while
// connected, leaving none of the gateway's lines: the selectedType the
// connect set in settings.json is still the gateway's, and goes back to the
// user's own; its slot lives until then.
TEST(CliConfigEditTest, AValueSetInOneFileIsTakenBackWhenTheOtherNoLongerShowsIt) {
  const std::string env = "GEMINI_API_KEY=mine\n";
  const std::string settings = R"({"security": {"auth": {"selectedType": "oauth-personal"}}})";
  const std::string templated = "# from the template\nGEMINI_MODEL=gemini-2.5-pro\n";
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    CodingCliHome home;
    home.write(".gemini/.env", env);
    home.write(".gemini/settings.json", settings);
    ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls));
    home.write(".gemini/.env", templated);
    // A second connect keeps the user's settings.json in its slot.
    ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls));
    EXPECT_EQ(home.read(".tarsk/backups/gemini/settings.json"), settings);
    home.write(".gemini/.env", templated);
    if (restore) {
      EXPECT_EQ(*restore_cli_tool_backups(CliTool::Gemini, kUrls), true);
    } else {
      ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, kHttp, kUrls));
    }
    EXPECT_EQ(home.read(".gemini/settings.json"), settings);
    EXPECT_EQ(home.read(".gemini/.env"), templated);
    EXPECT_FALSE(home.exists(".tarsk/backups/gemini"));
  }
}

// Claude Code reads the last of repeated keys: that member is the one read
// and edited, the earlier ones keep their text, and the file comes back.
TEST(CliConfigEditTest, RepeatedKeysAreReadAndEditedAsTheToolReadsThem) {
  CodingCliHome home;
  const std::string settings =
      R"({"env": {"ANTHROPIC_BASE_URL": "https://old.example", "ANTHROPIC_AUTH_TOKEN": "old"},)"
      R"( "model": "opus", "env": {"DISABLE_AUTOUPDATER": "1", "ANTHROPIC_AUTH_TOKEN": "a",)"
      R"( "ANTHROPIC_AUTH_TOKEN": "b"}})";
  home.write(".claude/settings.json", settings);
  EXPECT_EQ(*read_cli_tool_entries(CliTool::ClaudeCode), std::nullopt);  // the last env has no URL
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls));
  EXPECT_EQ(
      home.read(".claude/settings.json"),
      R"({"env": {"ANTHROPIC_BASE_URL": "https://old.example", "ANTHROPIC_AUTH_TOKEN": "old"},)"
      R"( "model": "opus", "env": {"DISABLE_AUTOUPDATER": "1", "ANTHROPIC_AUTH_TOKEN": "a",)"
      R"( "ANTHROPIC_AUTH_TOKEN": ")" +
          kKey + R"(", "ANTHROPIC_BASE_URL": ")" + kHttp + R"("}, "apiBaseUrl": ")" + kHttp +
          R"(", "apiKey": ")" + kKey + R"("})");
  const auto entries = *read_cli_tool_entries(CliTool::ClaudeCode);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->key, kKey);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
  EXPECT_EQ(home.read(".claude/settings.json"), settings);

  // Gemini CLI's folder trust, turned off by the member it reads.
  home.write(".gemini/settings.json", R"({"security": {"folderTrust": {"enabled": true}},)"
                                      R"( "security": {"folderTrust": {"enabled": false}}})");
  EXPECT_FALSE(gemini_folder_trust_applies());
}

// An edit that cannot be made in the file's own text is refused with the
// reason: the file is never written out anew, its comments lost.
TEST(CliConfigEditTest, AFileIsNeverRewrittenWhole) {
  CodingCliHome home;
  const std::string settings = "{\n  // mine\n  \"openai.apiKey\": {/* not a key */}\n}\n";
  home.write(".config/Cursor/User/settings.json", settings);
  EXPECT_EQ(write_cli_tool_config(CliTool::Cursor, kHttp, kKey, kUrls).error().display(),
            "Gateway error: Failed to write Cursor config (rolled back): Gateway error: Failed to "
            "edit " +
                (home / ".config/Cursor/User/settings.json").string() +
                ": a comment inside the value of \"openai.apiKey\" would be lost");
  EXPECT_EQ(home.read(".config/Cursor/User/settings.json"), settings);
  EXPECT_TRUE(home.holds_no_cli_backups());
}

// Codex reads inline tables: one of the user's own is edited in its text
// and given back byte for byte.
TEST(CliConfigEditTest, CodexInlineTablesAreEdited) {
  CodingCliHome home;
  const std::string users =
      "model_provider = \"mine\"\nmodel_providers = { mine = { name = \"Mine\", base_url = "
      "\"https://mine.example/v1\" } }\n";
  home.write(".codex/config.toml", users);
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  EXPECT_EQ(home.read(".codex/config.toml"),
            "model_provider = \"any\"\nmodel_providers = { mine = { name = \"Mine\", base_url = "
            "\"https://mine.example/v1\" }, any = { name = \"Tarsk Gateway\", base_url = \"" +
                kHttp + "\", wire_api = \"responses\", requires_openai_auth = true } }\n");
  EXPECT_NE(testing::tomllib_json(home.read(".codex/config.toml")).find("\"Tarsk Gateway\""),
            std::string::npos);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
  EXPECT_EQ(home.read(".codex/config.toml"), users);
}

// The folders a connect made for a file (the end of a dangling dotfiles
// link, a tool folder that was not there) go again with the file; a
// folder the user has put something in since stays.
TEST(CliConfigEditTest, FoldersMadeForAFileGoWithIt) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    CodingCliHome home;
    fs::create_directories(home / "dotfiles");
    fs::create_directories(home / ".claude");
    fs::create_symlink("../dotfiles/claude/settings.json", home / ".claude/settings.json");
    ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls));
    EXPECT_TRUE(home.exists("dotfiles/claude/settings.json"));
    ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls));
    home.write(".gemini/history/kept", "the tool's own");
    if (restore) {
      EXPECT_EQ(*restore_cli_tool_backups(CliTool::ClaudeCode, kUrls), true);
      EXPECT_EQ(*restore_cli_tool_backups(CliTool::Gemini, kUrls), true);
    } else {
      ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
      ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, kHttp, kUrls));
    }
    EXPECT_TRUE(fs::is_symlink(home / ".claude/settings.json"));
    EXPECT_FALSE(home.exists("dotfiles/claude"));
    EXPECT_TRUE(home.exists("dotfiles"));
    EXPECT_FALSE(home.exists(".gemini/.env"));
    EXPECT_TRUE(home.exists(".gemini/history/kept"));
    // A restore that finds nothing leaves no slot folder behind either.
    EXPECT_EQ(*restore_cli_tool_backups(CliTool::Cursor, kUrls), false);
    EXPECT_TRUE(home.holds_no_cli_backups());
  }
}

// The backups folder above the tools' slots is where local backups go by
// default: a remove and the sweep every command makes leave it, empty or
// not, so that a backup run that has just made it never finds it gone.
TEST(CliConfigEditTest, TheBackupsFolderLocalBackupsShareStays) {
  CodingCliHome home;
  ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls));
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, kHttp, kUrls));
  recover_cli_config_files(CliTool::Gemini);
  EXPECT_TRUE(fs::is_directory(home / ".tarsk/backups"));
  EXPECT_TRUE(home.holds_no_cli_backups());
}

// A connected file the user breaks with a typo (a comma dropped, a quote
// missing) is no file of the user's own the connection may leave: the
// restore refuses, naming the file and the reason, as the remove does, and
// both keep the slots; once the file reads again, the restore gives the
// user's file back.
TEST(CliConfigEditTest, ARestoreNeverEndsTheSlotsWhileAFileDoesNotRead) {
  const struct {
    CliTool tool;
    const char* path;
    std::string user_file;
    std::string reason;  // what the refusal says of the broken file
  } cases[] = {
      {CliTool::ClaudeCode, ".claude/settings.json", "{\n  \"model\": \"opus\"\n}\n",
       "Failed to parse JSON: "},
      {CliTool::Codex, ".codex/config.toml", "model = \"gpt-5\"\n", "Failed to parse TOML: "},
      {CliTool::Gemini, ".gemini/settings.json", "{\"ui\": {\"theme\": \"x\"}}",
       "Failed to parse JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CodingCliHome home;
    home.write(c.path, c.user_file, 0644);
    ASSERT_TRUE(write_cli_tool_config(c.tool, kHttp, kKey, kUrls));
    const std::string connected = home.read(c.path);
    // The typo: the first comma or closing quote of the connected text
    // dropped.
    std::string broken = connected;
    broken.erase(c.tool == CliTool::Codex ? broken.find("\"any\"") + 4 : broken.find(','), 1);
    home.write(c.path, broken, 0644);

    const std::string name(cli_tool_display_name(c.tool));
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto refused = restore_cli_tool_backups(c.tool, kUrls);
      ASSERT_FALSE(refused);
      const std::string text = refused.error().display();
      EXPECT_TRUE(text.starts_with("Gateway error: Failed to restore " + name + " config: " +
                                   (home / c.path).string() + " does not read (" + c.reason))
          << text;
      EXPECT_TRUE(
          text.ends_with("), so Quick Connect cannot tell whether it still holds its "
                         "entries; the backup is kept: mend the file, then restore "
                         "again"))
          << text;
      EXPECT_EQ(home.read(c.path), broken);
      EXPECT_EQ(home.read(".tarsk/backups/" + std::string(cli_tool_id(c.tool)) + "/" +
                          fs::path(c.path).filename().string()),
                c.user_file);
      EXPECT_TRUE(cli_tool_has_backup(c.tool, kUrls));
    }
    EXPECT_FALSE(remove_cli_tool_config(c.tool, kHttp, kUrls));
    EXPECT_EQ(home.read(c.path), broken);
    EXPECT_TRUE(home.exists(".tarsk/backups/" + std::string(cli_tool_id(c.tool))));

    home.write(c.path, connected, 0644);
    ASSERT_TRUE(restore_cli_tool_backups(c.tool, kUrls));
    EXPECT_EQ(home.read(c.path), c.user_file);
    EXPECT_TRUE(home.holds_no_cli_backups());
  }
}

// The slot's records of the file's bits and attributes are read within
// their range: a value that cannot be given to a file made anew refuses
// the restore that would make it, with the reason; the bytes still go
// back over a file that is there, which keeps its own.
TEST(CliConfigEditTest, RecordedAttributesOutOfRangeRefuseToMakeAFile) {
  const std::string slots = ".tarsk/backups/codex/";
  const struct {
    const char* record;  // "config.toml.attrs" or "config.toml.mode"
    std::string text;
    std::string refusal;  // after "{record} cannot be used: "
  } cases[] = {
      {"config.toml.attrs", R"({"owner": 4294967296, "group": 0, "extended": []})",
       "the owner 4294967296 is out of range (0 to 4294967294)"},
      {"config.toml.attrs", R"({"owner": 0, "group": 4294967295, "extended": []})",
       "the group 4294967295 is out of range (0 to 4294967294)"},
      {"config.toml.attrs", R"({"owner": -1, "group": 0, "extended": []})",
       "the owner -1 is out of range (0 to 4294967294)"},
      {"config.toml.attrs", R"({"owner": 0, "group": 0, "extended": [["user.a", "%%"]]})",
       "it is not a record Quick Connect wrote"},
      {"config.toml.mode", "17777\n", "the mode 17777 is out of range (0 to 7777)"},
      {"config.toml.mode", "-644\n", "it is not a record Quick Connect wrote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CodingCliHome home;
    const fs::path config = home / ".codex/config.toml";
    home.write(".codex/config.toml", "model = \"gpt-5\"\n", 0640);
    ASSERT_TRUE(backup_cli_config_file(config, CliTool::Codex, home.read(".codex/config.toml"),
                                       *read_file_attributes(config)));
    home.write(slots + c.record, c.text);
    const auto slot = read_cli_backup_slot(CliTool::Codex, "config.toml");
    ASSERT_TRUE(slot);
    fs::remove(config);
    const auto refused = restore_cli_backup(*slot, config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Gateway error: Failed to restore backup: " + (home / slots).string() + c.record +
                  " cannot be used: " + c.refusal);
    EXPECT_FALSE(home.exists(".codex/config.toml"));

    home.write(".codex/config.toml", "model_provider = \"any\"\n", 0604);
    ASSERT_TRUE(restore_cli_backup(*slot, config));
    EXPECT_EQ(home.read(".codex/config.toml"), "model = \"gpt-5\"\n");
    EXPECT_EQ(home.mode(".codex/config.toml"), 0604u);
  }
}

// Where this program's environment moves a CLI's configuration away from
// the files Quick Connect writes, or sets what the CLI keeps over them,
// the CLI will not use the gateway, and the note says why.
TEST(CliConfigEditTest, TheEnvironmentThatKeepsACliOffTheGatewayIsNamed) {
  CodingCliHome home;
  const std::string h = home.home().string();
  for (const CliTool tool :
       {CliTool::ClaudeCode, CliTool::Codex, CliTool::Gemini, CliTool::OpenCode}) {
    ASSERT_TRUE(write_cli_tool_config(tool, kHttp, kKey, kUrls));
  }
  home.write("custom-opencode.json", R"({"model": "mine/m1"})");
  home.write("same-opencode.json", R"({"theme": "x"})");
  const auto entries_of = [](CliTool tool) { return **read_cli_tool_entries(tool); };
  const struct {
    CliTool tool;
    const char* variable;
    std::string value;
    std::string note;  // empty: none
  } cases[] = {
      {CliTool::ClaudeCode, "CLAUDE_CONFIG_DIR", h + "/work-claude",
       "CLAUDE_CONFIG_DIR is set to " + h +
           "/work-claude in Tarsk's environment: Claude Code started from it reads its settings "
           "there, not from " +
           h + "/.claude, where Quick Connect wrote them, so it will not use the gateway."},
      {CliTool::ClaudeCode, "CLAUDE_CONFIG_DIR", h + "/.claude/", ""},
      {CliTool::Codex, "CODEX_HOME", h + "/work-codex",
       "CODEX_HOME is set to " + h +
           "/work-codex in Tarsk's environment: Codex started from it reads its configuration "
           "there, not from " +
           h + "/.codex, where Quick Connect wrote them, so it will not use the gateway."},
      {CliTool::Codex, "CODEX_HOME", h + "/.codex", ""},
      {CliTool::Gemini, "GEMINI_API_KEY", "AIza-user-own",
       "GEMINI_API_KEY is set in Tarsk's environment: Gemini CLI started from it keeps that key "
       "over the one in " +
           h + "/.gemini/.env and sends it to the gateway, which refuses it."},
      {CliTool::Gemini, "GEMINI_API_KEY", kKey, ""},
      {CliTool::Gemini, "GOOGLE_API_KEY", "AIza-user-own", ""},
      {CliTool::Gemini, "GOOGLE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com",
       "GOOGLE_GEMINI_BASE_URL is set to https://generativelanguage.googleapis.com in Tarsk's "
       "environment: Gemini CLI started from it keeps that address over the gateway's in " +
           h + "/.gemini/.env, so it will not use the gateway."},
      {CliTool::OpenCode, "OPENCODE_CONFIG", h + "/custom-opencode.json",
       "OPENCODE_CONFIG is set to " + h +
           "/custom-opencode.json in Tarsk's environment: OpenCode started from it reads that "
           "file over its own, and what it sets there keeps OpenCode off the gateway."},
      {CliTool::OpenCode, "OPENCODE_CONFIG", h + "/same-opencode.json", ""},
      {CliTool::OpenCode, "OPENCODE_CONFIG_CONTENT", R"({"model": "mine/m1"})",
       "OPENCODE_CONFIG_CONTENT is set in Tarsk's environment: OpenCode started from it reads "
       "that text over its files, and what it sets there keeps OpenCode off the gateway."},
      {CliTool::OpenCode, "OPENCODE_CONFIG_CONTENT",
       R"({"provider": {"tarsk": {"options": {"baseURL": "http://127.0.0.1:7/v1"}}}})",
       "OPENCODE_CONFIG_CONTENT is set in Tarsk's environment: OpenCode started from it reads "
       "that text over its files, and what it sets there keeps OpenCode off the gateway."},
      {CliTool::OpenCode, "OPENCODE_CONFIG_CONTENT", R"({"model":)",
       "OPENCODE_CONFIG_CONTENT is set in Tarsk's environment: OpenCode started from it reads "
       "that text over its files, and it does not read (parse error at line 1, column 10: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal)."},
      {CliTool::OpenCode, "OPENCODE_CONFIG_CONTENT", "{\"theme\": \"x\", // mine\n}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const CliToolEntries entries = entries_of(c.tool);
    ::tarsk::testing::ScopedEnv set(c.variable, c.value);
    EXPECT_EQ(cli_tool_environment_note(c.tool, entries).value_or(""), c.note);
  }
  for (const CliTool tool : kCliTools)
    EXPECT_EQ(cli_tool_environment_note(tool, {kHttp, kKey}), std::nullopt);

  // OpenCode follows XDG_CONFIG_HOME as Cursor does: the files move there.
  // The connection made in ~/.config ends there first.
  ::tarsk::testing::ScopedEnv xdg("XDG_CONFIG_HOME", h + "/xdg");
  EXPECT_EQ((*cli_tool_config_paths(CliTool::OpenCode))[0], home / "xdg/opencode/opencode.json");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::OpenCode, kHttp), false);
  ASSERT_FALSE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  ASSERT_TRUE(restore_cli_tool_backups(CliTool::OpenCode, kUrls));
  EXPECT_FALSE(home.exists(".config/opencode/opencode.json"));
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  EXPECT_EQ(*read_cli_tool_connection(CliTool::OpenCode, kHttp), true);
}

// A Claude Code settings.json longer than Claude Code reads holds no
// entries, and a connect that would make it one is refused.
TEST(CliConfigEditTest, AFileLongerThanItsCliReadsIsNotConnected) {
  CodingCliHome home;
  const std::string padding(kClaudeCodeSettingsMaxBytes - 1000, 'x');
  home.write(".claude/settings.json", "{\"notes\": \"" + padding + "\"}");
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls));
  EXPECT_EQ(cli_tool_file_too_large_note(CliTool::ClaudeCode), std::nullopt);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));

  const std::string longer(kClaudeCodeSettingsMaxBytes, 'x');
  home.write(".claude/settings.json", "{\"notes\": \"" + longer + "\"}");
  const auto refused = write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls);
  ASSERT_FALSE(refused);
  const std::string path = (home / ".claude/settings.json").string();
  EXPECT_EQ(
      refused.error().display(),
      "Gateway error: Failed to write Claude Code config (rolled back): Gateway error: " + path +
          " would be 2097442 bytes, longer than Claude Code reads (at most 2097152): "
          "Claude Code would ignore it");

  // Grown past the bound while connected (the user's own notes).
  home.write(".claude/settings.json", "{\"notes\": \"" + padding + "\"}");
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls));
  Json settings = json_of(home, ".claude/settings.json");
  settings["notes"] = longer;
  home.write(".claude/settings.json", settings.dump());
  EXPECT_EQ(*read_cli_tool_entries(CliTool::ClaudeCode), std::nullopt);
  EXPECT_EQ(cli_tool_file_too_large_note(CliTool::ClaudeCode),
            path + " is longer than Claude Code reads (" + std::to_string(settings.dump().size()) +
                " bytes, at most 2097152): Claude Code ignores it, so it will not use the "
                "gateway.");
}

// A removal stopped half way (Codex's auth.json the user's again, its
// config.toml still Tarsk's) is told as such.
TEST(CliConfigEditTest, AHalfRemovedConfigurationIsToldAsSuch) {
  CodingCliHome home;
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY": "sk-user-own"})");
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  EXPECT_EQ(cli_tool_half_removed_note(CliTool::Codex, kUrls), std::nullopt);
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY": "sk-user-own"})");
  EXPECT_EQ(cli_tool_half_removed_note(CliTool::Codex, kUrls),
            "Codex's configuration is half removed: " + (home / ".codex/config.toml").string() +
                " still holds Tarsk's entries, and " + (home / ".codex/auth.json").string() +
                " no longer does: remove or restore again.");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
  EXPECT_EQ(cli_tool_half_removed_note(CliTool::Codex, kUrls), std::nullopt);
  // OpenCode's second file is none a connect writes.
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  home.write(".config/opencode/opencode.jsonc", "{}");
  EXPECT_EQ(cli_tool_half_removed_note(CliTool::OpenCode, kUrls), std::nullopt);
  // A connected file broken by hand is no half of anything: the note says
  // what the remove and the restore say.
  home.write(".config/opencode/opencode.jsonc", "{\"theme\": }");
  const auto broken = cli_tool_half_removed_note(CliTool::OpenCode, kUrls);
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->starts_with((home / ".config/opencode/opencode.jsonc").string() +
                                  " does not read (Failed to parse JSON: "))
      << *broken;
  EXPECT_TRUE(broken->ends_with(
      "): OpenCode will not use it, and Quick Connect keeps its backup: mend the file."))
      << *broken;
}

// A connected file is judged as its CLI reads it: Claude Code takes no
// comment, no closing comma and nothing after its object (NUL bytes
// included), Gemini CLI comments but no closing comma. A file its CLI
// refuses is told as such; one it reads stays connected.
TEST(CliConfigEditTest, AFileIsJudgedAsItsCliReadsIt) {
  const struct {
    CliTool tool;
    const char* path;
    std::string edit;    // put before the last closing brace, or after it ("!" first)
    std::string reason;  // empty: the CLI reads it, and it stays connected
  } cases[] = {
      {CliTool::ClaudeCode, ".claude/settings.json", "// mine\n",
       "Failed to parse JSON: a comment at line "},
      {CliTool::ClaudeCode, ".claude/settings.json", ", \"x\": 1,",
       "Failed to parse JSON: a comma before a closing bracket at line "},
      {CliTool::ClaudeCode, ".claude/settings.json", std::string("!\0\0\0", 4),
       "Failed to parse JSON: a NUL byte at line "},
      {CliTool::Gemini, ".gemini/settings.json", ", \"x\": 1,",
       "Failed to parse JSON: a comma before a closing bracket at line "},
      {CliTool::Gemini, ".gemini/settings.json", "/* mine */", ""},
      {CliTool::OpenCode, ".config/opencode/opencode.json", ", \"x\": 1, // mine\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" + ") + c.edit);
    CodingCliHome home;
    ASSERT_TRUE(write_cli_tool_config(c.tool, kHttp, kKey, kUrls));
    std::string text = home.read(c.path);
    if (c.edit.starts_with('!')) {
      text += c.edit.substr(1);
    } else {
      text.insert(text.rfind('}'), c.edit);
    }
    home.write(c.path, text);
    const auto note = cli_tool_half_removed_note(c.tool, kUrls);
    if (c.reason.empty()) {
      EXPECT_EQ(*read_cli_tool_connection(c.tool, kHttp), true);
      EXPECT_EQ(note, std::nullopt);
      continue;
    }
    EXPECT_FALSE(read_cli_tool_connection(c.tool, kHttp));
    ASSERT_TRUE(note.has_value());
    EXPECT_TRUE(note->starts_with((home / c.path).string() + " does not read (" + c.reason))
        << *note;
    EXPECT_TRUE(
        note->ends_with(" will not use it, and Quick Connect keeps its backup: mend the "
                        "file."))
        << *note;
    // The remove and the restore refuse it alike, and keep the backup.
    EXPECT_FALSE(remove_cli_tool_config(c.tool, kHttp, kUrls));
    EXPECT_FALSE(restore_cli_tool_backups(c.tool, kUrls));
    EXPECT_EQ(home.read(c.path), text);
    EXPECT_TRUE(cli_tool_has_backup(c.tool, kUrls));
  }
}

// A connect stopped between its two files is told as one: connect or
// restore again.
TEST(CliConfigEditTest, AConnectStoppedBetweenItsFilesIsToldAsSuch) {
  CodingCliHome home;
  const std::string users_config = "model = \"gpt-5\"\n";
  home.write(".codex/config.toml", users_config);
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  home.write(".codex/config.toml", users_config);
  EXPECT_EQ(cli_tool_half_removed_note(CliTool::Codex, kUrls),
            "Codex's configuration is half connected: " + (home / ".codex/auth.json").string() +
                " holds Tarsk's entries, and " + (home / ".codex/config.toml").string() +
                " does not yet: connect or restore again.");
  ASSERT_TRUE(restore_cli_tool_backups(CliTool::Codex, kUrls));
  EXPECT_FALSE(home.exists(".codex/auth.json"));
  EXPECT_TRUE(home.holds_no_cli_backups());
}

}  // namespace
}  // namespace tarsk::core::cli_config
