#pragma once

// Path routines shared by the files page and the attachment file commands,
// and the hand-over of a path to the desktop (open with its default program,
// show it in the file manager).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarsk::app {

// An absolute path unchanged, any other joined to the documents root. No
// containment test: the result is only shown, tested for presence and given
// to the desktop.
std::string absolute_attachment_path(std::string_view path,
                                     const std::filesystem::path& documents_root);

// Whether the path's metadata can be read (links followed).
bool path_is_present(const std::filesystem::path& path);

// "Path is empty", or "File not found: {path}" when its metadata cannot be
// read. Folders pass.
std::expected<void, std::string> check_path_present(std::string_view path);

// Opens the path with the desktop's default program. A regular file with an
// execute bit, or anything named *.desktop, is refused with "Refusing to
// open an executable file: {path}" before a launcher starts: the desktop
// would run it. Otherwise the opener's own error text.
std::expected<void, std::string> open_on_desktop(const std::filesystem::path& path);

// Canonicalizes the path and shows it in the file manager. The error is the
// canonicalization's or the opener's text.
std::expected<void, std::string> reveal_on_desktop(const std::filesystem::path& path);

}  // namespace tarsk::app
