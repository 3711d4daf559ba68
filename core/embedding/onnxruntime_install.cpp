/*
 * Makes sure the ONNX Runtime shared library is on disk and returns its path. An explicit override
 * wins, then a library already installed, then an archive left from an earlier attempt, and last a
 * download from the release address or the mirror. An archive is unpacked only after its SHA-256
 * matches the target's, and it is deleted once the library is out. Installs within one process run
 * one at a time under a mutex. Failures inside are CoreError values, which the install call turns
 * into display text.
 */
#include "core/embedding/onnxruntime_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/unicode.hpp"
#include "core/archive_library.hpp"
#include "core/embedding/artifact.hpp"
#include "core/embedding/download.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Only the base address; the install step appends the release path, which starts with a slash.
constexpr std::string_view kDefaultReleaseUrl = "https://github.com";

#if defined(_WIN32)
// These names are compared exactly with the os and arch fields of the target list, so they must be
// spelled as they are there.
constexpr std::string_view kBuildOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kBuildOs = "macos";
#else
// Any platform that is neither Windows nor Apple is treated as Linux.
constexpr std::string_view kBuildOs = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kBuildArch = "aarch64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

CoreError archive_io(std::string reason) {
  return CoreError::coded("ONNXRUNTIME_ARCHIVE_IO", Json{{"reason", std::move(reason)}});
}

// libarchive can return null when it has no message, and a std::string must not be built from
// null.
std::string archive_error_text(archive* a) {
  const char* text = libarchive::error_string(a);
  return text != nullptr ? std::string(text) : std::string("archive read error");
}

// Trailing slashes are dropped because the paths appended later begin with one: "base//" becomes
// "base". A variable that is set but empty does not use the fallback; it gives an empty address,
// which the download loop skips.
std::string env_url(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string url = value != nullptr ? std::string(value) : std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Copies the current entry's data into a new file `dir/name` (replacing a
// regular file of that name; a link of that name is refused).
Result<void> write_entry(archive* a, const fs::path& file) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the write
  // cannot land elsewhere. Mode 0755, reduced by the umask, applies only when the file is created.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return std::unexpected(CoreError(std::error_code(errno, std::system_category())));
  std::array<char, 8192> buffer;
  for (;;) {
    const la_ssize_t n = libarchive::read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(CoreError::io(archive_error_text(a)));
    }
    std::size_t done = 0;
    // write may take less than it was given. If 5000 of 8192 bytes go out, the next round sends
    // the remaining 3192 from offset 5000.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(CoreError(std::error_code(err, std::system_category())));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // Some write errors show up only on close, so its result counts as part of the write.
  if (::close(fd) != 0)
    return std::unexpected(CoreError(std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace

// Both names must match exactly, and the first matching target wins. The error carries both names
// so the user can see what was asked for.
Result<OnnxRuntimeTarget> onnxruntime_target_for(std::string_view os, std::string_view arch) {
  for (const auto& target : onnxruntime_targets()) {
    if (target.os == os && target.arch == arch) return target;
  }
  return std::unexpected(
      CoreError::coded("ONNXRUNTIME_UNSUPPORTED_TARGET",
                       Json{{"os", std::string(os)}, {"arch", std::string(arch)}}));
}

Result<OnnxRuntimeTarget> onnxruntime_target() {
  return onnxruntime_target_for(kBuildOs, kBuildArch);
}

// The version is part of the path, so a different version installs beside the old one instead of
// being mistaken for it.
fs::path onnxruntime_dir(const fs::path& home) {
  return home / "runtime" / "onnxruntime" / std::string(kOnnxRuntimeVersion);
}

Result<void> ensure_onnxruntime_library(const fs::path& archive_path,
                                        const OnnxRuntimeTarget& target) {
  auto digest = sha256_file_hex(archive_path);
  if (!digest) return std::unexpected(digest.error());
  // A target without a digest never passes: its archive is removed and reported like a mismatch.
  if (!target.sha256.empty() && *digest == target.sha256) return {};
  std::error_code ec;
  // Removed so that the next install downloads again. A failed removal is ignored, as the mismatch
  // is the error worth reporting.
  fs::remove(archive_path, ec);
  return std::unexpected(CoreError::coded("ONNXRUNTIME_ARCHIVE_HASH_MISMATCH",
                                          Json{{"expected", std::string(target.sha256)},
                                               {"actual", *digest},
                                               {"archive", std::string(target.archive)}}));
}

// Decides from the path text alone. "pkg/lib/libonnxruntime.so" is accepted, while
// "pkg/include/onnxruntime_c_api.h" is refused for its folder, although its name has the right
// prefix.
bool is_runtime_library_entry(std::string_view entry_path) {
  std::string path(entry_path);
  // Backslashes count as separators too, so a path written Windows-style is split and checked in
  // the same way.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> components;
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    // When no slash is left, substr(0, npos) takes the whole rest as the last component. A path
    // ending in a slash gives an empty name, which fails the prefix test at the end.
    components.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (auto component : components) {
    if (component == "..") return false;
  }
  const std::string_view name = components.back();
  if (ends_with(name, ".pdb") || ends_with(name, ".lib") || ends_with(name, ".dSYM")) return false;
  // Debug-symbol bundles, headers and build metadata, also when their
  // folder is the archive's first level ("include/onnxruntime_c_api.h").
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string_view folder = components[i];
    if (folder.ends_with(".dSYM") || folder == "cmake" || folder == "pkgconfig" ||
        folder == "include")
      return false;
  }
  return name.starts_with("onnxruntime") || name.starts_with("libonnxruntime");
}

// Unpacks flat: the folders of the archive are dropped and each accepted file lands directly in
// dir. If two accepted entries share a base name, the later one replaces the earlier.
Result<void> extract_onnxruntime_library(const fs::path& archive_path, const fs::path& dir,
                                         const OnnxRuntimeTarget& target) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreError(ec));
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CoreError(std::error_code(errno, std::system_category())));
  // Declared before the archive handle and therefore destroyed after it, so libarchive is done
  // with the descriptor when it is closed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<archive, libarchive::ReadFree> a(libarchive::read_new());
  if (!a) return std::unexpected(archive_io(libarchive::no_handle_reason()));
  if (target.kind == ArchiveKind::Zip) {
    libarchive::read_support_format_zip(a.get());
  } else {
    libarchive::read_support_filter_gzip(a.get());
    libarchive::read_support_format_tar(a.get());
  }
  if (libarchive::read_open_fd(a.get(), fd, 32 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_io(archive_error_text(a.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = libarchive::read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated and the entry is still used; only results worse than ARCHIVE_WARN
    // stop the extraction.
    if (r < ARCHIVE_WARN) return std::unexpected(archive_io(archive_error_text(a.get())));
    // Links and folders are skipped, so the library must be in the archive as a regular file under
    // its expected name.
    if (libarchive::entry_filetype(entry) != AE_IFREG ||
        libarchive::entry_hardlink(entry) != nullptr)
      continue;
    const char* raw = libarchive::entry_name(entry);
    if (raw == nullptr || !base::unicode::validate_utf8(raw)) {
      return std::unexpected(archive_io("entry path is not valid UTF-8"));
    }
    const std::string_view path = raw;
    if (!is_runtime_library_entry(path)) continue;
    std::string normalized(path);
    for (char& c : normalized) {
      if (c == '\\') c = '/';
    }
    // "pkg/lib/libonnxruntime.so" becomes "libonnxruntime.so", so no folder from the archive
    // reaches the output path.
    const auto slash = normalized.rfind('/');
    const std::string name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") continue;
    if (auto written = write_entry(a.get(), dir / name); !written) return written;
  }
  // An archive can be read to its end without holding the expected file, so success is judged by
  // what is now on disk.
  if (!fs::exists(dir / std::string(target.library), ec)) {
    return std::unexpected(
        CoreError::coded("ONNXRUNTIME_EXTRACT_MISSING_LIB",
                         Json{{"expected", std::string(target.library)}, {"dir", dir.string()}}));
  }
  return {};
}

OnnxRuntimeInstallOptions default_onnxruntime_install_options(const fs::path& home) {
  OnnxRuntimeInstallOptions options;
  options.home = home;
  if (const char* value = std::getenv("ORT_DYLIB_PATH")) options.dylib_override = value;
  options.release_url = env_url("TARSK_ONNXRUNTIME_RELEASE_URL", kDefaultReleaseUrl);
  options.mirror_url = env_url("TARSK_ONNXRUNTIME_MIRROR_URL", "");
  return options;
}

std::expected<fs::path, std::string> install_onnxruntime_library(
    const OnnxRuntimeInstallOptions& options) {
  // Held through the download and the unpacking. A second thread waits and then finds the finished
  // library instead of writing the same partial file.
  std::lock_guard lock(install_mutex());
  // An override is final: if its file is missing, the call fails rather than falling back to a
  // download.
  if (options.dylib_override) {
    const fs::path path(*options.dylib_override);
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return std::unexpected(
        CoreError::coded("ONNXRUNTIME_DYLIB_MISSING", Json{{"path", *options.dylib_override}})
            .display());
  }
  Result<OnnxRuntimeTarget> found =
      options.target ? Result<OnnxRuntimeTarget>(*options.target) : onnxruntime_target();
  if (!found) return std::unexpected(found.error().display());
  const OnnxRuntimeTarget target = *found;
  const fs::path dir = onnxruntime_dir(options.home);
  const fs::path library = dir / std::string(target.library);
  std::error_code ec;
  // An empty file does not count as installed, and neither does one whose size cannot be read.
  if (fs::exists(library, ec) && fs::file_size(library, ec) > 0 && !ec) return library;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreError(ec).display());

  const fs::path archive_path = dir / std::string(target.archive);
  bool have_archive = false;
  // An archive left by an interrupted install is reused only if its digest matches; otherwise a
  // new download takes its place.
  if (fs::exists(archive_path, ec)) {
    auto digest = sha256_file_hex(archive_path);
    have_archive = digest && !target.sha256.empty() && *digest == target.sha256;
  }
  if (!have_archive) {
    const std::string version(kOnnxRuntimeVersion);
    const std::string archive_name(target.archive);
    fs::path partial = archive_path;
    // Replaces the last extension, so "x.tgz" downloads as "x.partial". It stays in the same
    // folder, which lets the rename below work within one file system.
    partial.replace_extension("partial");
    // Tried in this order, the mirror only after the release address has failed or is empty.
    const std::array<std::string, 2> urls = {
        options.release_url.empty()
            ? std::string()
            : options.release_url + "/microsoft/onnxruntime/releases/download/v" + version + "/" +
                  archive_name,
        options.mirror_url.empty()
            ? std::string()
            : options.mirror_url + "/binaries/onnxruntime/v" + version + "/" + archive_name,
    };
    // Reported as it stands if both addresses are empty; otherwise the reason of the last failed
    // attempt replaces it.
    std::string last_error = "no_url";
    bool downloaded = false;
    for (const auto& url : urls) {
      if (url.empty()) continue;
      auto response = open_download(url);
      if (!response) {
        last_error = response.error().kind == DownloadOpenError::Kind::Status
                         ? "HTTP " + response.error().text
                         : response.error().text;
        continue;
      }
      fs::create_directories(partial.parent_path(), ec);
      PartialFile out;
      auto created = ec ? std::expected<void, std::string>(std::unexpected(CoreError(ec).message()))
                        : out.create(partial);
      if (!created) {
        last_error = created.error();
        fs::remove(partial, ec);
        continue;
      }
      const BodyOutcome body = stream_body(
          response->stream, nullptr, [&](std::string_view chunk) { return out.write(chunk); });
      // Closed even after a failed transfer, before the partial file is removed. If both went
      // wrong, the transfer error is the one kept.
      auto closed = out.close();
      if (body.end != BodyEnd::Complete || !closed) {
        last_error = body.end != BodyEnd::Complete ? body.error : closed.error();
        fs::remove(partial, ec);
        continue;
      }
      // Only a complete, closed download gets the archive's name, so a broken transfer is never
      // found under it.
      fs::rename(partial, archive_path, ec);
      if (ec) return std::unexpected(CoreError(ec).display());
      downloaded = true;
      break;
    }
    if (!downloaded) {
      return std::unexpected(
          CoreError::coded("ONNXRUNTIME_DOWNLOAD_FAILED",
                           Json{{"archive", archive_name}, {"reason", last_error}})
              .display());
    }
    // Runs after the loop, so a wrong digest ends the install and does not lead on to the mirror.
    if (auto checked = ensure_onnxruntime_library(archive_path, target); !checked)
      return std::unexpected(checked.error().display());
  }
  if (auto extracted = extract_onnxruntime_library(archive_path, dir, target); !extracted)
    return std::unexpected(extracted.error().display());
  // The archive has served its purpose. A failed removal is ignored, because the library is
  // already in place.
  fs::remove(archive_path, ec);
  return library;
}

}  // namespace tarsk::core
