#pragma once

// What the search tools' programs (rg, grep) may read for a confined call:
// they start in the working folder the run holds (by its descriptor, not
// its name) and run under a Landlock ruleset (base/process/
// read_confinement.hpp) of that folder and the mapped skills' folders, so
// that no link, and no folder swapped for one during the search, leads
// them to a file elsewhere: such a read fails in the program, and the
// search with it. Where the system has no Landlock, a confined search is
// refused with `kSearchNotConfinable`'s text and the reason.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/read_confinement.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kSearchNotConfinable =
    "Search refused: the system cannot hold what the search program reads to the working folder";

struct SearchConfinement {
  int cwd_fd = -1;  // the held working folder
  std::optional<tarsk::base::process::ReadConfinement> reads;
  int ruleset() const { return reads ? reads->ruleset() : -1; }
};

// For a confined call (`context.confinement`), the confinement of a search
// by `program` (its resolved path); none for a call that is not confined;
// "{kSearchNotConfinable} ({reason})" when none can be made.
std::expected<std::optional<SearchConfinement>, std::string> search_confinement(
    const ToolContext& context, const std::filesystem::path& program);

// The path a confined search names for `path` (links followed): relative
// to the held working folder when it lies there ("." for the folder
// itself), so that the program, started in that folder, finds it beneath
// it; `path` unchanged otherwise.
std::filesystem::path search_path_argument(const PathConfinement& confinement,
                                           const std::filesystem::path& path);

}  // namespace cadrel
