#include "core/repo/cli_config/cli_config_edit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/toml_splice.hpp"
#include "core/testing/coding_cli_home.hpp"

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

  // Connecting again (the other protocol) and removing the fields leave the
  // slots holding the user's own files.
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttps, kKey, kUrls));
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttps), true);
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttp), false);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttps, kUrls));
  EXPECT_EQ(home.read(".tarsk/backups/codex/auth.json"), kCodexLogin);
  EXPECT_EQ(home.read(".tarsk/backups/codex/config.toml"), kCodexToml);
  EXPECT_FALSE(home.exists(".codex/auth.json"));
  std::string without_provider = kCodexToml;
  without_provider.erase(without_provider.find("model_provider = "),
                         std::string("model_provider = \"openai\" # was here\r\n").size());
  EXPECT_EQ(home.read(".codex/config.toml"), without_provider);

  EXPECT_EQ(*restore_cli_backup_file(CliTool::Codex, "auth.json", home / ".codex/auth.json"), true);
  EXPECT_EQ(home.read(".codex/auth.json"), kCodexLogin);
  EXPECT_EQ(home.mode(".codex/auth.json"), 0600u);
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
  EXPECT_FALSE(home.exists(".tarsk/backups/codex"));  // nothing to back up
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
  EXPECT_EQ(home.read(".codex/config.toml"), "");
  EXPECT_FALSE(home.exists(".codex/auth.json"));
}

TEST(CliConfigEditTest, CodexRefusalsRollBack) {
  CodingCliHome home;
  const std::string inline_providers = "model_providers = { any = { base_url = \"x\" } }\n";
  for (const auto& [toml, inner] :
       {std::pair{inline_providers, std::string("model_providers is not a table")},
        std::pair{std::string("[[model_providers]]\nname = 'x'\n"),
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
  }
  // A file the operation created is removed again.
  fs::remove(home / ".codex/auth.json");
  home.write(".codex/config.toml", inline_providers);
  EXPECT_FALSE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  EXPECT_FALSE(home.exists(".codex/auth.json"));
}

TEST(CliConfigEditTest, ClaudeCodeKeepsOtherKeys) {
  CodingCliHome home;
  const std::string settings =
      R"({"model": "opus", "env": {"FOO": "1"}, "permissions": {"allow": []}})";
  home.write(".claude/settings.json", settings);
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttp, kKey, kUrls));
  EXPECT_EQ(home.read(".claude/settings.json"),
            "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"FOO\": \"1\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"" +
                kHttp + "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + kKey +
                "\"\n  },\n  \"permissions\": {\n    \"allow\": []\n  },\n  \"apiBaseUrl\": \"" +
                kHttp + "\",\n  \"apiKey\": \"" + kKey + "\"\n}");
  EXPECT_EQ(json_of(home, ".claude/config.json"), Json::parse(R"({"primaryApiKey": "any"})"));

  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
  EXPECT_EQ(json_of(home, ".claude/settings.json"), Json::parse(settings));
  EXPECT_EQ(json_of(home, ".claude/config.json"), Json::object());

  // Connected over HTTPS, taken off with the HTTP URL: only primaryApiKey goes.
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kHttps, kKey, kUrls));
  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
  EXPECT_EQ(json_of(home, ".claude/settings.json")["env"]["ANTHROPIC_BASE_URL"], kHttps);
  EXPECT_FALSE(json_of(home, ".claude/config.json").contains("primaryApiKey"));
}

TEST(CliConfigEditTest, JsonRefusalsRollBack) {
  CodingCliHome home;
  home.write(".config/Cursor/User/settings.json", "{\n  // mine\n  \"editor.fontSize\": 14\n}");
  auto cursor = write_cli_tool_config(CliTool::Cursor, kHttp, kKey, kUrls);
  EXPECT_EQ(cursor.error().display().rfind("Gateway error: Failed to write Cursor config (rolled "
                                           "back): Gateway error: Failed to parse JSON: ",
                                           0),
            0u);
  EXPECT_EQ(home.read(".config/Cursor/User/settings.json"),
            "{\n  // mine\n  \"editor.fontSize\": 14\n}");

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
  home.write(".gemini/settings.json",
             R"({"theme": "x", "security": {"auth": {"selectedType": "oauth"}}})");
  ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080/v1beta", kKey, kUrls));
  const std::string kept = "# my keys\nOTHER=1\n  # indented\nnot a pair\nLAST=\"q\"   \n";
  EXPECT_EQ(home.read(".gemini/.env"),
            kept + "GEMINI_API_KEY=" + kKey + "\nGOOGLE_API_KEY=" + kKey +
                "\nGEMINI_API_BASE_URL=http://127.0.0.1:8080/v1beta"
                "\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8080/v1beta\n");
  EXPECT_EQ(json_of(home, ".gemini/settings.json")["security"]["auth"]["selectedType"],
            "gemini-api-key");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080/v1beta", kUrls));
  EXPECT_EQ(home.read(".gemini/.env"), kept);
  EXPECT_EQ(json_of(home, ".gemini/settings.json"), Json::parse(R"({"theme": "x"})"));

  // A folder where the settings' temporary file goes: the .env written
  // before it is put back.
  fs::create_directories(home / ".gemini/settings.tmp");
  auto written =
      write_cli_tool_config(CliTool::Gemini, "http://127.0.0.1:8080/v1beta", kKey, kUrls);
  EXPECT_EQ(written.error().display(),
            "Gateway error: Failed to write Gemini CLI config (rolled back): Gateway error: Failed "
            "to write temp file: Is a directory (os error 21)");
  EXPECT_EQ(home.read(".gemini/.env"), kept);
}

TEST(CliConfigEditTest, OpenCodeAndCursor) {
  CodingCliHome home;
  home.write(
      ".config/opencode/opencode.json",
      R"({"$schema": "mine", "provider": {"tarsk": {"apiKey": "old", "extra": 1}, "x": {}}})");
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  EXPECT_EQ(
      json_of(home, ".config/opencode/opencode.json").dump(),
      R"({"$schema":"mine","provider":{"tarsk":{"npm":"@ai-sdk/openai-compatible","options":{"apiKey":")" +
          kKey + R"(","baseURL":")" + kHttp +
          R"("},"models":{"default":{"name":"Default Model"}}},"x":{}}})");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::OpenCode, kHttp, kUrls));
  EXPECT_EQ(json_of(home, ".config/opencode/opencode.json").dump(),
            R"({"$schema":"mine","provider":{"x":{}}})");
  fs::remove(home / ".config/opencode/opencode.json");
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  EXPECT_EQ(json_of(home, ".config/opencode/opencode.json")["$schema"], kOpenCodeSchemaUrl);

  home.write(".config/Cursor/User/settings.json", R"({"a": 1, "openai.apiKey": "mine", "b": 2})");
  ASSERT_TRUE(write_cli_tool_config(CliTool::Cursor, kHttp, kKey, kUrls));
  EXPECT_EQ(
      json_of(home, ".config/Cursor/User/settings.json").dump(),
      R"({"a":1,"openai.apiKey":")" + kKey + R"(","b":2,"openai.apiBaseUrl":")" + kHttp + R"("})");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::Cursor, kHttp, kUrls));
  EXPECT_EQ(json_of(home, ".config/Cursor/User/settings.json").dump(), R"({"a":1,"b":2})");
  EXPECT_EQ(home.read(".tarsk/backups/cursor/settings.json"),
            R"({"a": 1, "openai.apiKey": "mine", "b": 2})");
}

TEST(CliConfigEditTest, ConnectionReader) {
  CodingCliHome home;
  ASSERT_TRUE(write_cli_tool_config(CliTool::Gemini, kHttp, kKey, kUrls));
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp + "/"), false);  // not normalised
  const std::string cli_url = "GOOGLE_GEMINI_BASE_URL=" + kHttp + "\n";
  home.write(".gemini/.env", "GEMINI_API_KEY=k\nGEMINI_API_BASE_URL=\"" + kHttp + "\"\n" + cli_url);
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), true);
  home.write(".gemini/.env", "GEMINI_API_KEY=k\nGEMINI_API_BASE_URL=" + kHttp +
                                 "\nGEMINI_API_BASE_URL=x\n" + cli_url);
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Gemini, kHttp), false);  // the last line wins
  // Without the variable Gemini CLI reads, the file does not connect it.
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
  home.write(".codex/config.toml",
             "model_provider = \"any\"\nmodel_providers = { any = { base_url = \"" + kHttp +
                 "\", requires_openai_auth = true, wire_api = \"responses\" } }\n");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::Codex, kHttp), false);  // inline tables do not count

  home.write(".claude/settings.json",
             R"({"env": {"ANTHROPIC_BASE_URL": ")" + kHttp + R"(", "ANTHROPIC_AUTH_TOKEN": "k"}})");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::ClaudeCode, kHttp), false);  // no config.json
  home.write(".claude/config.json", "{}");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::ClaudeCode, kHttp), false);
  home.write(".claude/config.json", R"({"primaryApiKey": "any"})");
  EXPECT_EQ(*read_cli_tool_connection(CliTool::ClaudeCode, kHttp), true);
  home.write(".claude/config.json", "{/* c */}");
  EXPECT_EQ(read_cli_tool_connection(CliTool::ClaudeCode, kHttp)
                .error()
                .display()
                .rfind("Gateway error: Failed to parse JSON in " +
                           (home / ".claude/config.json").string(),
                       0),
            0u);
}

}  // namespace
}  // namespace tarsk::core::cli_config
