#pragma once

// The workspace roots of Codex's desktop state file
// (".codex-global-state.json" in the Codex home), respelled the way the
// scanned sessions spell the same folders. The update only respells, merges
// and reorders the roots the file holds; it never adds a session's folder.
// Folders are compared as Windows paths (the desktop application's), by
// text rules only.
//
// Members read and written (every other member stays as it is, in place):
//   "electron-saved-workspace-roots", "project-order": a text list (or one
//     text), written as an array;
//   "active-workspace-roots": the same, written back in its own shape (an
//     array, or one text);
//   "electron-workspace-root-labels", "open-in-target-preferences"."perPath":
//     objects keyed by root, their keys respelled (two keys that merge keep
//     the first one's place and the last one's value).
// The state file and its ".bak" copy are written with the same text, each
// through a temporary file and a rename.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/error.hpp"

namespace tarsk::core::codex {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kGlobalStateName = ".codex-global-state.json";
inline constexpr std::string_view kGlobalStateBackupName = ".codex-global-state.json.bak";

// Trimmed; "\\?\UNC\srv\x" -> "\\srv\x" and "\\?\C:/x" -> "C:\x" (slashes
// turned into backslashes); otherwise without trailing "/" and "\".
std::string normalize_windows_path(std::string_view text);
// The comparison key: normalized, backslashes only, no trailing backslash
// beyond "C:\", Unicode lower case. An empty key names nothing.
std::string codex_path_key(std::string_view text);
// The first session root with the same key, as written; else the path
// normalized.
std::string canonical_workspace_root(std::string_view path, const std::vector<std::string>& roots);
// The first text of each key, in order; texts with an empty key dropped.
std::vector<std::string> dedupe_by_path_key(const std::vector<std::string>& texts);
// The folders of `session_cwds` (id -> normalized folder) in id order,
// deduplicated.
std::vector<std::string> distinct_session_cwds(
    const std::map<std::string, std::string>& session_cwds);
// No value: empty; a non-blank text: that text; an array: its non-blank
// texts; anything else: empty.
std::vector<std::string> json_string_list(const Json* value);

// Rewrites the roots of the parsed state document in place; the number of
// positions at which the saved list changed. A null document is taken as an
// empty object; any other value that is not an object is left alone (0).
std::uint64_t update_codex_workspace_roots(Json& document, const std::vector<std::string>& roots);

// The state file's text; none when it does not exist; Io otherwise (also
// for text that is not UTF-8).
Result<std::optional<std::string>> read_codex_global_state(const std::filesystem::path& home);

// How many roots an update would change (at least 1 when it would change
// anything); 0 without a state file. Writes nothing. Gateway
// "Failed to process Codex JSON metadata: {message}" for JSON that does not
// read.
Result<std::uint64_t> workspace_roots_needing_update(
    const std::filesystem::path& home, const std::map<std::string, std::string>& session_cwds);

// A copy of one file as it was: its bytes, or none when it did not exist
// (`existed` and no bytes: it could not be read, and is left alone).
struct FileCopy {
  bool existed = false;
  std::optional<std::string> bytes;
};
// The state file and its ".bak" before a repair changes them. Io when the
// state file exists but cannot be read as text (as read_codex_global_state).
struct GlobalStateCopy {
  FileCopy state;
  FileCopy backup;
};
Result<GlobalStateCopy> copy_codex_global_state(const std::filesystem::path& home);

// Applies the update to the state file: nothing (0) without the file, when
// its top level is neither an object nor null, or when nothing changes and
// the ".bak" exists; otherwise the document
// written indented by two spaces with a final "\n" over the file, then over
// the ".bak". Io for read and write failures, Gateway as above. `wrote` is
// set once the first write has begun, so that a failure part way can be
// undone.
Result<std::uint64_t> update_codex_global_state_file(
    const std::filesystem::path& home, const std::map<std::string, std::string>& session_cwds,
    bool& wrote);

// Puts the state file and its ".bak" back as the copy holds them (a file
// that did not exist is removed again). Failures are ignored.
void restore_codex_global_state(const std::filesystem::path& home, const GlobalStateCopy& copy);

}  // namespace tarsk::core::codex
