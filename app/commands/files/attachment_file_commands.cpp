/*
 * Opens, reveals, resolves and checks attachment files, returns legacy image previews as data URLs
 * and stores avatar images. The desktop and lookup commands turn the given path into an absolute
 * one, joining relative paths to the documents root, and accept absolute paths as they are. The
 * preview command is stricter: it takes nothing but relative paths under the images folder,
 * resolves links before it compares locations, and limits the size. Both image commands check the
 * bytes against the image type before they return or store anything.
 */
#include "app/commands/files/attachment_file_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/commands/files/desktop_paths.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/image_signature.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilesPageTarget = "tarsk_lib::commands::files_page";

// An empty path is an error here; `check_attachment_exists` reads the argument itself because it
// answers false instead.
ArgResult<std::string> file_path_arg(CommandContext& ctx) {
  std::string path = TRY(ctx.string("filePath"));
  if (path.empty()) return std::unexpected(CommandError("file_path is empty"));
  return path;
}

// The absolute-path rule; the documents root is resolved only for a
// relative path.
ArgResult<std::string> absolute_path(const std::string& given) {
  if (fs::path(given).is_absolute()) return given;
  return absolute_attachment_path(given, TRY(core::documents_root()));
}

// Turns a desktop helper's outcome into a command result: JSON null on success, the helper's text
// as the error otherwise.
CommandResult done(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(CommandError(outcome.error()));
  return Json();
}

CommandResult open_attachment_file(CommandContext& ctx) {
  const std::string given = TRY(file_path_arg(ctx));
  const std::string path = TRY(absolute_path(given));
  if (auto present = check_path_present(path); !present) return done(present);
  return done(open_on_desktop(fs::path(path)));
}

CommandResult reveal_attachment_file(CommandContext& ctx) {
  const std::string given = TRY(file_path_arg(ctx));
  const fs::path path(TRY(absolute_path(given)));
  // With /a/b/c.png deleted, for example, /a/b is shown; the command fails once that folder is
  // gone as well.
  if (path_is_present(path)) return done(reveal_on_desktop(path));
  // The file is gone: show the folder it was in.
  if (path.has_parent_path() && path_is_present(path.parent_path())) {
    return done(reveal_on_desktop(path.parent_path()));
  }
  return std::unexpected(CommandError("File and parent directory do not exist"));
}

CommandResult resolve_attachment_path(CommandContext& ctx) {
  const std::string given = TRY(file_path_arg(ctx));
  return Json(TRY(absolute_path(given)));
}

CommandResult check_attachment_exists(CommandContext& ctx) {
  const std::string given = TRY(ctx.string("filePath"));
  if (given.empty()) return Json(false);
  auto path = absolute_path(given);
  // A path that cannot be resolved, such as a relative one without a documents root, counts as
  // absent and is not reported as an error.
  return Json(path && path_is_present(*path));
}

// A plain relative path whose first component is exactly "images".
bool is_plain_images_path(const fs::path& path) {
  if (path.has_root_path()) return false;
  bool first = true;
  // "images/a.png" passes. "./images/a.png" fails on its first component, and "images/" fails
  // because the trailing slash yields an empty last component.
  for (const fs::path& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return false;
    if (first && name != core::kImagesBucket) return false;
    first = false;
  }
  // Still true for an empty path, which has no components and is therefore refused.
  return !first;
}

// Compares whole components, so /d/images2/a.png is not under /d/images although the text starts
// the same. The folder is not under itself. Links and ".." are not resolved here, so both paths
// must already be canonical.
bool is_under(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

std::optional<std::string_view> mime_by_extension(const fs::path& file) {
  const std::string ext = base::unicode::ascii_lowercase(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::string_view> mime_by_signature(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // A WebP file has "RIFF" at offset 0, a four-byte length, then "WEBP" at offset 8, so at least
  // 12 bytes are needed.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

std::string system_text(const std::error_code& ec) { return core::CoreError(ec).message(); }

// The file's bytes, at most `cap` + 1 of them.
std::expected<std::string, std::string> read_capped(const fs::path& file, std::uint64_t cap) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(std::error_code(errno, std::generic_category())));
  std::string bytes;
  char buffer[65536];
  // Reading goes on past `cap` so that the caller can tell a file of exactly `cap` bytes from a
  // longer one. With a cap of 100, a 100-byte file comes back whole, while a 300-byte file is read
  // in one go and cut to 101.
  while (bytes.size() <= cap) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has not failed and is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // `errno` is saved before `close`, which may overwrite it.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(system_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > cap + 1) bytes.resize(cap + 1);
  return bytes;
}

CommandResult read_attachment_preview(CommandContext& ctx) {
  static std::once_flag warned;
  // Logged once per process, however often the command is called.
  std::call_once(warned, [] {
    base::log::warn(kFilesPageTarget,
                    "read_attachment_preview is deprecated; migrate callers to "
                    "tarsk-media://stored/<id>");
  });
  const fs::path root = TRY(core::documents_root());
  const std::string given = TRY(file_path_arg(ctx));
  if (auto refused = core::reject_parent_components(given)) {
    return std::unexpected(CommandError(*refused));
  }
  const fs::path relative(given);
  if (!is_plain_images_path(relative)) {
    return std::unexpected(CommandError("Legacy previews require a relative path under images/"));
  }
  std::error_code ec;
  // `canonical` resolves links and fails when the path does not exist. The images folder is
  // resolved too, so that the comparison below also holds when the folder is itself a link.
  const fs::path images = fs::canonical(root / core::kImagesBucket, ec);
  if (ec) {
    return std::unexpected(
        CommandError("Failed to resolve documents images directory: " + system_text(ec)));
  }
  const fs::path file = fs::canonical(root / relative, ec);
  if (ec)
    return std::unexpected(CommandError("Failed to resolve preview image: " + system_text(ec)));
  // The textual checks above cannot see a link inside images/ that leads elsewhere; the resolved
  // path shows it. The images folder itself is refused here as well.
  if (!is_under(file, images) || !fs::is_regular_file(file, ec)) {
    return std::unexpected(
        CommandError("Preview image resolves outside the documents images directory"));
  }
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec)
    return std::unexpected(CommandError("Failed to inspect preview image: " + system_text(ec)));
  // Refuses a large file before any of it is read.
  if (size > kLegacyPreviewMaxBytes) {
    return std::unexpected(CommandError(
        fmt::format("Legacy preview is limited to {} bytes; use tarsk-media://stored/<id>",
                    kLegacyPreviewMaxBytes)));
  }
  auto bytes = read_capped(file, kLegacyPreviewMaxBytes);
  if (!bytes)
    return std::unexpected(CommandError("Failed to read preview image: " + bytes.error()));
  if (bytes->size() > kLegacyPreviewMaxBytes) {  // grew since it was measured
    return std::unexpected(CommandError(
        fmt::format("Legacy preview is limited to {} bytes; use tarsk-media://stored/<id>",
                    kLegacyPreviewMaxBytes)));
  }
  // `file` is the resolved path, so for a link the extension is that of its target. The signature
  // is consulted just when the extension is not a known one; a known extension is still checked
  // against the bytes below.
  std::optional<std::string_view> mime = mime_by_extension(file);
  if (!mime) mime = mime_by_signature(*bytes);
  if (!mime) {
    return std::unexpected(CommandError("Legacy preview supports PNG, JPEG, WebP, and GIF only"));
  }
  if (auto matches = core::check_image_bytes_match_mime(*mime, *bytes); !matches) {
    return std::unexpected(CommandError("Invalid preview image: " + matches.error().display()));
  }
  return Json(fmt::format("data:{};base64,{}", *mime, base::base64_encode(*bytes)));
}

CommandResult save_avatar_file(CommandContext& ctx) {
  const std::string data = TRY(ctx.string("data"));
  std::string mime = TRY(ctx.string("mimeType"));
  // The common misspelling is normalised first, so the type check and the stored record see
  // "image/jpeg".
  if (mime == "image/jpg") mime = "image/jpeg";
  std::string_view ext;
  if (mime == "image/png") {
    ext = "png";
  } else if (mime == "image/jpeg") {
    ext = "jpg";
  } else if (mime == "image/webp") {
    ext = "webp";
  } else if (mime == "image/gif") {
    ext = "gif";
  } else {
    return std::unexpected(
        CommandError("Unsupported avatar MIME type: " + mime + " (PNG, JPEG, WebP, GIF only)"));
  }
  auto bytes = base::base64_decode(data);
  if (!bytes) return std::unexpected(CommandError("Invalid base64: " + bytes.error().message()));
  // A view into `bytes`, which has to stay alive until the file is stored.
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto matches = core::check_image_bytes_match_mime(mime, view); !matches) {
    return std::unexpected(CommandError("Invalid avatar image: " + matches.error().display()));
  }
  const fs::path root = TRY(core::documents_root());
  // Taken after the input has been decoded and checked, so bad input never waits for it, and held
  // until the command returns, which covers the whole store.
  const auto lock = core::acquire_stored_file_lock();
  // The extension follows from the accepted type and the rest is a fresh UUID, so nothing in the
  // name is text from the caller.
  const std::string name = fmt::format("avatar-{}.{}", core::new_uuid(), ext);
  auto stored = core::store_file_bytes(root, view, name, mime);
  if (!stored)
    return std::unexpected(CommandError("Failed to save avatar: " + stored.error().display()));
  return Json(stored->storage_path);
}

}  // namespace

std::vector<CommandSpec> attachment_file_commands() {
  return {
      task_command("open_attachment_file", open_attachment_file),
      task_command("reveal_attachment_file", reveal_attachment_file),
      task_command("resolve_attachment_path", resolve_attachment_path),
      task_command("check_attachment_exists", check_attachment_exists),
      task_command("read_attachment_preview", read_attachment_preview),
      task_command("save_avatar_file", save_avatar_file),
  };
}

}  // namespace tarsk::app
