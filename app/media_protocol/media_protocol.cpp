/*
 * Answers a media request with a stored image or a plain refusal. The URL yields an id, the id a
 * database row, and the row a path, type and hash that the file must match before any byte goes
 * out. Checks run from cheap to costly: method, URL, row, path text, resolved path, then the
 * file's content. Errors travel up as CoreError, and serve turns their kind into the status, so a
 * new check picks its status through the kind it returns.
 */
#include "app/media_protocol/media_protocol.hpp"

#include <system_error>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/image_signature.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;

constexpr std::string_view kLogTarget = "tarsk_lib::media_protocol";
constexpr std::size_t kMaxIdLength = 128;

void add_common_headers(MediaHeaders& headers) {
  headers.emplace_back("Access-Control-Allow-Origin", "*");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// The letters are spelled out as ranges so that the answer does not depend on the locale, as
// std::isalnum would.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// An exact match: a row whose type is "image/PNG" or carries a parameter is refused.
bool is_servable_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// Gives the first match. The view points into `headers`, which must outlive it.
std::optional<std::string_view> header_value(const MediaHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::unicode::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Bytes from 0x80 up fail whether char is signed (they are negative, below 0x20) or unsigned
// (above 0x7e).
bool is_visible_ascii_or_tab(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Compares whole components, so /docs/images-old/a.png is not inside /docs/images although the
// text begins alike. Both paths must already be canonical, since links and ".." are not resolved
// here.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;
    if (f == file.end() || *f != *d) return false;
  }
  // Something must be left after the folder's own components: the folder is not inside itself.
  return f != file.end();
}

// The stored path with '\' read as a separator, as the stored-path rules
// read it.
fs::path stored_path_under(const fs::path& root, std::string_view storage_path) {
  std::string portable(storage_path);
  for (char& c : portable) {
    if (c == '\\') c = '/';
  }
  return root / fs::path(portable);
}

// "images\a.png" gives "images"; "\images\photo.png" gives an empty text, which fails the bucket
// test. That matters because joining an absolute path to the root with `/` would drop the root.
std::string_view first_component(std::string_view path) {
  const std::size_t end = path.find_first_of("/\\");
  return end == std::string_view::npos ? path : path.substr(0, end);
}

// The bytes of a stored image that passes every check; a NotFound error for a
// missing row, Validation for a refusal, anything else for a failure.
Result<std::pair<core::StoredFile, std::string>> load_servable(
    const core::DbPool& db, const Result<fs::path>& documents_root, const std::string& id) {
  core::StoredFile file;
  {
    // The inner scope lets go of the connection before the slow part, reading and hashing the
    // file.
    auto conn = TRY(db.acquire());
    file = TRY(core::get_stored_file(*conn, id));
  }
  if (!is_servable_mime(file.mime_type)) {
    return std::unexpected(
        CoreError::validation("Stored file " + id + " is not a supported image"));
  }
  if (auto refused = core::reject_parent_components(file.storage_path)) {
    return std::unexpected(CoreError::validation(*refused));
  }
  if (first_component(file.storage_path) != core::kImagesBucket) {
    return std::unexpected(
        CoreError::validation("Stored image path must be a relative path under images/"));
  }
  // The root is unwrapped only now, so a root that could not be found does not hide a missing row
  // or a refused one.
  const fs::path root = TRY(documents_root);
  std::error_code ec;
  // canonical needs the path to exist. A missing folder or file therefore leaves through `ec` as
  // an I/O error, not as a refusal.
  const fs::path images = fs::canonical(root / core::kImagesBucket, ec);
  if (ec) return std::unexpected(CoreError(ec));
  const fs::path canonical = fs::canonical(stored_path_under(root, file.storage_path), ec);
  if (ec) return std::unexpected(CoreError(ec));
  // Tested on the resolved path, so a link under images/ that leads elsewhere is refused, and so
  // is a directory with an image's name.
  if (!inside(canonical, images) || !fs::is_regular_file(canonical, ec)) {
    return std::unexpected(
        CoreError::validation("Stored image resolves outside the documents images directory"));
  }
  std::string bytes = TRY(core::read_stored_file_bytes(root, file.storage_path));
  if (core::sha256_hex(bytes) != file.hash) {
    return std::unexpected(CoreError::validation("Stored image hash mismatch for " + id));
  }
  // A matching hash shows the bytes are the recorded ones, not that the recorded type was right:
  // JPEG bytes stored as image/png get this far.
  TRY(core::check_image_bytes_match_mime(file.mime_type, bytes));
  return std::pair(std::move(file), std::move(bytes));
}

MediaResponse serve(const MediaRequest& request, const core::DbPool& db,
                    const Result<fs::path>& documents_root) {
  if (request.method != "GET" && request.method != "HEAD") {
    MediaResponse response;
    response.status = 405;
    add_common_headers(response.headers);
    response.headers.emplace_back("Allow", "GET, HEAD");
    response.body = "method not allowed";
    return response;
  }
  const auto id = media_id_from_url(request.uri);
  if (!id) return media_error_response(400, "invalid media URL");

  auto loaded = load_servable(db, documents_root, *id);
  if (!loaded) {
    switch (loaded.error().kind()) {
      case CoreError::Kind::NotFound:
        return media_error_response(404, "media not found");
      case CoreError::Kind::Validation:
        return media_error_response(403, "media rejected");
      default:
        base::log::error(kLogTarget, "{}",
                         log_line("Failed to serve stored media",
                                  {{"stored_file_id", *id}, {"error", loaded.error().display()}}));
        return media_error_response(500, "media unavailable");
    }
  }
  auto& [file, bytes] = *loaded;
  const std::string etag = "\"" + file.hash + "\"";

  MediaResponse response;
  add_common_headers(response.headers);
  // One exact comparison with the quoted hash. A weak tag, a list of tags or "*" does not match
  // and gets the full 200 answer.
  if (auto match = header_value(request.headers, "If-None-Match");
      match && is_visible_ascii_or_tab(*match) && *match == etag) {
    response.status = 304;
    response.headers.emplace_back("ETag", etag);
    return response;
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", file.mime_type);
  // The size is read before the bytes are moved into the body, and HEAD needs it too, though its
  // body stays empty.
  response.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
  response.headers.emplace_back("ETag", etag);
  response.headers.emplace_back("Cache-Control", "private, max-age=31536000, immutable");
  if (request.method == "GET") response.body = std::move(bytes);
  return response;
}

}  // namespace

std::optional<std::string> media_id_from_url(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = uri.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string_view id;
  if (base::unicode::equals_ignoring_ascii_case(authority, "stored")) {
    id = path;
  } else if (base::unicode::equals_ignoring_ascii_case(authority, "tarsk-media.localhost") ||
             base::unicode::equals_ignoring_ascii_case(authority, "localhost")) {
    if (!path.starts_with("stored/")) return std::nullopt;
    id = path.substr(7);
  } else {
    return std::nullopt;
  }
  if (id.empty() || id.size() > kMaxIdLength) return std::nullopt;
  // Nothing is percent-decoded: '%', '.' and '/' fail here, so "a%2e" and "../x" never become ids.
  for (char c : id) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return std::string(id);
}

MediaResponse media_error_response(int status, std::string_view message) {
  MediaResponse response;
  response.status = status;
  add_common_headers(response.headers);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::string(message);
  return response;
}

MediaResponse serve_media(const MediaRequest& request, const core::DbPool& db,
                          const fs::path& documents_root) {
  return serve(request, db, Result<fs::path>(documents_root));
}

MediaResponse serve_media(const MediaRequest& request, const core::DbPool& db) {
  // A failed root lookup is passed along as a Result and reported by load_servable when it needs
  // the root.
  return serve(request, db, core::documents_root());
}

MediaResponse serve_media_for_app(const MediaRequest& request, const ManagedState& states) {
  // The shared pointer keeps the state, and so its database pool, alive until the answer is built.
  const std::shared_ptr<AppState> state = states.get<AppState>();
  if (!state) return media_error_response(500, "media unavailable");
  return serve_media(request, state->db);
}

}  // namespace tarsk::app
