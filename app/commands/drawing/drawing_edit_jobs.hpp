#pragma once

// Edit and masked-edit jobs: a new job made from an image an earlier job
// produced (the source), with optional reference images and, for a masked
// edit, a PNG mask with an alpha channel of the source's size. Both start
// like a generate job (drawing_jobs.hpp) and run on the same runner; the
// source image travels first in the request's one image list, the mask in a
// field of its own that is never counted as an image.
//
//   auto job = start_edit_job(*state, *runner, ctx.app().events, std::move(input));
//   if (!job) return std::unexpected(CommandError(job.error()));
//   return core::drawing_generation_to_json(*job);     // action "edit"
//
// The source is looked up among generated images only (never among uploads);
// the new row's parent is the job that produced it, so edits of edits form a
// chain. Every failure is one text, answered as it stands.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/drawing/drawing_adapter_resolution.hpp"
#include "app/commands/drawing/drawing_inputs.hpp"
#include "core/types/drawing_generation.hpp"
#include "core/types/stored_file.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::platform {
class EventSink;
}

namespace tarsk::app {

class DrawingJobRunner;
struct DrawingJobContext;

// The request of an edit job: build_drawing_request with the operation edit.
providers::ImageRequest build_edit_request(const DrawingEditInput& input,
                                           std::vector<providers::ReferenceImage> images,
                                           std::optional<providers::ReferenceImage> mask);

// The same rule with the operation mask_edit.
providers::ImageRequest build_mask_edit_request(const DrawingMaskEditInput& input,
                                                std::vector<providers::ReferenceImage> images,
                                                std::optional<providers::ReferenceImage> mask);

// The mask against its source, first failure wins:
//   "Mask must be smaller than 50MB" (more than 52,428,800 bytes read);
//   "Mask must be a PNG image with an alpha channel" (the record's type is
//   not exactly "image/png");
//   "Invalid image: {why}" (the source, decoded by its content);
//   "Invalid mask: {why}" (the mask, decoded by its content);
//   "Mask dimensions must match the source image";
//   "Mask must contain an alpha channel" (grey or RGB).
std::optional<std::string> validate_drawing_mask(std::string_view source_bytes,
                                                 std::string_view mask_bytes,
                                                 const core::StoredFile& mask_file);

// The start of `edit_drawing_image`: the generate start's steps for the
// operation edit, the image check counting the source, the source image
// looked up ("Not found: DrawingImage {id}") before the lock, then the row
// (action "edit", the source's job as parent, the one source id) written
// after every reference, the source image, its file and its job were found
// again under the lock.
std::expected<core::DrawingGeneration, std::string> start_edit_job(const AppState& state,
                                                                   DrawingJobRunner& runner,
                                                                   platform::EventSink* events,
                                                                   DrawingEditInput input);

// The start of `edit_drawing_image_with_mask`: as an edit for the operation
// mask_edit, and before the lock the source's and the mask's stored-file
// records read, both files read and validate_drawing_mask run; the row keeps
// the mask's id (action "mask_edit").
std::expected<core::DrawingGeneration, std::string> start_mask_edit_job(const AppState& state,
                                                                        DrawingJobRunner& runner,
                                                                        platform::EventSink* events,
                                                                        DrawingMaskEditInput input);

// What the task of an edit or masked edit receives: the source image's and
// the mask's records as read at start (a mask makes it a masked edit).
struct DrawingEditJob {
  DrawingMaskEditInput input;
  core::DrawingGeneration generation;
  ResolvedImageTarget target;
  core::DrawingImage source;
  std::optional<core::StoredFile> mask_file;
};

// The task: the source image loaded, then the references, then the mask
// (read again with the image check only), the request built and run, and the
// job finished. A failed load ends the job before the next load.
void drawing_edit_task(const DrawingJobContext& ctx, DrawingEditJob job);

}  // namespace tarsk::app
