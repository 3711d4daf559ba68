// Token usage read from native provider answers: the event-stream scanner
// (the first byte picks the family) and the whole-answer readers.
//
// Whatever the input: the scan gives the same usage however the stream is
// cut into chunks (never inside a character); appending an unterminated line
// changes nothing; every whole-answer rule takes any JSON value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/native/native_usage.hpp"

namespace tarsk::fuzz::native_usage_target {

using namespace tarsk;
using gateway::NativeStreamFamily;
using gateway::NativeUsageScanner;

extern "C" int TARSK_FUZZ_ENTRY(native_usage)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto family = static_cast<NativeStreamFamily>(data[0] % 4);
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);

  NativeUsageScanner whole(family);
  whole.push_chunk(stream);
  NativeUsageScanner cut(family);
  for (const auto piece : fuzz::split_pieces(stream, true)) cut.push_chunk(piece);
  FUZZ_CHECK(whole.finish() == cut.finish());

  whole.push_chunk("\ndata: {\"type\":\"message_start\",\"usage\":{\"input_tokens\":1}}");
  NativeUsageScanner reference(family);
  reference.push_chunk(stream);
  reference.push_chunk("\n");
  FUZZ_CHECK(whole.finish() == reference.finish());

  if (auto parsed = base::json::parse_lenient(stream)) {
    for (int op = 0; op <= 6; ++op) {
      (void)gateway::extract_native_usage(static_cast<gateway::NativeOperation>(op), *parsed);
    }
  }
  return 0;
}

}  // namespace tarsk::fuzz::native_usage_target
