#pragma once

// Helpers of the provider imports: where the CC Switch database lives, how a
// column of one of its rows is read, how its free-form JSON settings are
// searched for base URLs, keys and model names, how a placeholder key is
// recognised, how candidates get stable ids and display prefixes, and the
// comparison forms of base URL and API path with which an import decides
// whether an existing provider can be reused.
//
// Everything here is a plain function over values; nothing touches the
// application database.
//
//   auto key = find_string_by_keys(settings, {"apiKey", "api_key"});
//   if (key && !is_placeholder_key(*key)) shown = candidate_key_prefix(*key);

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/statement.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The CC Switch database: ".cc-switch/cc-switch.db" in the user's home
// folder, the home folder being `HOME`, or `USERPROFILE` when `HOME` is
// unset or not valid UTF-8. Neither usable: NotFound "Could not determine
// home directory". Whether the file exists is not checked.
Result<std::filesystem::path> cc_switch_db_path();
// The same rule over given values of the two variables (none = unset).
Result<std::filesystem::path> cc_switch_db_path(std::optional<std::string_view> home,
                                                std::optional<std::string_view> user_profile);

// One column of the current row, by name: a text value trimmed (none when
// nothing is left), an integer value as its decimal text; a null, a real, a
// blob or a missing column gives none. Never fails.
std::optional<std::string> read_text_column(const base::sqlite::Statement& row,
                                            std::string_view column);

// Depth-first search for a text: in an object, the listed keys are tried in
// list order first and the first member that is a string with something left
// after trimming wins (trimmed); only then are the member values searched in
// member order. In an array the elements are searched in order. Other values
// give none.
std::optional<std::string> find_string_by_keys(const nlohmann::ordered_json& value,
                                               const std::vector<std::string_view>& keys);

// Appends the model names found at every depth: in an object the members
// "model", "defaultModel", "default_model", "primaryModel", "primary_model",
// "ANTHROPIC_MODEL", "GEMINI_MODEL" and then "models" go through
// `collect_model_value`, after which every member value is searched again.
// Repeats are kept; callers deduplicate.
void collect_model_names(const nlohmann::ordered_json& value, std::vector<std::string>& out);

// Appends the names one model value gives: a string itself (trimmed, unless
// blank); an array what its elements give; an object the first of its
// members "id", "model", "name" that exists, when that member is a string.
void collect_model_value(const nlohmann::ordered_json& value, std::vector<std::string>& out);

// True for a key that only stands in for one: blank, or, trimmed and in
// Unicode lower case, containing "*", U+2022, "xxx", "redacted",
// "your-api-key" or "your_key".
bool is_placeholder_key(std::string_view key);

// SHA-256 over the parts, each part's bytes followed by one zero byte, as 64
// lower-case hexadecimal digits; the zero bytes keep the split significant.
std::string sha256_hex_of_parts(const std::vector<std::string_view>& parts);

// What an import shows of a key. The rule of stored key prefixes
// (`secret_display_prefix`): never the whole key.
std::string candidate_key_prefix(std::string_view key);

// Appends `text` unless the list already holds an equal text.
void push_unique_string(std::vector<std::string>& list, std::string text);

// Comparison form of a base URL: trimmed, then every trailing "/" removed,
// then every trailing "!" of what is left.
std::string base_url_match_key(std::string_view base_url);

// Comparison form of an API path (none counts as empty): trimmed, every
// trailing "!" removed, then every "/" at both ends.
std::string api_path_match_key(std::optional<std::string_view> path);

}  // namespace tarsk::core
