/*
 * Builds the read limits for one search from the folders that the run's context holds, and
 * rewrites search paths to fit a program started in the held folder.
 */
#include "cadrel-kit/tools/search_confinement.hpp"

#include <fcntl.h>

#include <vector>

#include "base/unique_fd.hpp"
#include "cadrel-kit/tools/file_io.hpp"

namespace cadrel {

namespace {

namespace fs = std::filesystem;
namespace process = tarsk::base::process;

}  // namespace

std::expected<std::optional<SearchConfinement>, std::string> search_confinement(
    const ToolContext& context, const fs::path& program) {
  if (!context.confinement) return std::optional<SearchConfinement>();
  const PathConfinement& held = *context.confinement;
  if (!held.folder) return std::unexpected(std::string(kSearchNotConfinable) + " (no folder held)");
  // The skills' folders are opened here by the canonical paths the run
  // resolved when it started.
  std::vector<tarsk::base::UniqueFd> readable;
  // The spec carries bare descriptors, so `readable` must keep its own open until make() has run.
  process::ReadConfinementSpec spec{{held.folder->get()}, held.working_directory, program};
  for (const auto& folder : held.readable) {
    readable.emplace_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened is left out of the spec, and the search goes on without it.
    if (readable.back().get() >= 0) spec.folders.push_back(readable.back().get());
  }
  auto reads = process::ReadConfinement::make(spec);
  if (!reads)
    return std::unexpected(std::string(kSearchNotConfinable) + " (" + reads.error() + ")");
  SearchConfinement out;
  // Borrowed, not duplicated: the context's held folder must stay open while the result is in use.
  out.cwd_fd = held.folder->get();
  out.reads.emplace(std::move(*reads));
  return std::optional<SearchConfinement>(std::move(out));
}

fs::path search_path_argument(const PathConfinement& confinement, const fs::path& path) {
  return path_part_beneath(path, confinement.working_directory).value_or(path);
}

}  // namespace cadrel
