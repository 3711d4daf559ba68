// PNG through libpng: palettes, grey below 8 bits and tRNS expanded, 16-bit
// samples scaled to 8 bits, interlaced images de-interlaced.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "base/image/decoders.hpp"

namespace tarsk::base::image::detail {

namespace {

// Everything the libpng callbacks and the guarded read touch lives here,
// outside the function that calls setjmp, so that a longjmp back into it
// leaves no object in an unknown state.
struct PngJob {
  std::string_view bytes;
  // Never exceeds bytes.size(), as png_job_read advances it only after its length check; the
  // subtraction there relies on this.
  std::size_t offset = 0;
  std::optional<std::uint64_t> budget;
  std::string error;
  // Kept apart from `error` because run_png_job still returns true in this case, with image.info
  // filled for the message.
  bool over_budget = false;
  DecodedImage image;
  // Points into image.pixels, so the pixels must not be resized once these are set.
  std::vector<png_bytep> rows;
};

void png_job_read(png_structp png, png_bytep out, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // The callback has no return value to report a short read. png_error does not return, so the
  // copy below is never reached with too few bytes.
  if (length > job->bytes.size() - job->offset) png_error(png, "the data ends too early");
  std::memcpy(out, job->bytes.data() + job->offset, length);
  job->offset += length;
}

void png_job_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job->error.empty()) job->error = message != nullptr ? message : "unknown error";
  png_longjmp(png, 1);
}

// Warnings are dropped, so damage that libpng only warns about does not fail the decode.
void png_job_warning(png_structp, png_const_charp) {}

// Only trivially destructible locals: a longjmp lands here.
bool run_png_job(png_structp png, png_infop info, PngJob& job) {
  // Must be armed before the libpng calls below, since png_job_error jumps back here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &job, &png_job_read);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  // Must follow the transforms so that the queries below describe the output: a 100-pixel-wide
  // opaque palette image then reports 3 channels and 300 bytes per row.
  png_read_update_info(png, info);

  ImageInfo& out = job.image.info;
  out.kind = ImageKind::Png;
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.channels = png_get_channels(png, info);
  out.has_alpha = out.channels == 2 || out.channels == 4;
  const png_size_t row_bytes = png_get_rowbytes(png, info);
  out.decode_bytes = area_bytes(row_bytes, out.height, 1);
  if (!job.budget) return true;
  if (out.decode_bytes > *job.budget) {
    job.over_budget = true;
    return true;
  }
  // Callers get tightly packed 8-bit samples, so 100 RGBA pixels must take exactly 400 bytes.
  if (row_bytes != static_cast<png_size_t>(out.width) * out.channels) {
    png_error(png, "unexpected row layout");
  }
  // A bad_alloc from here is caught in read_png and crosses no libpng frame.
  job.image.pixels.resize(out.decode_bytes);
  job.rows.resize(out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    job.rows[y] = job.image.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
  }
  png_read_image(png, job.rows.data());
  return true;
}

}  // namespace

ReadResult read_png(std::string_view bytes, std::optional<std::uint64_t> budget) {
  PngJob job;
  job.bytes = bytes;
  job.budget = budget;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, &png_job_error, &png_job_warning);
  if (png == nullptr) return std::unexpected(std::string("PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("PNG: out of memory"));
  }
  bool ok = false;
  try {
    ok = run_png_job(png, info, job);
  } catch (const std::bad_alloc&) {
    job.error = "out of memory";
  }
  // Reached on success, error, exceeded budget and bad_alloc alike, so the structs are freed
  // before any of the returns below.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::unexpected("PNG: " + job.error);
  if (job.over_budget) return std::unexpected(over_budget(job.image.info, *budget));
  return std::move(job.image);
}

}  // namespace tarsk::base::image::detail
