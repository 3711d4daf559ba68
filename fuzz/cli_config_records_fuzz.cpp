// The bookkeeping Quick Connect keeps beside the tools' files (first byte
// picks one, the rest is the record):
//   0: the record of a write in place (`parse_in_place_record`);
//   1: a backup slot's record of its file's permission bits
//      (`read_slot_mode_record`);
//   2: a backup slot's record of its file's owner, group and extended
//      attributes (`read_slot_attributes_record`);
//   3: a backup slot's record of the file it was taken from
//      (`read_slot_path_record`).
//
// Whatever the input: a record reads or is refused (a slot's with a reason
// that is not empty); what reads is within its bounds (a target that is
// an absolute path, bits up to 07777, an owner and group up to
// kMaxRecordedId, a file's absolute path without "." or "..") and written
// back reads again as the same record, the in-place record's text byte for
// byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "core/repo/cli_config/cli_tool.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::cli_config_records_target {
namespace {

namespace cli = tarsk::core::cli_config;

void in_place_record(std::string_view text) {
  const auto record = base::parse_in_place_record(text);
  if (!record) return;
  FUZZ_CHECK(record->target.is_absolute());
  FUZZ_CHECK(base::in_place_record_text(*record) == text);
}

void mode_record(std::string_view text) {
  const auto bits = cli::read_slot_mode_record(text);
  if (!bits) {
    FUZZ_CHECK(!bits.error().message().empty());
    return;
  }
  FUZZ_CHECK(*bits <= 07777);
  FUZZ_CHECK(cli::read_slot_mode_record(cli::slot_mode_record(*bits)) == *bits);
}

void attributes_record(std::string_view text) {
  const auto attributes = cli::read_slot_attributes_record(text, 0640);
  if (!attributes) {
    FUZZ_CHECK(!attributes.error().message().empty());
    return;
  }
  FUZZ_CHECK(attributes->owner <= cli::kMaxRecordedId);
  FUZZ_CHECK(attributes->group <= cli::kMaxRecordedId);
  FUZZ_CHECK(attributes->mode == 0640);
  const auto again =
      cli::read_slot_attributes_record(cli::slot_attributes_record(*attributes), 0640);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *attributes);
}

void path_record(std::string_view text) {
  const auto file = cli::read_slot_path_record(text);
  if (!file) return;
  FUZZ_CHECK(file->is_absolute() && file->has_filename());
  for (const auto& part : file->relative_path()) FUZZ_CHECK(part != "." && part != "..");
  const auto again = cli::read_slot_path_record(cli::slot_path_record(*file));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->lexically_normal() == file->lexically_normal());
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(cli_config_records)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      in_place_record(text);
      break;
    case 1:
      mode_record(text);
      break;
    case 2:
      attributes_record(text);
      break;
    default:
      path_record(text);
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::cli_config_records_target
