// The readers and editors of the coding tools' own configuration files (the
// first byte picks one, the rest is the file):
//   0: config.toml through the splice editor, with the gateway's edits and
//      their removal as the writer and the remover make them;
//   1: Gemini CLI's .env lines;
//   2: a JSON settings file, read strictly, with members removed the way the
//      remover removes them;
//   3: a whole tool's files (the next byte picks the tool and which files
//      exist, the rest is their contents separated by NUL bytes), connected
//      and then taken off again with their own contents as the slots.
//
// Whatever the input: an edit either succeeds or refuses with "... is not a
// table"; the editor never produces text that does not read; after the
// gateway's edits the document holds exactly the values the connection
// reader looks for, and after their removal none of them; .env texts keep
// every line but the gateway's four, and the gateway's values read back;
// removing a member keeps every other member; a tool's files that hold
// none of the gateway's entries come back from a connect and a removal
// byte for byte (the ones that did not exist do not exist again; a Codex
// value the connect sets that is a [table] is not given back), and every
// file holds the gateway's entries while connected.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_tool.hpp"
#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/toml_splice.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::cli_config_files_target {
namespace {

using namespace tarsk::core::cli_config;

constexpr std::string_view kUrl = "http://127.0.0.1:8080/v1";

bool refused_as_not_table(const tarsk::core::Result<void>& step) {
  if (step) return false;
  FUZZ_CHECK(step.error().message().ends_with(" is not a table"));
  return true;
}

void toml_edits(std::string_view text) {
  auto document = TomlDocument::parse(std::string(text));
  if (!document) {
    FUZZ_CHECK(!document.error().message().empty());
    return;
  }
  const std::string before = document->text();
  if (refused_as_not_table(document->set_string({"model_provider"}, "any"))) return;
  const TomlPath providers = {"model_providers"};
  const TomlPath any = {"model_providers", "any"};
  if (document->kind(providers) == TomlKind::Missing &&
      refused_as_not_table(document->add_table(providers)))
    return;
  if (document->kind(providers) != TomlKind::Table) return;
  if (document->kind(any) == TomlKind::Missing && refused_as_not_table(document->add_table(any)))
    return;
  if (document->kind(any) != TomlKind::Table) return;
  auto in_any = [&any](const char* key) {
    TomlPath path = any;
    path.emplace_back(key);
    return path;
  };
  for (const char* key : {"name", "base_url", "wire_api"})
    FUZZ_CHECK(document->set_string(in_any(key), key == std::string_view("base_url") ? kUrl : "x")
                   .has_value());
  FUZZ_CHECK(document->set_bool(in_any("requires_openai_auth"), true).has_value());
  FUZZ_CHECK(document->string_at({"model_provider"}) == "any");
  FUZZ_CHECK(document->string_at(in_any("base_url")) == kUrl);
  FUZZ_CHECK(document->bool_at(in_any("requires_openai_auth")) == true);
  // The text reads again as the same document.
  auto reread = TomlDocument::parse(document->text());
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->string_at(in_any("base_url")) == kUrl);

  const std::size_t entries = document->entry_count(providers);
  FUZZ_CHECK(document->remove({"model_provider"}).has_value());
  FUZZ_CHECK(document->remove(any).has_value());
  FUZZ_CHECK(document->kind({"model_provider"}) == TomlKind::Missing);
  FUZZ_CHECK(document->kind(any) == TomlKind::Missing);
  FUZZ_CHECK(document->entry_count(providers) + 1 == entries);
  if (document->entry_count(providers) == 0) {
    FUZZ_CHECK(document->remove(providers).has_value());
    FUZZ_CHECK(document->kind(providers) == TomlKind::Missing);
  }
  FUZZ_CHECK(document->text().size() <= before.size() + 4096);
}

void env_lines(std::string_view text) {
  const std::string without = env_without_gateway_keys(text);
  const std::string with = env_with_gateway_keys(text, "key", kUrl);
  FUZZ_CHECK(env_without_gateway_keys(with) == env_without_gateway_keys(without));
  // A kept line that itself ends in a carriage return comes out as a CRLF
  // line, which the next reading ends before that carriage return; every
  // other text is a fixed point of the removal.
  if (without.find("\r\n") == std::string::npos) {
    FUZZ_CHECK(env_without_gateway_keys(without) == without);
    FUZZ_CHECK(env_without_gateway_keys(with) == without);
  }
  const GeminiEnvValues values = read_gemini_env(with);
  FUZZ_CHECK(values.api_key == "key");
  FUZZ_CHECK(values.base_url == kUrl);
  const GeminiEnvValues none = read_gemini_env(without);
  FUZZ_CHECK(!none.api_key && !none.base_url);
  // Every kept line is a line of the input exactly as it was, in order, each
  // ended by a line feed.
  const auto in = env_file_lines(text);
  std::size_t at = 0;
  std::string_view rest = without;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    FUZZ_CHECK(feed != std::string_view::npos);
    const std::string_view line = rest.substr(0, feed);
    while (at < in.size() && in[at] != line) ++at;
    FUZZ_CHECK(at < in.size());
    ++at;
    rest.remove_prefix(feed + 1);
  }
}

void json_members(std::string_view text) {
  auto value = tarsk::base::json::parse(text);
  if (!value || !value->is_object()) return;
  Json object = std::move(*value);
  while (!object.empty()) {
    std::multiset<std::string> keys;
    for (const auto& [key, member] : object.items()) keys.insert(key);
    const std::string first = object.begin().key();
    remove_member_moving_last(object, first);
    keys.erase(keys.find(first));
    std::multiset<std::string> left;
    for (const auto& [key, member] : object.items()) left.insert(key);
    FUZZ_CHECK(left == keys);
  }
}

// The connect sets Codex's values whatever held them; a [table] there
// (which Codex cannot read as the value) is not given back, nor an array of
// tables in a provider of the user's own under the gateway's id.
bool codex_values_are_tables(const std::string& text) {
  auto document = TomlDocument::parse(text);
  if (!document) return false;
  for (const TomlPath& path :
       std::vector<TomlPath>{{"model_provider"},
                             {"model_providers", "any", "name"},
                             {"model_providers", "any", "base_url"},
                             {"model_providers", "any", "wire_api"},
                             {"model_providers", "any", "requires_openai_auth"}}) {
    const TomlKind kind = document->kind(path);
    if (kind == TomlKind::Table || kind == TomlKind::ArrayOfTables) return true;
  }
  return document->holds_array_of_tables({"model_providers", "any"});
}

void tool_round_trip(std::string_view input) {
  if (input.empty()) return;
  const CliTool tool = kCliTools[static_cast<unsigned char>(input[0]) % kCliTools.size()];
  const unsigned present = static_cast<unsigned char>(input[0]) / kCliTools.size();
  input.remove_prefix(1);
  const std::vector<std::filesystem::path> paths = {"/fuzz/a", "/fuzz/b"};
  const std::size_t count = tool == CliTool::Cursor ? 1 : 2;
  std::vector<FileBytes> files;
  std::vector<BackupSlot> slots;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    const std::string_view part = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if ((present >> i) & 1U) {
      files.emplace_back(std::string(part));
      BackupSlot slot;
      slot.kind = BackupSlot::Kind::Bytes;
      slot.bytes = std::string(part);
      slots.push_back(std::move(slot));
    } else {
      files.emplace_back();
      BackupSlot slot;
      slot.kind = BackupSlot::Kind::Absent;
      slots.push_back(std::move(slot));
    }
  }
  const std::vector<std::string> urls = {std::string(kUrl)};
  for (const bool holding : files_holding_gateway_entries(tool, files, urls))
    if (holding) return;
  if (tool == CliTool::Codex && files[1] && codex_values_are_tables(*files[1])) return;
  const std::string key = "tk-" + std::string(64, '0');
  auto connected = files_with_gateway(tool, paths, files, kUrl, key, urls);
  if (!connected) return;
  // OpenCode's entries go into the file it reads over the other.
  const auto holding = files_holding_gateway_entries(tool, *connected, urls, &slots);
  for (std::size_t i = 0; i < holding.size(); ++i)
    FUZZ_CHECK(holding[i] || (tool == CliTool::OpenCode && i == 1));
  auto removed = files_without_gateway(tool, paths, *connected, slots, urls);
  FUZZ_CHECK(removed.has_value());
  FUZZ_CHECK(*removed == files);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(cli_config_files)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      toml_edits(text);
      break;
    case 1:
      env_lines(text);
      break;
    case 2:
      json_members(text);
      break;
    default:
      tool_round_trip(text);
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::cli_config_files_target
