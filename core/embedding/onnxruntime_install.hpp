#pragma once

// The ONNX Runtime 1.22.0 shared library on disk: the platform table, the
// archive check and extraction, and the installation that picks the library
// from `ORT_DYLIB_PATH`, reuses an earlier one, or downloads the release
// archive (release downloads first, then a package mirror), verifies and
// extracts it into {home}/runtime/onnxruntime/1.22.0.
//
// Download hosts: `TARSK_ONNXRUNTIME_RELEASE_URL` (default: the code host's
// release downloads) and `TARSK_ONNXRUNTIME_MIRROR_URL` (no default: the
// mirror is tried only when it is set). Paths below them:
//   /microsoft/onnxruntime/releases/download/v1.22.0/{archive}
//   /binaries/onnxruntime/v1.22.0/{archive}
//
// One process-wide lock serialises installations across the download: two
// callers at once give one download, and the second finds the library.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedding/manifest.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The row of this build's platform, or "ONNXRUNTIME_UNSUPPORTED_TARGET"
// {os, arch}.
Result<OnnxRuntimeTarget> onnxruntime_target();
// The same for a given platform, in the table's words ("linux", "x86_64").
Result<OnnxRuntimeTarget> onnxruntime_target_for(std::string_view os, std::string_view arch);

std::filesystem::path onnxruntime_dir(const std::filesystem::path& home);

// Success when the archive's SHA-256 equals the row's; otherwise the archive
// is deleted and "ONNXRUNTIME_ARCHIVE_HASH_MISMATCH" {expected, actual,
// archive} returned (an empty recorded digest never matches). An unreadable
// archive is its Io error.
Result<void> ensure_onnxruntime_library(const std::filesystem::path& archive,
                                        const OnnxRuntimeTarget& target);

// Whether an archive entry is one of the runtime's library files: no ".."
// component; not a ".pdb", ".lib" or ".dSYM"; not inside a folder named
// "include", "cmake", "pkgconfig" or "*.dSYM" (at any level, the first
// included); a name beginning "onnxruntime" or
// "libonnxruntime". Backslashes count as slashes.
bool is_runtime_library_entry(std::string_view entry_path);

// Writes the library files of the archive (regular files only: links,
// folders and hard links are skipped) into `dir` under their own names.
// Errors: Io (folder, archive, writing), "ONNXRUNTIME_ARCHIVE_IO" {reason}
// (the archive reader) and "ONNXRUNTIME_EXTRACT_MISSING_LIB" {expected, dir}.
Result<void> extract_onnxruntime_library(const std::filesystem::path& archive,
                                         const std::filesystem::path& dir,
                                         const OnnxRuntimeTarget& target);

struct OnnxRuntimeInstallOptions {
  std::filesystem::path home;
  // `ORT_DYLIB_PATH` in the program.
  std::optional<std::string> dylib_override;
  // The platform row; this build's when none.
  std::optional<OnnxRuntimeTarget> target;
  // Base addresses without a trailing slash; an empty one is skipped.
  std::string release_url;
  std::string mirror_url;
};

OnnxRuntimeInstallOptions default_onnxruntime_install_options(const std::filesystem::path& home);

// The library path, or the error's display text.
std::expected<std::filesystem::path, std::string> install_onnxruntime_library(
    const OnnxRuntimeInstallOptions& options);

}  // namespace tarsk::core
