#pragma once

// The toolbar's application filter: which applications a selection may
// bring the toolbar up from, and how filter entries are made from files the
// user picks. An application is the file name of its executable with A to Z
// lower-cased ("code", "xclip", "code.exe"); the selection readers give
// `source_app` in that form and resolved entries use it as their id.

#include <string>
#include <string_view>
#include <vector>

#include "core/types/settings/selection_toolbar.hpp"

namespace tarsk::app {

// Whether `entry` matches `app` (already trimmed, not empty): the same id,
// the same id ignoring case when either ends with ".exe" or ".EXE", or the
// name ignoring case. A blank id never matches.
bool app_entry_matches(const core::SelectionToolbarAppEntry& entry, std::string_view app);

// Whether a selection from `source_app` may bring up the toolbar under the
// settings' filter mode and list.
bool app_filter_allows(const core::SelectionToolbarSettings& settings, std::string_view source_app);

struct ResolvedAppEntry {
  std::string id;
  std::string name;
  bool operator==(const ResolvedAppEntry&) const = default;
};

// The entries for picked paths, in the order their ids first appear (a
// later path with an id already seen is dropped). Accepted: an executable
// file (".exe" or any file with an execute bit; id its lower-cased file
// name, name its stem for ".exe", else its file name; uninstallers are
// skipped), and a desktop entry (".desktop": id from the program of
// `Exec=`, name from `Name=`). Every other non-blank path is skipped with a
// debug line. Blocking (file system).
std::vector<ResolvedAppEntry> resolve_app_entries(const std::vector<std::string>& paths);

// What a desktop entry names: the program of the "[Desktop Entry]" group's
// first `Exec=` line (its first word, quotes removed, backslash escapes
// taken as the escaped character) and its first `Name=`, trimmed.
struct DesktopEntry {
  std::string exec;
  std::string name;
};
DesktopEntry parse_desktop_entry(std::string_view text);

// The JSON answer of the resolving command: [{"id", "name", "icon_data_url": null}].
base::json::Json app_entries_json(const std::vector<ResolvedAppEntry>& entries);

}  // namespace tarsk::app
