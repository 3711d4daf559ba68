/*
 * Decides whether the application a selection came from may bring up the toolbar, and turns files
 * picked by the user into entries for that filter. Resolving trims each path, inspects the file,
 * derives an id and a display name from either a desktop entry or the file name, and drops
 * repeated ids before the list is turned into JSON. Filtering compares the source application with
 * the stored entries and then lets the mode decide what a match means. The two halves share no
 * state; they meet in the lower-cased file name used as id.
 */
#include "app/selection_toolbar/app_filter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kAppsTarget = "tarsk_lib::selection_toolbar::installed_apps";

// Just these two spellings count, so "Code.Exe" is not recognised by this test.
bool ends_with_exe(std::string_view text) {
  return text.ends_with(".exe") || text.ends_with(".EXE");
}

bool valid_utf8(std::string_view text) { return base::unicode::validate_utf8(text).has_value(); }

// The part after the last ".", none when there is no "." or the only one
// is the first character.
std::optional<std::string> extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives none, "a.tar.gz" gives
  // "gz", and "name." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

std::string stem_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
  return std::string(file_name.substr(0, dot));
}

// Expects an id already lower-cased. The prefix covers numbered names such as "unins000.exe".
bool is_uninstaller(std::string_view id) {
  return id.empty() || id == "uninstall.exe" || id.starts_with("unins");
}

// The first word of an `Exec=` line: quotes removed, backslash escapes kept
// as the escaped character.
std::string exec_program(std::string_view line) {
  // For example, `"/opt/My App/run" %U` yields /opt/My App/run: the blank inside the quotes is
  // kept and the one after them ends the word. An unclosed quote takes the rest of the line.
  std::string out;
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // Consuming the next character here keeps an escaped quote from toggling the quoted state. A
    // backslash at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < line.size()) {
      out.push_back(line[++i]);
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) break;
    out.push_back(c);
  }
  return out;
}

// A desktop entry file as read: at most its first MiB (a real one is a few
// hundred bytes).
DesktopEntry read_desktop_entry(const std::filesystem::path& path) {
  constexpr std::size_t kMaxDesktopEntryBytes = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxDesktopEntryBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes actually read, as the zero padding would otherwise be parsed as
  // text. A file that cannot be opened leaves an empty text and so an empty program, which the
  // caller rejects.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_desktop_entry(text);
}

}  // namespace

DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_group = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // After a last line without a newline this lies past the end of the text, which ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("[")) {
      // Any other header, such as "[Desktop Action new]", switches the group off, so the commands
      // of extra actions are not mistaken for the program.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Testing for an empty field makes the first non-empty value win. Translated keys such as
    // "Name[de]=" do not match the prefix and are passed over.
    if (line.starts_with("Exec=") && entry.exec.empty()) {
      entry.exec = exec_program(line.substr(5));
    } else if (line.starts_with("Name=") && entry.name.empty()) {
      entry.name = std::string(base::unicode::trim_white_space(line.substr(5)));
    }
  }
  return entry;
}

namespace {

std::optional<ResolvedAppEntry> resolve_one(std::string_view trimmed) {
  std::filesystem::path path{std::string(trimmed)};
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted, and its id comes from
  // the link's own name. Directories and devices are refused.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
  const std::string file_name = path.filename().string();
  auto extension = extension_of(file_name);
  std::string lowered_extension;
  if (extension) {
    // Ids and names end up in JSON, whose strings must be UTF-8, while a Linux file name can hold
    // any bytes.
    if (!valid_utf8(*extension)) return std::nullopt;
    lowered_extension = base::unicode::ascii_lowercase(*extension);
  }
  if (lowered_extension == "desktop") {
    auto desktop = read_desktop_entry(path);
    if (desktop.exec.empty()) return std::nullopt;
    // An Exec program of "/usr/bin/Code" gives the id "code". A program ending in a slash has no
    // file name and is refused.
    const std::string target_name = std::filesystem::path(desktop.exec).filename().string();
    if (target_name.empty() || !valid_utf8(target_name)) return std::nullopt;
    ResolvedAppEntry entry{base::unicode::ascii_lowercase(target_name), {}};
    // The name falls back from Name= to the desktop file's stem and then to the id, so it is not
    // left empty.
    if (!desktop.name.empty() && valid_utf8(desktop.name)) {
      entry.name = desktop.name;
    } else if (auto stem = stem_of(file_name); !stem.empty() && valid_utf8(stem)) {
      entry.name = stem;
    } else {
      entry.name = entry.id;
    }
    return entry;
  }
  const bool exe = lowered_extension == "exe";
  // An .exe passes without an execute bit; any other file needs at least one of the three.
  if (!exe && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  if (!valid_utf8(file_name)) return std::nullopt;
  ResolvedAppEntry entry{base::unicode::ascii_lowercase(file_name), {}};
  // Tested on the lower-cased id, so "Uninstall.exe" is caught too.
  if (is_uninstaller(entry.id)) return std::nullopt;
  // "Code.exe" gets the id "code.exe" and the name "Code", while "run.sh" keeps its full name.
  entry.name = exe ? stem_of(file_name) : file_name;
  if (entry.name.empty()) entry.name = entry.id;
  return entry;
}

}  // namespace

bool app_entry_matches(const core::SelectionToolbarAppEntry& entry, std::string_view app) {
  const std::string_view id = base::unicode::trim_white_space(entry.id);
  if (id.empty()) return false;
  if (id == app) return true;
  // One side ending in .exe is enough, so "Code.EXE" matches "code". exe"-style ids only when the
  // whole names agree apart from case; other ids must match exactly or through the name below.
  if ((ends_with_exe(id) || ends_with_exe(app)) &&
      base::unicode::equals_ignoring_ascii_case(id, app)) {
    return true;
  }
  const std::string_view name = base::unicode::trim_white_space(entry.name);
  return !name.empty() && base::unicode::equals_ignoring_ascii_case(name, app);
}

bool app_filter_allows(const core::SelectionToolbarSettings& settings,
                       std::string_view source_app) {
  const std::string_view app = base::unicode::trim_white_space(source_app);
  const auto mode = settings.app_filter_mode;
  // An unknown application cannot be matched against the list, so an allowlist refuses it while
  // the other modes let it through.
  if (app.empty()) return mode != core::ToolbarAppFilterMode::Allowlist;
  bool matched = false;
  for (const auto& entry : settings.app_filter) {
    if (app_entry_matches(entry, app)) {
      matched = true;
      break;
    }
  }
  switch (mode) {
    case core::ToolbarAppFilterMode::Off:
      return true;
    case core::ToolbarAppFilterMode::Allowlist:
      return matched;
    case core::ToolbarAppFilterMode::Blocklist:
      return !matched;
  }
  // Reached only if the mode holds a value outside the three enumerators.
  return true;
}

std::vector<ResolvedAppEntry> resolve_app_entries(const std::vector<std::string>& paths) {
  std::vector<ResolvedAppEntry> out;
  std::set<std::string> seen;
  for (const auto& raw : paths) {
    const std::string_view trimmed = base::unicode::trim_white_space(raw);
    if (trimmed.empty()) continue;
    auto entry = resolve_one(trimmed);
    if (!entry) {
      base::log::debug(kAppsTarget, "{}",
                       base::log::log_line("skipped unrecognised app path", {{"path", trimmed}}));
      continue;
    }
    // The first path with an id wins: picking "/usr/bin/code" and then "/opt/code" keeps one
    // entry, from the former.
    if (!seen.insert(entry->id).second) continue;
    out.push_back(std::move(*entry));
  }
  return out;
}

base::json::Json app_entries_json(const std::vector<ResolvedAppEntry>& entries) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  base::json::Json out = base::json::Json::array();
  for (const auto& entry : entries) {
    base::json::Json item = base::json::Json::object();
    item["id"] = entry.id;
    item["name"] = entry.name;
    item["icon_data_url"] = nullptr;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tarsk::app
