/*
 * Hands out the generated schema script and the packed image of a new database, and unpacks that
 * image into a file's bytes stamped with a given time. Unpacking lays out zeros and literals run
 * by run, then overwrites the listed places with the time in binary and in text. A size or place
 * that does not fit yields an empty string, never a partly filled file.
 */
#include "migration/fresh_schema.hpp"

#include "base/time.hpp"

namespace tarsk::migration {
namespace {

#include "migration/fresh_database.inc"
#include "migration/fresh_schema.inc"

}  // namespace

FreshSchema fresh_schema() { return {kFreshSchemaThrough, kFreshSchemaSql, kFreshRowsSql}; }

FreshImage fresh_image() {
  return {kFreshDatabaseThrough,
          kFreshDatabaseBytes,
          std::span<const FreshImageRun>(kFreshDatabaseRuns),
          std::span<const unsigned char>(kFreshDatabaseLiterals),
          std::span<const std::uint32_t>(kFreshDatabaseAppliedAt),
          std::span<const std::uint32_t>(kFreshDatabaseNowText)};
}

std::string fresh_image_file(const FreshImage& image, std::int64_t now) {
  std::string file(image.bytes, '\0');
  std::size_t at = 0;
  std::size_t literal = 0;
  for (const FreshImageRun& run : image.runs) {
    at += run.zeros;
    // `at` is compared first so that the subtraction after it cannot wrap around.
    if (at > file.size() || run.bytes > file.size() - at ||
        run.bytes > image.literals.size() - literal)
      return {};
    file.replace(at, run.bytes, reinterpret_cast<const char*>(image.literals.data() + literal),
                 run.bytes);
    at += run.bytes;
    literal += run.bytes;
  }
  if (at > file.size() || literal != image.literals.size()) return {};
  for (const std::uint32_t place : image.applied_at) {
    if (place > file.size() || file.size() - place < 8) return {};
    // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
    for (int i = 0; i < 8; ++i)
      file[place + i] = static_cast<char>(static_cast<std::uint64_t>(now) >> (56 - 8 * i));
  }
  // Computed here: the C library's conversion would read the time zone file.
  const std::string text = base::time::format_sqlite_utc(now);
  if (text.size() != 19) return {};
  for (const std::uint32_t place : image.now_text) {
    if (place > file.size() || file.size() - place < 19) return {};
    file.replace(place, 19, text);
  }
  return file;
}

}  // namespace tarsk::migration
