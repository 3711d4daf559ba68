#pragma once

// The upload of a reference or mask image for drawing jobs: the bytes come
// as base64 in the argument, are checked and decoded without the stored-file
// lock, and are then stored once per content (core/repo/drawing/
// drawing_reference_store.hpp). The answer's `id` is what a job names in its
// `reference_file_ids` or `mask_file_id`.
//
//   auto input = TRY(ctx.read("input", read_drawing_upload_input));
//   auto file = upload_drawing_reference(*state, input);
//   if (!file) return std::unexpected(CommandError(file.error()));
//   return drawing_upload_result_json(*file);

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "app/state/app_state.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/repo/drawing/drawing_reference_store.hpp"
#include "core/types/stored_file.hpp"

namespace tarsk::app {

// The argument `input`: an object with these three members (others are
// skipped, a repeat refused) or an array of the three in this order.
struct DrawingUploadInput {
  std::string data;       // standard padded base64, no "data:" prefix
  std::string file_name;  // becomes the row's original_name
  std::string mime_type;  // kept exactly as sent
};

base::json::ReadResult<DrawingUploadInput> read_drawing_upload_input(const base::json::Json& value);

// In order, first failure wins: "Drawing file metadata contains inline image
// data" (in the name or the type), "Invalid base64: {why}", the checks of
// validate_reference_image, "Failed to ensure documents dirs: {why}", then
// store_drawing_reference's texts. The row that stands for the upload (maybe
// an older one) is the answer.
std::expected<core::StoredFile, std::string> upload_drawing_reference(
    const AppState& state, const DrawingUploadInput& input,
    const core::DrawingReferenceSteps& steps = {});

// id, original_name, mime_type, size_bytes, storage_path, in this order.
nlohmann::ordered_json drawing_upload_result_json(const core::StoredFile& file);

}  // namespace tarsk::app
