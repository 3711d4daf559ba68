#pragma once

// Turning the images a service gave back into durable history: each image
// checked (its kind by signature, the MIME type the service declared, a full
// decode), stored as a file under the documents root, one `stored_files` and
// one `drawing_images` row per image, and the job marked "succeeded", in one
// transaction under the stored-file lock. On failure the transaction is
// rolled back, the files this run wrote are removed again unless a row names
// them, and the job is marked failed with a text naming every secondary
// failure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "base/sqlite/connection.hpp"
#include "core/types/drawing_generation.hpp"

namespace tarsk::core {

// The log target of the drawing jobs.
inline constexpr std::string_view kDrawingLogTarget = "tarsk_lib::commands::drawing";

// One image as a service gave it back (already decoded from base64 or
// downloaded).
struct DrawingOutputImage {
  std::string bytes;
  std::optional<std::string> mime_type;  // as the service declared it
  std::optional<std::string> revised_prompt;
};

// A service's answer with images.
struct DrawingOutput {
  std::vector<DrawingOutputImage> images;  // in the service's order
  std::optional<std::string> response_id;
  std::optional<std::string> usage_json;
};

// Stores the images of job `generation` (the record as the runner holds it)
// and gives the record with status "succeeded", the output's response id and
// usage, completed_at and its new images. The error is the text the job
// keeps (it is already written to the row where the row allows it).
// Takes the stored-file lock (the caller holds `conn` and not the lock).
std::expected<DrawingGeneration, std::string> persist_drawing_images(
    base::sqlite::Connection& conn, const DrawingGeneration& generation,
    const DrawingOutput& output, const std::filesystem::path& documents_root,
    std::string_view output_format);

// Removes each of `paths` (sorted, each once) that no `stored_files` row
// names. Never fails; each problem is a warning, "failed to inspect {path}:
// {error}" or "failed to delete {path}: {error}", in the order they arose.
// The caller holds the stored-file lock.
std::vector<std::string> remove_orphaned_drawing_files(base::sqlite::Connection& conn,
                                                       const std::filesystem::path& documents_root,
                                                       std::vector<std::string> paths);

}  // namespace tarsk::core
