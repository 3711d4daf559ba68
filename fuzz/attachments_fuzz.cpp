// The attachments of a stored message: the JSON array of the `attachments`
// column read into records and written back.
//
// Whatever the text: the reader gives a list or an error (the column's
// reader the same, as a Validation error); a list that reads writes JSON
// (unless a text is not UTF-8) that reads back as the same list and writes
// the same text again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/types/attachment.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::attachments_target {

extern "C" int TARSK_FUZZ_ENTRY(attachments)(const std::uint8_t* data, std::size_t size) {
  using namespace tarsk::core;
  const std::string_view text = tarsk::fuzz::as_text(data, size);
  auto list = parse_attachments(text);
  auto column = parse_message_attachments(text);
  FUZZ_CHECK(list.has_value() == column.has_value());
  if (!list) return 0;
  FUZZ_CHECK(*column == *list);
  auto written = serialize_attachments(*list);
  if (!written) return 0;
  auto again = parse_attachments(*written);
  FUZZ_CHECK(again.has_value() && *again == *list);
  FUZZ_CHECK(serialize_attachments(*again) == written);
  return 0;
}

}  // namespace tarsk::fuzz::attachments_target
