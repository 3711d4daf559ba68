#pragma once

// Where a path really leads, for the checks that confine a path to a folder.
//
// The canonical form alone is not enough for such a check: a path that does
// not exist has none, and the usual stand-in (the canonical form of its
// nearest existing ancestor) misses a dangling link: "dang.txt -> /outside/x"
// with x missing looks like a new file in the folder, yet creating it
// creates /outside/x.

#include <expected>
#include <filesystem>
#include <system_error>

namespace tarsk::base {

// The path the system reaches through `path` (made absolute against the
// working directory when relative): every link is followed wherever it
// stands, the last component included, and "." and ".." are taken in turn as
// the system takes them (".." after a link leaves the link's target). From
// the first component that does not exist on, the rest is joined as written,
// "." and ".." taken lexically. So for an existing path this is its
// canonical form, and for a missing one the file that creating it would
// create. Fails with ELOOP after 40 links, or with the error of a component
// that cannot be examined (other than ENOENT and ENOTDIR).
std::expected<std::filesystem::path, std::error_code> follow_path_links(
    const std::filesystem::path& path);

// Whether `path` is `base` or lies beneath it, compared component by
// component (both taken as given: resolve them first).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tarsk::base
