/*
 * Takes an image from a JSON argument to a stored file row and writes that row back as JSON.
 * upload_drawing_reference runs the checks that need only the input first, so a refused upload
 * creates no folder and takes no database connection. Folders, root path and connection follow,
 * and the store call comes last with all of them ready.
 */
#include "app/commands/drawing/drawing_upload.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_runner.hpp"
#include "base/base64.hpp"
#include "base/json/record_table.hpp"
#include "core/storage_paths.hpp"
#include "core/types/attachment_checks.hpp"

namespace tarsk::app {
namespace {

// Member order matters here, since an argument sent as an array is matched by position.
constexpr auto kUploadInputTable = base::json::record_table<DrawingUploadInput>(
    "DrawingUploadInput",
    {
        base::json::member<&DrawingUploadInput::data, base::json::read_string>({"data", true}),
        base::json::member<&DrawingUploadInput::file_name, base::json::read_string>(
            {"file_name", true}),
        base::json::member<&DrawingUploadInput::mime_type, base::json::read_string>(
            {"mime_type", true}),
    });

}  // namespace

base::json::ReadResult<DrawingUploadInput> read_drawing_upload_input(
    const base::json::Json& value) {
  return kUploadInputTable.read(value);
}

std::expected<core::StoredFile, std::string> upload_drawing_reference(
    const AppState& state, const DrawingUploadInput& input,
    const core::DrawingReferenceSteps& steps) {
  // Checked before decoding, so an upload with both bad metadata and bad base64 reports the
  // metadata.
  if (core::find_data_image_uri(input.file_name) || core::find_data_image_uri(input.mime_type)) {
    return std::unexpected("Drawing file metadata contains inline image data");
  }
  auto decoded = base::base64_decode(input.data);
  if (!decoded) return std::unexpected("Invalid base64: " + decoded.error().message());
  // A view, not a copy: decoded must stay alive until the store call returns. Base64 "TWFu" gives
  // a view of 3 bytes here.
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (auto problem = validate_reference_image(bytes, input.mime_type)) {
    return std::unexpected(std::move(*problem));
  }
  if (auto ensured = core::ensure_documents_dirs(); !ensured) {
    return std::unexpected("Failed to ensure documents dirs: " + ensured.error().display());
  }
  auto root = core::documents_root();
  if (!root) return std::unexpected(root.error().display());
  // The connection first: the lock holder must never wait for the pool.
  auto lease = state.db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  // The first star opens the result, the second the lease. The lease is a local, so the connection
  // stays held for the whole store call.
  return core::store_drawing_reference(**lease, *root, bytes, input.file_name, input.mime_type,
                                       steps);
}

nlohmann::ordered_json drawing_upload_result_json(const core::StoredFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = file.id;
  out["original_name"] = file.original_name;
  out["mime_type"] = file.mime_type;
  out["size_bytes"] = file.size_bytes;
  out["storage_path"] = file.storage_path;
  return out;
}

}  // namespace tarsk::app
