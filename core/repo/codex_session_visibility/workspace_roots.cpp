/*
 * Turns the differing spellings of one folder into a single spelling, using codex_path_key as the
 * test of sameness. The path helpers feed update_codex_workspace_roots, which works purely on a
 * parsed document and touches no file. Around it, workspace_roots_needing_update runs the rewrite
 * on a copy and reports a count, while update_codex_global_state_file writes the result. A caller
 * that wants to undo a failed write takes copy_codex_global_state first and hands the copy to
 * restore_codex_global_state. All of them start from the same reader, so a missing state file is
 * an ordinary empty case and not an error.
 */
#include "core/repo/codex_session_visibility/workspace_roots.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/atomic_file.hpp"
#include "base/json/compare.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/read_file.hpp"
#include "base/unicode.hpp"

namespace tarsk::core::codex {
namespace fs = std::filesystem;
namespace {

using base::unicode::trim_white_space;

// Fallback mode handed to permission_bits_or for a path that has no file to take the bits from,
// readable and writable by the owner alone.
constexpr std::uint32_t kNewStateFileMode = 0600;

std::string slashes_to_backslashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Respelling comes before deduplication, so the survivor already has the session's spelling. With
// the root "C:\Work\App", the list "c:/Work/App/", "C:\Work\App" turns into two equal texts and
// then into one. Blank entries have an empty key and drop out in the second step.
std::vector<std::string> fixed_roots(const std::vector<std::string>& list,
                                     const std::vector<std::string>& roots) {
  std::vector<std::string> canonical;
  canonical.reserve(list.size());
  for (const auto& entry : list) canonical.push_back(canonical_workspace_root(entry, roots));
  return dedupe_by_path_key(canonical);
}

Json string_array(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& entry : list) array.push_back(entry);
  return array;
}

// The object with every key respelled; a key that merges with an earlier
// one keeps that one's place and takes its own value.
Json respelled_keys(const Json& object, const std::vector<std::string>& roots) {
  Json out = Json::object();
  for (const auto& [key, value] : object.items()) out[canonical_workspace_root(key, roots)] = value;
  return out;
}

Result<Json> parse_state(std::string_view text) {
  auto document = base::json::parse_lenient(text);
  if (!document) {
    return std::unexpected(
        CoreError::gateway("Failed to process Codex JSON metadata: " + document.error().message));
  }
  return std::move(*document);
}

// The permission bits are read from the target before it is replaced, because the rename puts a
// new file in its place. A state file with mode 0640 therefore keeps 0640.
Result<void> write_state_text(const fs::path& path, std::string_view text) {
  auto written =
      base::write_file_atomically(path, text, base::permission_bits_or(path, kNewStateFileMode));
  if (!written) return std::unexpected(CoreError(written.error()));
  return {};
}

// Gives one of three states that put_back tells apart: absent (neither field set), read (both
// set), and present but unreadable (existed without bytes).
FileCopy copy_of(const fs::path& path) {
  std::error_code ec;
  FileCopy copy;
  // symlink_status does not follow a link, so a link whose target is gone still counts as existing
  // and is not removed later.
  copy.existed = fs::exists(fs::symlink_status(path, ec));
  if (!copy.existed) return copy;
  if (auto bytes = base::read_file(path)) copy.bytes = std::move(*bytes);
  return copy;
}

// Bytes win over the flag: with bytes the file is written back, even if it has vanished since.
// Without bytes, removal happens only when the file was absent before; an unreadable one stays
// untouched.
void put_back(const fs::path& path, const FileCopy& copy) {
  if (copy.bytes) {
    (void)base::write_file_atomically(path, *copy.bytes,
                                      base::permission_bits_or(path, kNewStateFileMode));
  } else if (!copy.existed) {
    std::error_code ec;
    // Only a regular file is removed, so a directory or link now at this path stays. The
    // error_code overloads keep this from throwing during an undo.
    if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
  }
}

}  // namespace

// The two prefixed forms return early and keep a trailing separator; only the plain form loses it.
// So "\\?\C:\" gives "C:\", but "C:\" gives "C:".
std::string normalize_windows_path(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
  // The longer prefix must be tested first, since it begins with the shorter one. In the other
  // order "\\?\UNC\srv\x" would come out as "UNC\srv\x".
  if (trimmed.starts_with(kUncPrefix))
    return "\\\\" + slashes_to_backslashes(trimmed.substr(kUncPrefix.size()));
  if (trimmed.starts_with(kVerbatimPrefix))
    return slashes_to_backslashes(trimmed.substr(kVerbatimPrefix.size()));
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  return std::string(rest);
}

std::string codex_path_key(std::string_view text) {
  const std::string normalized = normalize_windows_path(text);
  // The second trim matters because normalizing can expose new white space: "C:\a /" loses its
  // slash and ends in a blank. The length limit of 3 then keeps the backslash of "C:\", while
  // "C:\work\" becomes "C:\work".
  std::string key = slashes_to_backslashes(trim_white_space(normalized));
  while (key.size() > 3 && key.back() == '\\') key.pop_back();
  return base::unicode::unicode_lower(key);
}

// The first matching root wins, so the order of roots decides between spellings. Each call
// recomputes the key of the roots it passes, which makes respelling a list cost entries times
// roots.
std::string canonical_workspace_root(std::string_view path, const std::vector<std::string>& roots) {
  const std::string key = codex_path_key(path);
  for (const auto& root : roots)
    if (codex_path_key(root) == key) return root;
  return normalize_windows_path(path);
}

std::vector<std::string> dedupe_by_path_key(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& text : texts) {
    std::string key = codex_path_key(text);
    // The emptiness test has to stand left of the insert, which moves the key away. A failed
    // insert means an earlier text had this key.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> distinct_session_cwds(
    const std::map<std::string, std::string>& session_cwds) {
  std::vector<std::string> folders;
  folders.reserve(session_cwds.size());
  // The map iterates by id as text, so the spelling of the lowest id wins and the result does not
  // vary between runs. With "1" as "c:/A" and "2" as "C:\a" only "c:/A" is left; note that "10"
  // sorts before "2".
  for (const auto& [id, folder] : session_cwds) folders.push_back(folder);
  return dedupe_by_path_key(folders);
}

std::vector<std::string> json_string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  // Trimming only decides whether the text counts; it is stored with its blanks, which normalizing
  // removes later.
  auto take = [&out](const Json& entry) {
    if (entry.is_string() && !trim_white_space(entry.get_ref<const std::string&>()).empty())
      out.push_back(entry.get<std::string>());
  };
  if (value->is_string()) {
    take(*value);
  } else if (value->is_array()) {
    for (const auto& entry : *value) take(entry);
  }
  return out;
}

std::uint64_t update_codex_workspace_roots(Json& document, const std::vector<std::string>& roots) {
  // A null document takes the members as an empty object would; any other
  // value that is not an object is left alone.
  if (document.is_null()) document = Json::object();
  if (!document.is_object()) return 0;
  auto member = [&document](const char* key) -> const Json* {
    const auto found = document.find(key);
    return found == document.end() ? nullptr : &*found;
  };
  // These lists are copies, so the writes to the document further down cannot disturb them.
  const auto saved = json_string_list(member("electron-saved-workspace-roots"));
  const auto order = json_string_list(member("project-order"));
  const auto active = json_string_list(member("active-workspace-roots"));

  // Project order leads, then saved, then active, and the first of each key stays. Order B, A with
  // saved A, C and active D gives the saved list B, A, C, D and the project order B, A, C.
  std::vector<std::string> joined = order;
  joined.insert(joined.end(), saved.begin(), saved.end());
  // Taken before the active roots are appended, so that they do not enter a project order that
  // already had entries. An empty order instead takes the whole new saved list, active roots
  // included.
  const std::vector<std::string> order_and_saved = joined;
  joined.insert(joined.end(), active.begin(), active.end());
  const auto new_saved = fixed_roots(joined, roots);
  const auto new_order = order.empty() ? new_saved : fixed_roots(order_and_saved, roots);
  const auto new_active = fixed_roots(active, roots);

  std::uint64_t changes = 0;
  // Counts by position, not by folder: swapping two roots counts 2, and a list shrinking from two
  // entries to one with the first unchanged counts 1. Changes to the other members are not
  // counted.
  for (std::size_t i = 0; i < std::max(saved.size(), new_saved.size()); ++i)
    if (i >= saved.size() || i >= new_saved.size() || saved[i] != new_saved[i]) ++changes;

  document["electron-saved-workspace-roots"] = string_array(new_saved);
  document["project-order"] = string_array(new_order);
  // Looked up again because the two assignments above may have added members and moved the storage
  // that an earlier pointer referred to.
  if (const Json* current = member("active-workspace-roots"); current && current->is_array()) {
    document["active-workspace-roots"] = string_array(new_active);
  } else if (!new_active.empty()) {
    document["active-workspace-roots"] = new_active.front();
  }
  // The member exists here, so the assignment replaces its value without adding a key that could
  // move it.
  if (const Json* labels = member("electron-workspace-root-labels"); labels && labels->is_object())
    document["electron-workspace-root-labels"] = respelled_keys(*labels, roots);
  if (auto preferences = document.find("open-in-target-preferences");
      preferences != document.end() && preferences->is_object()) {
    if (auto per_path = preferences->find("perPath");
        per_path != preferences->end() && per_path->is_object())
      *per_path = respelled_keys(*per_path, roots);
  }
  return changes;
}

Result<std::optional<std::string>> read_codex_global_state(const fs::path& home) {
  auto bytes = base::read_file(home / std::string(kGlobalStateName));
  if (!bytes) {
    // Only a missing file is the empty case; a permission error, for example, must not pass for
    // "nothing to do".
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(CoreError(bytes.error()));
  }
  // Checked before any parsing, so undecodable bytes are reported as Io and not as a JSON error.
  if (!base::unicode::validate_utf8(*bytes))
    return std::unexpected(CoreError::io("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::uint64_t> workspace_roots_needing_update(
    const fs::path& home, const std::map<std::string, std::string>& session_cwds) {
  const auto text = TRY(read_codex_global_state(home));
  if (!text) return 0;
  const Json document = TRY(parse_state(*text));
  Json updated = document;
  const std::uint64_t changes =
      update_codex_workspace_roots(updated, distinct_session_cwds(session_cwds));
  if (base::json::same_members(updated, document)) return 0;
  // The count can be 0 although the document differs, for instance when a saved root stored as one
  // text becomes an array of one. Raising it to 1 keeps the caller from taking that for no work.
  return std::max<std::uint64_t>(changes, 1);
}

Result<GlobalStateCopy> copy_codex_global_state(const fs::path& home) {
  GlobalStateCopy copy;
  const auto state = TRY(read_codex_global_state(home));
  copy.state.existed = state.has_value();
  copy.state.bytes = state;
  // Unlike the state file, an unreadable backup does not fail the copy; it is recorded as existing
  // without bytes.
  copy.backup = copy_of(home / std::string(kGlobalStateBackupName));
  return copy;
}

Result<std::uint64_t> update_codex_global_state_file(
    const fs::path& home, const std::map<std::string, std::string>& session_cwds, bool& wrote) {
  const auto text = TRY(read_codex_global_state(home));
  if (!text) return 0;
  Json document = TRY(parse_state(*text));
  // A state that is neither an object nor null is not ours to rewrite.
  if (!document.is_object() && !document.is_null()) return 0;
  const Json before = document;
  const std::uint64_t changes =
      update_codex_workspace_roots(document, distinct_session_cwds(session_cwds));
  const fs::path backup = home / std::string(kGlobalStateBackupName);
  std::error_code ec;
  if (changes == 0 && base::json::same_members(document, before) && fs::exists(backup, ec))
    return 0;
  const std::string written = base::json::pretty(document) + "\n";
  // Set before the attempt, so a first write that fails also counts as begun. It is never cleared
  // here: the caller must pass it in as false. It can end up true with a return value of 0, when
  // only the backup was missing.
  wrote = true;
  TRY(write_state_text(home / std::string(kGlobalStateName), written));
  TRY(write_state_text(backup, written));
  return changes;
}

void restore_codex_global_state(const fs::path& home, const GlobalStateCopy& copy) {
  put_back(home / std::string(kGlobalStateName), copy.state);
  put_back(home / std::string(kGlobalStateBackupName), copy.backup);
}

}  // namespace tarsk::core::codex
