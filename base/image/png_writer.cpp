/*
 * Encodes 8-bit pixels as a PNG in memory, with libpng doing the filtering and compression.
 * encode_png refuses bad sizes first, then fills a PngWriteJob, creates the libpng structs and
 * hands them to run_png_write_job, which makes the calls that write. libpng appends its output to
 * the job through the write callback; on an error its text is kept in the job and control jumps
 * back. Either way encode_png destroys the structs, then returns the bytes or the text.
 */
#include "base/image/png_writer.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace tarsk::base::image {

namespace {

// What the libpng callbacks and the guarded write touch, kept outside the
// function that calls setjmp (see png_reader.cpp).
struct PngWriteJob {
  // Borrowed from the caller of encode_png and read in place.
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
  PngEncodeOptions options;
  std::vector<std::uint8_t> out;
  std::string error;
};

void png_write_job_data(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  try {
    job->out.insert(job->out.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    // png_error does not return: png_write_job_error keeps this text and jumps to the setjmp in
    // run_png_write_job.
    png_error(png, "out of memory");
  }
}

// Nothing to flush in memory, but a null callback would make libpng use its own, which takes the
// io pointer for a FILE.
void png_write_job_flush(png_structp) {}

void png_write_job_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  // The first message stays, as the one nearest the cause.
  if (job->error.empty()) job->error = message != nullptr ? message : "unknown error";
  // libpng's error callback must not return to libpng.
  png_longjmp(png, 1);
}

void png_write_job_warning(png_structp, png_const_charp) {}

int zlib_level(PngCompression compression) {
  switch (compression) {
    case PngCompression::Fast:
      return Z_BEST_SPEED;
    case PngCompression::Best:
      return Z_BEST_COMPRESSION;
    case PngCompression::Default:
      break;
  }
  return 6;
}

// Only trivially destructible locals: a longjmp lands here.
bool run_png_write_job(png_structp png, png_infop info, PngWriteJob& job) {
  // Zero on the first pass; non-zero when png_write_job_error jumps here, with job.error already
  // set.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &job, &png_write_job_data, &png_write_job_flush);
  // The default limits (a million pixels a side) are meant for reading
  // files from outside; what we write is bounded by the caller.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_level(png, zlib_level(job.options.compression));
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 job.options.filters == PngFilters::None ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  png_set_IHDR(png, info, job.width, job.height, 8, job.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < job.height; ++y) {
    // libpng takes a non-const row but does not change it.
    png_write_row(png, const_cast<png_bytep>(job.pixels.data() + y * job.row_bytes));
  }
  // The null info means no late chunks, so only IEND follows the image data.
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t channels, PngEncodeOptions options) {
  static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA};
  if (width == 0 || height == 0)
    return std::unexpected(std::string("PNG: the image has no pixels"));
  if (channels < 1 || channels > 4) {
    return std::unexpected(fmt::format("PNG: {} channels per pixel are not supported", channels));
  }
  if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    return std::unexpected(
        fmt::format("PNG: {} x {} pixels are more than a PNG file holds", width, height));
  }
  // The checks above must come first: at most 4 * (2^31 - 1)^2 fits in 64 bits.
  const std::uint64_t expected = std::uint64_t{width} * height * channels;  // below 2^64
  // An exact match also keeps each row pointer in run_png_write_job inside the span.
  if (expected != pixels.size()) {
    return std::unexpected(
        fmt::format("PNG: {} bytes of pixels given, {} expected for {} x {} pixels of {} channels",
                    pixels.size(), expected, width, height, channels));
  }

  // libpng holds this object's address, so it must outlive the structs.
  PngWriteJob job;
  job.pixels = pixels;
  job.width = width;
  job.height = height;
  job.color_type = kColorTypes[channels - 1];
  job.row_bytes = static_cast<std::size_t>(width) * channels;
  job.options = options;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, &png_write_job_error,
                                            &png_write_job_warning);
  if (png == nullptr) return std::unexpected(std::string("PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("PNG: out of memory"));
  }
  bool ok = false;
  // Catching here lets the structs below be destroyed even when the reserve throws. For 1920 x
  // 1080 RGBA, 8294400 bytes, it reserves 2074624; the cap is 64 MiB.
  try {
    // A rough guess of the output, so that most encodes grow the buffer
    // only a few times.
    job.out.reserve(std::min<std::size_t>(pixels.size() / 4 + 1024, std::size_t{64} << 20));
    ok = run_png_write_job(png, info, job);
  } catch (const std::bad_alloc&) {
    job.error = "out of memory";
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::unexpected("PNG: " + job.error);
  return std::move(job.out);
}

}  // namespace tarsk::base::image
