#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::core {

// Placeholders for the leading folder of a stored path.
inline constexpr std::string_view kTarskHomePlaceholder = "{{TARSK_HOME}}";  // profile/.tarsk
inline constexpr std::string_view kDocumentsPlaceholder = "{{DOCUMENTS}}";   // documents root
inline constexpr std::string_view kHomePlaceholder = "{{HOME}}";             // user profile

// How separators are written. On Linux only '/' separates, and '\' is an
// ordinary file-name character; on Windows both separate, and '\' is native.
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The folders the placeholders stand for, as text. Without a profile folder
// no path is rewritten either way; without a documents root {{DOCUMENTS}} is
// left alone.
struct PathFolders {
  std::optional<std::string> profile;
  std::optional<std::string> documents_root;
};

// The folders of this moment: the profile folder of the known-folder lookup
// and the documents root (override or default), each read once.
PathFolders current_path_folders();

// The portable form of `path` for one folder: the placeholder alone when the
// path is the folder, the placeholder plus the rest (beginning with '/') when
// the path lies inside it, none otherwise. Byte-for-byte, case-sensitive. In
// Windows style '\' counts as '/' on both sides. A folder that is the file
// system root (or empty) contains nothing here, so that a profile of "/"
// does not claim every absolute path.
std::optional<std::string> replace_path_prefix(std::string_view path, std::string_view folder,
                                               std::string_view placeholder,
                                               PathStyle style = kNativePathStyle);

// Rewrites a path inside the data folder, the documents root or the profile
// folder (tried in that order) into portable form; any other path, an empty
// one, and every path while the profile is unknown come back unchanged.
std::string make_portable_path(std::string_view path);
std::string make_portable_path(std::string_view path, const PathFolders& folders,
                               PathStyle style = kNativePathStyle);

// Expands a placeholder at the very start of `path` into its folder,
// followed directly by the rest of the path (no separator added). In Windows
// style the rest's '/' become '\'; on Linux the rest is kept as it is. Other
// texts come back unchanged.
std::string expand_path_vars(std::string_view path);
std::string expand_path_vars(std::string_view path, const PathFolders& folders,
                             PathStyle style = kNativePathStyle);

}  // namespace tarsk::core
