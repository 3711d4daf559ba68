/*
 * Swaps the leading folder of a path for a placeholder and back by comparing text; the overloads
 * that are given their folders never ask whether a path exists. The overloads without folders take
 * the current ones from current_path_folders and hand them on. Going to portable form,
 * make_portable_path tries each folder through replace_path_prefix and takes the first match;
 * going back, expand_path_vars joins the folder's text to what follows the placeholder. A Windows
 * path may return spelled differently: "C:/Users/Ann/x" becomes "{{HOME}}/x" and then
 * "C:\Users\Ann\x".
 */
#include "core/path_vars.hpp"

#include <algorithm>
#include <utility>

#include "core/storage_paths.hpp"

namespace tarsk::core {
namespace {

// One character replaces one, so lengths and offsets stay those of the original text.
std::string normalise_separators(std::string_view text, PathStyle style) {
  std::string out(text);
  if (style == PathStyle::Windows) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The data folder's text: the profile joined with ".tarsk".
std::string data_folder(const std::string& profile, PathStyle style) {
  std::string out = profile;
  // A profile that already ends in a separator gets no second one: "/" gives "/.tarsk", not
  // "//.tarsk".
  if (out.empty() || !is_separator(out.back(), style)) {
    out += style == PathStyle::Windows ? '\\' : '/';
  }
  out += ".tarsk";
  return out;
}

}  // namespace

PathFolders current_path_folders() {
  PathFolders folders;
  if (auto profile = user_profile_dir()) folders.profile = profile->string();
  if (auto root = documents_root()) folders.documents_root = root->string();
  return folders;
}

std::optional<std::string> replace_path_prefix(std::string_view path, std::string_view folder,
                                               std::string_view placeholder, PathStyle style) {
  std::string normal_path = normalise_separators(path, style);
  std::string normal_folder = normalise_separators(folder, style);
  while (!normal_folder.empty() && normal_folder.back() == '/') normal_folder.pop_back();
  // The root folder (or no folder) would take in every absolute path.
  if (normal_folder.empty()) return std::nullopt;

  if (normal_path == normal_folder) return std::string(placeholder);
  // The character after the folder must be a separator, or "/home/ann2/x" would count as inside
  // "/home/ann".
  if (normal_path.size() > normal_folder.size() && normal_path.starts_with(normal_folder) &&
      normal_path[normal_folder.size()] == '/') {
    std::string out(placeholder);
    // Copies from the separator on: with the 9 characters of "/home/ann", "/home/ann/x" adds "/x".
    // The normalised copy is used, so the portable tail has '/' in Windows style too.
    out.append(normal_path, normal_folder.size());
    return out;
  }
  return std::nullopt;
}

std::string make_portable_path(std::string_view path) {
  if (path.empty()) return std::string();
  return make_portable_path(path, current_path_folders());
}

std::string make_portable_path(std::string_view path, const PathFolders& folders, PathStyle style) {
  if (path.empty() || !folders.profile) return std::string(path);
  // The data folder lies inside the profile, so it has to be tried first; otherwise
  // "/home/ann/.tarsk/backups" would become "{{HOME}}/.tarsk/backups".
  if (auto portable = replace_path_prefix(path, data_folder(*folders.profile, style),
                                          kTarskHomePlaceholder, style)) {
    return *std::move(portable);
  }
  if (folders.documents_root) {
    if (auto portable =
            replace_path_prefix(path, *folders.documents_root, kDocumentsPlaceholder, style)) {
      return *std::move(portable);
    }
  }
  if (auto portable = replace_path_prefix(path, *folders.profile, kHomePlaceholder, style)) {
    return *std::move(portable);
  }
  return std::string(path);
}

std::string expand_path_vars(std::string_view path) {
  // All three placeholders begin with "{{", so other texts skip the folder lookup.
  if (path.empty() || !path.starts_with("{{")) return std::string(path);
  return expand_path_vars(path, current_path_folders());
}

std::string expand_path_vars(std::string_view path, const PathFolders& folders, PathStyle style) {
  if (path.empty() || !folders.profile) return std::string(path);

  std::string base;
  std::string_view rest;
  if (path.starts_with(kTarskHomePlaceholder)) {
    base = data_folder(*folders.profile, style);
    rest = path.substr(kTarskHomePlaceholder.size());
  } else if (path.starts_with(kDocumentsPlaceholder)) {
    if (!folders.documents_root) return std::string(path);
    base = *folders.documents_root;
    rest = path.substr(kDocumentsPlaceholder.size());
  } else if (path.starts_with(kHomePlaceholder)) {
    base = *folders.profile;
    rest = path.substr(kHomePlaceholder.size());
  } else {
    return std::string(path);
  }

  std::string tail(rest);
  // Only the tail is converted; the folder keeps the spelling it was given.
  if (style == PathStyle::Windows) std::replace(tail.begin(), tail.end(), '/', '\\');
  return base + tail;
}

}  // namespace tarsk::core
