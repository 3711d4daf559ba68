// The registry document: its two readings, the quarantine list, the snapshot's
// JSON form and the cache path.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "acp-client/registry/registry_file.hpp"
#include "base/json/value.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

using tarsk::testing::parsed;

// Shaped like the published document: `extensions` at the top, `authors` in
// each entry, six platform keys.
constexpr std::string_view kPublished = R"({
  "version": "1.0.0",
  "agents": [
    {
      "id": "goose",
      "name": "goose",
      "version": "1.45.0",
      "description": "An open source agent",
      "authors": ["Block"],
      "license": "Apache-2.0",
      "icon": "https://example.test/goose.svg",
      "repository": "https://example.test/goose",
      "distribution": {
        "binary": {
          "darwin-aarch64": {"archive": "https://example.test/g-da.tar.gz", "cmd": "./goose", "args": ["acp"]},
          "darwin-x86_64": {"archive": "https://example.test/g-dx.tar.gz", "cmd": "./goose", "args": ["acp"]},
          "linux-aarch64": {"archive": "https://example.test/g-la.tar.gz", "cmd": "./goose", "args": ["acp"]},
          "linux-x86_64": {"archive": "https://example.test/g-lx.tar.gz", "cmd": "./goose", "args": ["acp"], "sha256": "ab12"},
          "windows-aarch64": {"archive": "https://example.test/g-wa.zip", "cmd": "./goose.exe", "args": ["acp"]},
          "windows-x86_64": {"archive": "https://example.test/g-wx.zip", "cmd": "./goose.exe", "args": ["acp"]}
        }
      }
    },
    {
      "id": "gemini",
      "name": "Gemini CLI",
      "version": "0.54.4",
      "authors": ["Google"],
      "quarantineReason": "stale text",
      "distribution": {"npx": {"package": "@google/gemini-cli@0.54.4", "args": ["--experimental-acp"],
                               "env": {"A": "1", "A": "2"}}}
    },
    {"id": "fast-agent", "name": "fast-agent", "distribution": {"uvx": {"package": "fast-agent-acp==0.9.30"}}},
    {"id": "FAST-AGENT", "name": "shouting", "distribution": null},
    {"id": "", "name": "blank id"}
  ],
  "extensions": [],
  "source": "live",
  "fetchedAt": "2025-01-02T03:04:05.123+00:00"
})";

TEST(RegistrySnapshot, AStrictDocumentKeepsEveryEntryAndTakesItsQuarantineFromTheList) {
  auto file = parse_registry_snapshot(kPublished, RegistrySource::Cache);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, "1.0.0");
  EXPECT_EQ(file->source, RegistrySource::Cache);
  EXPECT_EQ(file->fetched_at, "2025-01-02T03:04:05.123+00:00");
  ASSERT_EQ(file->agents.size(), 5u);
  EXPECT_EQ(file->agents[0].distribution->binary->size(), 6u);
  EXPECT_EQ(file->agents[0].distribution->binary->at("linux-x86_64").sha256, "ab12");
  // A variable given twice keeps the later value.
  EXPECT_EQ(file->agents[1].distribution->npx->env.at("A"), "2");
  EXPECT_EQ(file->agents[1].quarantine_reason, std::nullopt);
  EXPECT_EQ(file->agents[2].quarantine_reason,
            "Official quarantine: initialize exceeds the protocol timeout");
  EXPECT_EQ(file->agents[3].quarantine_reason, std::nullopt);
  EXPECT_EQ(file->agents[3].distribution, std::nullopt);
  EXPECT_EQ(file->agents[4].id, "");

  const auto json = registry_file_json(*file);
  const std::string text = base::json::compact(json);
  EXPECT_EQ(text.find("authors"), std::string::npos);
  EXPECT_EQ(text.find("extensions"), std::string::npos);
  EXPECT_EQ(json["source"], "cache");
  EXPECT_EQ(json["agents"][2], parsed(R"({
      "id": "fast-agent", "name": "fast-agent", "version": null, "description": null,
      "repository": null, "website": null, "icon": null, "license": null,
      "distribution": {"npx": null, "uvx": {"package": "fast-agent-acp==0.9.30", "args": [], "env": {}},
                       "binary": null},
      "quarantineReason": "Official quarantine: initialize exceeds the protocol timeout"})"));
  EXPECT_EQ(json["agents"][0]["distribution"]["binary"]["darwin-aarch64"], parsed(R"({
      "archive": "https://example.test/g-da.tar.gz", "cmd": "./goose", "args": ["acp"], "env": {},
      "sha256": null})"));

  // The cache file: indented by two spaces, read back as the same snapshot.
  const std::string cache = base::json::pretty(json, 2);
  EXPECT_EQ(cache.substr(0, 24), "{\n  \"version\": \"1.0.0\",\n");
  auto again = parse_registry_snapshot(cache, RegistrySource::Cache);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *file);
}

TEST(RegistrySnapshot, AStrictRefusalFallsBackToTheLenientReading) {
  // The first entry lacks `name`, so the strict reading refuses the document.
  constexpr std::string_view text = R"({
    "version": "2", "fetchedAt": "2025-01-01T00:00:00+00:00", "source": "live",
    "agents": [
      {"id": "no-name", "distribution": null},
      7, "text", {"name": "no id"}, {"id": 5}, {"id": ""},
      {"id": "dup", "name": "first", "name": "last", "version": 3, "website": "https://w.test",
       "distribution": {
         "npx": {"package": "p@1.0.0", "args": ["a", 1, null, "b"], "env": {"S": "s", "N": 2}},
         "uvx": {"package": 4},
         "binary": {"linux-x86_64": {"args": ["x"]}, "darwin-x86_64": {"cmd": "run", "sha256": 1}}}},
      {"id": "bad-binary", "name": "b", "distribution": {"binary": {"linux-x86_64": {"cmd": 1}}}},
      {"id": "odd-distribution", "name": "o", "distribution": "npx"}
    ]})";
  auto file = parse_registry_snapshot(text, RegistrySource::Live);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, "2");
  EXPECT_EQ(file->fetched_at, std::nullopt);
  EXPECT_EQ(file->source, RegistrySource::Live);
  ASSERT_EQ(file->agents.size(), 4u);
  EXPECT_EQ(file->agents[0].id, "no-name");
  EXPECT_EQ(file->agents[0].name, "no-name");
  // A null distribution read leniently: one with no method at all.
  EXPECT_EQ(file->agents[0].distribution, RegistryDistribution{});

  const RegistryAgent& dup = file->agents[1];
  EXPECT_EQ(dup.name, "last");
  EXPECT_EQ(dup.version, std::nullopt);
  EXPECT_EQ(dup.website, "https://w.test");
  EXPECT_EQ(dup.distribution->npx, (NpxDist{"p@1.0.0", {"a", "b"}, {{"S", "s"}}}));
  EXPECT_EQ(dup.distribution->uvx, std::nullopt);
  ASSERT_TRUE(dup.distribution->binary);
  EXPECT_EQ(
      *dup.distribution->binary,
      (std::map<std::string, BinaryDist>{{"darwin-x86_64", BinaryDist{{}, "run", {}, {}, {}}}}));

  EXPECT_EQ(file->agents[2].distribution->binary, std::nullopt);
  EXPECT_EQ(file->agents[3].distribution, RegistryDistribution{});
  EXPECT_EQ(registry_file_json(*file)["agents"][3]["distribution"],
            parsed(R"({"npx": null, "uvx": null, "binary": null})"));
}

TEST(RegistrySnapshot, StrictRulesThatHandTheTextToTheLenientReading) {
  // Each text reads, but only leniently: `fetchedAt` is lost.
  const std::string cases[] = {
      R"({"version":"1","agents":[],"fetchedAt":"t","source":"elsewhere"})",
      R"({"version":"1","agents":[{"id":"a","name":"a","distribution":{"npx":{"package":"p","args":null}}}],"fetchedAt":"t"})",
      R"({"version":"1","agents":[{"id":"a","name":"a","distribution":{"npx":{"package":"p","env":{"E":1}}}}],"fetchedAt":"t"})",
      R"({"version":"1","agents":[{"id":"a","name":"a","name":"b"}],"fetchedAt":"t"})",
      R"({"version":"1","agents":[{"id":"a","name":"a","distribution":[]}],"fetchedAt":"t"})",
      R"({"version":"1","agents":[{"id":"a","name":"a","quarantineReason":1}],"fetchedAt":"t"})",
  };
  for (const auto& text : cases) {
    auto file = parse_registry_snapshot(text, RegistrySource::Cache);
    ASSERT_TRUE(file) << text << ": " << file.error();
    EXPECT_EQ(file->fetched_at, std::nullopt) << text;
  }
  // The strict reading: a repeated platform key keeps the later entry; null
  // optional records are absent.
  auto strict = parse_registry_snapshot(
      R"({"version":"1","fetchedAt":"t","source":null,"agents":[{"id":"a","name":"a","icon":null,
          "distribution":{"npx":null,"binary":{"linux-x86_64":{"cmd":"one"},"linux-x86_64":{"cmd":"two"}}}}]})",
      RegistrySource::Builtin);
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(strict->fetched_at, "t");
  EXPECT_EQ(strict->agents[0].distribution->binary->at("linux-x86_64").cmd, "two");
  EXPECT_EQ(strict->agents[0].distribution->npx, std::nullopt);
}

TEST(RegistrySnapshot, ARefusedTextNamesTheProblemAndWhereItIs) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\n  \"agents\": []\n}", "missing field `version` at line 3, column 1"},
      {R"({"version": 1, "agents": []})",
       "invalid type: integer `1`, expected a string at line 1, column 13"},
      {R"({"version": "1"})", "missing field `agents` at line 1, column 16"},
      {"{\"version\": \"1\",\n \"agents\": {}}",
       "invalid type: map, expected a sequence at line 2, column 12"},
      {R"({"version": "1", "agents": [], "agents": []})",
       "duplicate field `agents` at line 1, column 32"},
      {"[1]", "invalid type: sequence, expected struct RawFile at line 1, column 1"},
      {R"({"version": "1", "agents": []} {})",
       "parse error at line 1, column 32: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; "
       "expected '[', '{', or a literal"},
      // The one parser error that names no place of its own.
      {"{\"version\": \"1\",\n \"agents\": [1e400]}",
       "number overflow parsing '1e400' at line 2, column 17"},
  };
  for (const auto& c : cases) {
    auto file = parse_registry_snapshot(c.text, RegistrySource::Live);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error(), c.error) << c.text;
  }
  auto empty =
      parse_registry_snapshot(R"({"version": "1", "agents": []})", RegistrySource::Builtin);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agents.empty());
}

TEST(RegistryQuarantine, OnlyEnabledAgentsOutsideTheListAreUsable) {
  struct Case {
    std::string id, source;
    bool enabled, usable;
  } cases[] = {
      {"qoder", "registry", true, false},     {"qoder", "custom", true, true},
      {"qoder", "Registry", true, true},      {"qoder", " registry", true, true},
      {"claude-acp", "registry", true, true}, {"claude-acp", "registry", false, false},
      {"mine", "custom", false, false},
  };
  for (const auto& c : cases) {
    ConfiguredAgent agent;
    agent.id = c.id;
    agent.source = c.source;
    agent.enabled = c.enabled;
    EXPECT_EQ(agent_is_usable(agent), c.usable) << c.id << " " << c.source << " " << c.enabled;
  }
  EXPECT_EQ(official_quarantine_reason("agoragentic-acp"),
            "Official quarantine: unsafe/broken postinstall script");
  EXPECT_EQ(official_quarantine_reason("Qoder"), std::nullopt);
}

TEST(RegistryQuarantine, TheCachePathLiesUnderTheProfileAndNothingIsCreated) {
  tarsk::testing::TempDir home;
  tarsk::testing::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(registry_cache_path(), home.path() / ".tarsk" / "acp" / "registry.cache.json");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".tarsk"));
  tarsk::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(registry_cache_path(),
            std::filesystem::path(".") / ".tarsk" / "acp" / "registry.cache.json");
}

}  // namespace
}  // namespace tarsk::acp
