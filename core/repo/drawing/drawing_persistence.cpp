/*
 * Stores the images a drawing job produced and marks the job succeeded, or reports one text saying
 * what failed and how the clean-up went. The images are decoded before any lock is taken; then,
 * under the stored-file lock and in one transaction, each is written to disk and given its rows,
 * and the job's own row is updated last. A rollback takes back rows but not files, so the paths
 * newly written are collected along the way and, on failure, removed after the transaction unless
 * a row still names them. A failed decode or store also tries to mark the job failed.
 */
#include "core/repo/drawing/drawing_persistence.hpp"

#include <algorithm>
#include <cstdint>

#include "base/image/image.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/file_store.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

using base::image::ImageKind;

// How an accepted image kind is stored: the extension without its dot, and the MIME type. Both
// views point at string literals, so they stay valid after the function that made them returns.
struct StoredKind {
  std::string_view extension;
  std::string_view mime;
};

// The one list of kinds that may be stored. A kind that is detected but not listed gives nothing,
// and `store_images` turns that into an error.
std::optional<StoredKind> stored_kind(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return StoredKind{"png", "image/png"};
    case ImageKind::Jpeg:
      return StoredKind{"jpg", "image/jpeg"};
    case ImageKind::WebP:
      return StoredKind{"webp", "image/webp"};
    default:
      return std::nullopt;
  }
}

// Any format other than exactly "jpeg" or "webp", an empty one included, counts as PNG. The result
// only decides whether a mismatch is logged; it refuses nothing.
std::string_view expected_mime(std::string_view output_format) {
  if (output_format == "jpeg") return "image/jpeg";
  if (output_format == "webp") return "image/webp";
  return "image/png";
}

// Reduces a declared type to the spelling used by `stored_kind`, so that the two can be compared
// directly: " IMAGE/JPG " becomes "image/jpeg". A type with parameters, such as "image/png; q=1",
// matches nothing. The views returned are literals, never parts of `lowered`, which dies on
// return.
std::optional<std::string_view> normalized_declared_mime(std::string_view declared) {
  const std::string lowered =
      base::unicode::ascii_lowercase(base::unicode::trim_white_space(declared));
  if (lowered == "image/png") return "image/png";
  if (lowered == "image/jpeg" || lowered == "image/jpg") return "image/jpeg";
  if (lowered == "image/webp") return "image/webp";
  return std::nullopt;
}

std::string joined_or_none(const std::vector<std::string>& parts) {
  if (parts.empty()) return "none";
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Steps 4 to 8 inside the open transaction: the images stored and the row
// marked succeeded. `written` collects the files this run wrote.
Result<DrawingGeneration> store_images(base::sqlite::Connection& conn,
                                       const DrawingGeneration& generation,
                                       const DrawingOutput& output,
                                       const std::filesystem::path& documents_root,
                                       std::string_view expected,
                                       std::vector<std::string>& written) {
  // An empty output passes the decoding step, whose loop has nothing to check, so it is caught
  // here.
  if (output.images.empty()) {
    return std::unexpected(CoreError::validation("Image API response contained no images"));
  }
  // The row is read again because `generation` is the caller's copy: the job may have been deleted
  // or ended since it was taken.
  auto row = TRY(entity::find_by_id<DrawingGenerationRow>(conn, generation.id));
  if (!row) return std::unexpected(CoreError::not_found("DrawingGeneration " + generation.id));
  if (row->status != kDrawingStatusRunning) {
    return std::unexpected(CoreError::validation("Drawing generation is no longer running"));
  }

  std::vector<DrawingImage> images;
  for (std::size_t i = 0; i < output.images.size(); ++i) {
    const DrawingOutputImage& image = output.images[i];
    const auto kind = base::image::detect_image_kind(image.bytes);
    if (!kind) {
      return std::unexpected(CoreError::validation("Generated image has an unknown format: " +
                                                   std::string(base::image::kUnknownImageFormat)));
    }
    const auto stored = stored_kind(*kind);
    if (!stored) {
      return std::unexpected(CoreError::validation(
          "Generated image format " + std::string(base::image::image_kind_name(*kind)) +
          " is not supported"));
    }
    // The declared type is optional, and the bytes decide. "image/jpg" on JPEG data passes,
    // "image/png" on the same data is refused, and with no declaration the detected kind stands
    // alone.
    if (image.mime_type) {
      const auto declared = normalized_declared_mime(*image.mime_type);
      if (!declared) {
        return std::unexpected(CoreError::validation(
            "Generated image declared unsupported MIME type " + *image.mime_type));
      }
      if (*declared != stored->mime) {
        return std::unexpected(CoreError::validation(
            "Generated image declared MIME type " + *image.mime_type +
            " does not match detected MIME type " + std::string(stored->mime)));
      }
    }
    // Decoded whole before the transaction (`decode_generated_images`);
    // here only its size is read again from its headers.
    auto probed = base::image::probe_image(image.bytes);
    if (!probed) {
      return std::unexpected(
          CoreError::validation("Generated image could not be decoded: " + probed.error()));
    }
    const auto width = static_cast<std::int32_t>(probed->width);
    const auto height = static_cast<std::int32_t>(probed->height);
    // A format other than the one requested is logged and kept. If "webp" was asked for and PNG
    // data came, the file gets the png extension and MIME type.
    if (stored->mime != expected) {
      base::log::warn(
          kDrawingLogTarget, "{}",
          base::log::log_line("Generated image format differed from the requested output format",
                              {{"generation_id", generation.id},
                               {"adapter_id", generation.adapter_id.value_or("unknown")},
                               {"model_id", generation.model_id},
                               {"requested", expected},
                               {"actual", stored->mime}}));
    }
    // Numbered from 1: the second image of job "a", a PNG, is named "drawing-a-2.png".
    const std::string name = "drawing-" + generation.id + "-" + std::to_string(i + 1) + "." +
                             std::string(stored->extension);
    const StoreOutcome outcome =
        TRY(store_file_bytes(documents_root, image.bytes, name, stored->mime));
    // Recorded before the inserts below, which can fail and return early; later, the file would be
    // missed by the clean-up. A file that was already there is not listed, since this run did not
    // make it.
    if (outcome.newly_written) written.push_back(outcome.storage_path);

    StoredFile file;
    // A new id for each image, so no two images made here share a stored file row.
    file.id = new_uuid();
    file.hash = outcome.hash;
    file.original_name = name;
    file.mime_type = std::string(stored->mime);
    file.size_bytes = static_cast<std::int64_t>(image.bytes.size());
    file.storage_path = outcome.storage_path;
    TRY(insert_stored_file(conn, file));

    // Filled once and used for both the insert and the returned record, so the two agree, the
    // creation time included.
    DrawingImageRow image_row{new_uuid(),
                              generation.id,
                              file.id,
                              file.storage_path,
                              file.mime_type,
                              width,
                              height,
                              image.revised_prompt,
                              base::time::now_unix_seconds()};
    entity::Active<DrawingImageRow> active;
    active.set(&DrawingImageRow::id, image_row.id)
        .set(&DrawingImageRow::generation_id, image_row.generation_id)
        .set(&DrawingImageRow::stored_file_id, image_row.stored_file_id)
        .set(&DrawingImageRow::storage_path, image_row.storage_path)
        .set(&DrawingImageRow::mime_type, image_row.mime_type)
        .set(&DrawingImageRow::width, image_row.width)
        .set(&DrawingImageRow::height, image_row.height)
        .set(&DrawingImageRow::revised_prompt, image_row.revised_prompt)
        .set(&DrawingImageRow::created_at, image_row.created_at);
    TRY(entity::insert(conn, active));
    images.push_back(DrawingImage{image_row.id, image_row.generation_id, image_row.stored_file_id,
                                  image_row.storage_path, image_row.mime_type, width, height,
                                  image_row.revised_prompt, image_row.created_at});
  }

  // Taken once, so the row and the returned record carry the same time.
  const std::int64_t completed_at = base::time::now_unix_seconds();
  TRY(conn.run(
      "UPDATE drawing_generations SET status = 'succeeded', error_message = NULL, "
      "response_id = ?1, usage_json = ?2, completed_at = ?3 WHERE id = ?4 AND status = 'running'",
      output.response_id, output.usage_json, completed_at, generation.id));
  // The update repeats the status condition, so no changed row means the job is not running any
  // more. The error makes the caller roll back the image rows inserted above.
  if (conn.changes() == 0) {
    return std::unexpected(CoreError::validation("Drawing generation is no longer running"));
  }

  // Built from the caller's copy, not read back. Each column the update sets is mirrored here by
  // hand, so a column added there needs its line here too.
  DrawingGeneration result = generation;
  result.status = std::string(kDrawingStatusSucceeded);
  result.error_message.reset();
  result.response_id = output.response_id;
  result.usage_json = output.usage_json;
  result.completed_at = completed_at;
  result.images = std::move(images);
  return result;
}

// Every image decoded whole, within the program's budget for images, before
// anything is stored: a header followed by cut or damaged data is refused
// here, not kept. Its pixels are given back at once.
Result<void> decode_generated_images(const DrawingOutput& output) {
  for (const DrawingOutputImage& image : output.images) {
    const auto kind = base::image::detect_image_kind(image.bytes);
    if (!kind || !stored_kind(*kind)) continue;  // refused with its own text when stored
    if (auto decoded = base::image::decode_image(image.bytes); !decoded) {
      return std::unexpected(
          CoreError::validation("Generated image could not be decoded: " + decoded.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<DrawingGeneration, std::string> persist_drawing_images(
    base::sqlite::Connection& conn, const DrawingGeneration& generation,
    const DrawingOutput& output, const std::filesystem::path& documents_root,
    std::string_view output_format) {
  // Decoding comes first so that this slow work holds neither the lock nor a write transaction.
  // Nothing is stored yet, hence the fixed "none" for rollback and clean-up.
  if (auto decoded = decode_generated_images(output); !decoded) {
    std::string message = "Failed to persist drawing generation " + generation.id + ": " +
                          decoded.error().display() +
                          "; rollback error: none; cleanup errors: none";
    (void)mark_drawing_generation_failed(conn, generation.id, message);
    return std::unexpected(std::move(message));
  }
  // Taken before the transaction and held until return, so it also covers the removal of files
  // after a failure. Being declared before `tx`, it is released after `tx` is destroyed.
  const auto lock = acquire_stored_file_lock();
  const std::string_view expected = expected_mime(output_format);
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the job's status between the check and the update.
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(CoreError(tx.error()).display());

  // Kept out here because the list must outlive a failed `store_images`, which returns only an
  // error.
  std::vector<std::string> written;
  auto stored = store_images(conn, generation, output, documents_root, expected, written);
  if (!stored) {
    // The rollback must come first. This connection would still see its own uncommitted rows, so
    // the clean-up would take the new files for owned ones and keep them; and a failed status
    // written before the rollback would be undone by it.
    auto rolled_back = tx->rollback();
    const std::string rollback_error =
        rolled_back ? "none" : CoreError(rolled_back.error()).display();
    const auto warnings = remove_orphaned_drawing_files(conn, documents_root, std::move(written));
    std::string message = "Failed to persist drawing generation " + generation.id + ": " +
                          stored.error().display() + "; rollback error: " + rollback_error +
                          "; cleanup errors: " + joined_or_none(warnings);
    (void)mark_drawing_generation_failed(conn, generation.id, message);
    return std::unexpected(std::move(message));
  }
  if (auto committed = tx->commit(); !committed) {
    const auto warnings = remove_orphaned_drawing_files(conn, documents_root, std::move(written));
    return std::unexpected("Failed to commit drawing generation " + generation.id + ": " +
                           CoreError(committed.error()).display() +
                           "; cleanup errors: " + joined_or_none(warnings));
  }
  return std::move(*stored);
}

// Does what it can and never stops early: each problem becomes a warning and the next path is
// tried. Both callers here hold the stored-file lock, so another holder cannot claim a file
// between the lookup and the removal.
std::vector<std::string> remove_orphaned_drawing_files(base::sqlite::Connection& conn,
                                                       const std::filesystem::path& documents_root,
                                                       std::vector<std::string> paths) {
  // `std::unique` drops only neighbouring repeats, so the sort is needed: b, a, b becomes a, b.
  // Without it a path could be handled twice.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> warnings;
  for (const std::string& path : paths) {
    auto owner = find_stored_file_by_path(conn, path);
    // When the lookup fails, nobody knows whether a row names the file, so it is kept and
    // reported.
    if (!owner) {
      warnings.push_back("failed to inspect " + path + ": " + owner.error().display());
      continue;
    }
    if (*owner) continue;  // still named by a row
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed) {
      warnings.push_back("failed to delete " + path + ": " + removed.error().display());
    }
  }
  return warnings;
}

}  // namespace tarsk::core
