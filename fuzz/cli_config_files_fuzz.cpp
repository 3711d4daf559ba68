// The readers and editors of the coding tools' own configuration files (the
// first byte picks one, the rest is the file):
//   0: config.toml through the splice editor, with the gateway's edits and
//      their removal as the writer and the remover make them;
//   1: Gemini CLI's .env lines;
//   2: a JSON settings file, read strictly, with members removed the way the
//      remover removes them.
//
// Whatever the input: an edit either succeeds or refuses with "... is not a
// table"; the editor never produces text that does not read; after the
// gateway's edits the document holds exactly the values the connection
// reader looks for, and after their removal none of them; .env texts keep
// every line but the gateway's three, and the gateway's values read back;
// removing a member keeps every other member.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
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

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(cli_config_files)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      toml_edits(text);
      break;
    case 1:
      env_lines(text);
      break;
    default:
      json_members(text);
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::cli_config_files_target
