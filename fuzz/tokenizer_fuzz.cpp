// The local embedding model's tokenizer: `tokenizer.json` read into a
// tokenizer, and texts encoded with it. The input is cut at its first NUL
// byte: the tokenizer's JSON, then the text.
//
// Whatever the file and the text: reading gives a tokenizer or a reason;
// an encoding has as many type ids and mask entries as ids, encodes the
// same way twice, and with a length limit keeps at most that many ids
// (special tokens aside), never more than the text without a limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/embedding/tokenizer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::tokenizer_target {

extern "C" int TARSK_FUZZ_ENTRY(tokenizer)(const std::uint8_t* data, std::size_t size) {
  using tarsk::core::Encoding;
  std::string_view input = tarsk::fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view json = input.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  auto tokenizer = tarsk::core::Tokenizer::from_json(json);
  if (!tokenizer) {
    FUZZ_CHECK(!tokenizer.error().empty());
    return 0;
  }
  auto whole = tokenizer->encode(text);
  if (!whole) return 0;
  FUZZ_CHECK(whole->type_ids.size() == whole->ids.size());
  FUZZ_CHECK(whole->attention_mask.size() == whole->ids.size());
  auto again = tokenizer->encode(text);
  FUZZ_CHECK(again && again->ids == whole->ids);

  // The special tokens of the template: what an empty text encodes to.
  auto empty = tokenizer->encode("");
  if (!empty) return 0;
  const std::size_t special = empty->ids.size();
  for (std::size_t limit : {std::size_t{1}, special + 1, special + 3}) {
    auto cut_short = tokenizer->encode(text, limit);
    FUZZ_CHECK(cut_short.has_value());
    FUZZ_CHECK(cut_short->ids.size() <= std::max(limit, special));
    FUZZ_CHECK(cut_short->ids.size() <= whole->ids.size());
  }
  return 0;
}

}  // namespace tarsk::fuzz::tokenizer_target
