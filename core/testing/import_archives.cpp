#include "core/testing/import_archives.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core::import_testing {

namespace testing = tarsk::testing;

namespace {

// A sample text written in this file, known to be valid JSON.
base::json::Json parse_sample(std::string_view text) { return *base::json::parse(text); }

}  // namespace

std::filesystem::path make_test_zip(const testing::TempDir& dir, const std::string& name,
                                    const std::string& entries) {
  const auto entries_file = dir / (name + ".json");
  testing::write_file(entries_file, entries);
  const auto out = dir / name;
  const auto result = testing::run_command(
      "/usr/bin/python3 " +
      testing::shell_quote(testing::source_dir() + "/tests/import_fixtures/make_zip.py") + " " +
      testing::shell_quote(out.string()) + " " + testing::shell_quote(entries_file.string()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return out;
}

// UTF-8 text as UTF-16LE bytes.
std::string cherry_utf16le(std::string_view text) {
  std::string out;
  const auto unit = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = base::unicode::decode_utf8(text, pos);
    pos += decoded.length;
    const char32_t c = decoded.code_point;
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::string cherry_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A persisted state as a full backup keeps it: each slice as JSON text.
std::string cherry_state_text(const nlohmann::ordered_json& slices) {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  for (const auto& [key, value] : slices.items()) state[key] = base::json::compact(value);
  return base::json::compact(state);
}

// A LevelDB folder whose local storage holds `value` under the key
// "persist:cherry-studio"; the records stay in the log unless `compact`.
void make_cherry_leveldb(const tarsk::testing::TempDir& dir, const std::filesystem::path& out,
                         const std::string& value, bool compact) {
  const auto entries = dir / "leveldb-entries.json";
  testing::write_file(entries, base::json::compact(base::json::Json::array(
                                   {{{"key", "persist:cherry-studio"}, {"value", value}},
                                    {{"key", "other"}, {"value", "unrelated"}}})));
  std::filesystem::create_directories(out.parent_path());
  const auto result = testing::run_command(
      "/usr/bin/python3 " +
      testing::shell_quote(testing::source_dir() + "/tests/import_fixtures/make_leveldb.py") + " " +
      testing::shell_quote(out.string()) + " " + testing::shell_quote(entries.string()) +
      (compact ? " --compact" : ""));
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// A data export with two providers that messages use with keys (p1 and
// p4), one unused (p2), one masked (p3) and one without host (p5); the
// default assistant, an importable assistant listed twice, an empty one,
// one with only a description and one without id; topics t1 (three
// messages: a file named by a block id, thinking then text, an error),
// t2 (empty) and t3 (a tool block and a text ordered by time, then a
// message without blocks); files f1
// (in the zip as Data/Files/f1.png) and f2 (missing).
std::string cherry_sample_export() {
  using Json = base::json::Json;
  const Json llm = parse_sample(R"({"providers": [
    {"id": "p1", "name": "My OpenAI", "type": "openai", "apiHost": "https://api.example.com:8443/v1/",
     "apiKey": " sk-cherry-0001 ", "enabled": true,
     "models": [{"id": "gpt-4o", "name": "GPT-4o", "group": "GPT"}, {"id": " "}, {"id": "o1"}]},
    {"id": "p2", "apiKey": "sk-unused-1234", "apiHost": "https://unused.example.com"},
    {"id": "p3", "apiKey": "sk-***", "apiHost": "https://masked.example.com"},
    {"id": "p4", "name": " ", "type": "anthropic", "apiHost": "https://api.anthropic.com", "apiKey": "ak-short",
     "enabled": false, "models": [{"id": "claude-3"}]},
    {"id": "p5", "apiKey": "sk-no-host-5555", "apiHost": "  "}]})");
  const Json assistants = parse_sample(R"({
    "defaultAssistant": {"id": "default", "name": "Default Assistant",
      "topics": [{"id": "t1", "name": "Trip plans", "createdAt": "2024-01-01T00:00:00Z"}]},
    "assistants": [
      {"id": " a1 ", "name": " Writer ", "emoji": " ✍️ ", "prompt": " Write well ", "description": " helps ",
       "group": ["work", " ", 3, "home"], "settings": {"temperature": 1, "enableTemperature": false, "topP": 0.5},
       "topics": [{"id": "t1", "name": "Other title", "updatedAt": "2024-01-05T00:00:00Z"},
                  {"id": "t3", "name": "  "}]},
      {"id": "a1", "name": "Writer again", "prompt": "hidden by the first"},
      {"id": "a2", "description": "no name"},
      {"id": "a3", "name": "Describer", "description": "Only a description", "settings": {"temperature": 0.25}},
      {"name": "Nameless id", "prompt": "p"}]})");
  const Json state = {{"llm", base::json::compact(llm)},
                      {"assistants", base::json::compact(assistants)}};
  const Json topics = parse_sample(R"([
    {"id": "t1", "messages": [
      {"id": "m1", "role": "user", "createdAt": "2024-01-02T03:04:05Z", "blocks": ["blk-f1-a"],
       "modelId": "gpt-4o", "model": {"id": "gpt-4o", "provider": "p1"}},
      {"id": "m2", "role": "assistant", "createdAt": "1704164700000", "blocks": ["b-think", "b-main"],
       "model": {"id": "gpt-4o", "provider": "p1"}, "usage": {"prompt_tokens": 10, "completion_tokens": 5},
       "metrics": {"time_completion_millsec": 2000, "time_first_token_millsec": 300}},
      {"id": "m3", "role": "Assistant", "status": "error", "blocks": ["b-err"], "model": {"provider": "p3"}}]},
    {"id": "t2", "messages": []},
    {"id": "t3", "messages": [
      {"id": "m4", "role": "tool", "createdAt": "bad", "model": {"id": "claude-3", "provider": "p4"}},
      {"id": "m5", "role": "system", "createdAt": "1704200000", "model": {"provider": "p5"}}]}])");
  const Json blocks = parse_sample(R"([
    {"id": "blk-f1-a", "messageId": "m1", "type": "main_text", "content": "Look at this"},
    {"id": "b-main", "messageId": "m2", "type": "main_text", "content": "Answer", "createdAt": "2"},
    {"id": "b-think", "messageId": "m2", "type": "thinking", "content": "Hmm", "createdAt": "1"},
    {"id": "b-err", "messageId": "m3", "type": "error", "error": {"message": "rate limited"}},
    {"id": "b-tool", "messageId": "m4", "type": "tool", "toolName": "search", "content": {"q": "x"},
     "createdAt": "2024-01-02T00:00:02Z"},
    {"id": "b-main4", "messageId": "m4", "type": "main_text", "content": "Tool said",
     "createdAt": "2024-01-02T00:00:01Z"}])");
  const Json files = parse_sample(R"([
    {"id": "f1", "name": "f1.png", "origin_name": "cat.png", "ext": ".PNG", "size": 7},
    {"id": "f2", "name": "missing.pdf"}])");
  return base::json::compact(Json{
      {"localStorage", {{"persist:cherry-studio", base::json::compact(state)}, {"theme", "dark"}}},
      {"indexedDB", {{"topics", topics}, {"message_blocks", blocks}, {"files", files}}}});
}

}  // namespace tarsk::core::import_testing
