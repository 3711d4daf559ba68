// The reasoning-tag splitter.
//
// Whatever the reply and however it is cut into pieces (never inside a
// UTF-8 character, as the stream delivers whole characters), the visible
// text, the end state and whether reasoning was seen are those of the whole
// reply pushed at once; what is held back is only ever a possible beginning
// of a tag.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/think_tags.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::think_tags_target {
namespace {

using tarsk::core::ThinkTagSplitter;

struct Outcome {
  std::string visible;
  bool in_think = false;
  bool saw_reasoning = false;
  bool operator==(const Outcome&) const = default;
};

Outcome split(const std::vector<std::string_view>& pieces) {
  ThinkTagSplitter splitter;
  Outcome outcome;
  for (std::string_view piece : pieces) {
    outcome.visible += splitter.push(piece);
    const std::string& held = splitter.pending;
    // Held back: a beginning of "<think", "</think>", or an opening tag
    // whose '>' has not arrived.
    FUZZ_CHECK(held.empty() || held.front() == '<');
    FUZZ_CHECK(held.find('>') == std::string::npos);
  }
  outcome.in_think = splitter.in_think;
  outcome.visible += splitter.finish();
  FUZZ_CHECK(splitter.pending.empty());
  outcome.saw_reasoning = splitter.saw_reasoning;
  return outcome;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(think_tags)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarsk::fuzz::as_text(data, size);
  const Outcome whole = split({text});
  FUZZ_CHECK(whole.visible.size() <= text.size());
  FUZZ_CHECK(split(tarsk::fuzz::split_pieces(text, true)) == whole);

  std::vector<std::string_view> characters;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    characters.push_back(text.substr(i, end - i));
    i = end;
  }
  FUZZ_CHECK(split(characters) == whole);

  for (std::string_view tag : {std::string_view("<think"), std::string_view("</think>")}) {
    const std::size_t n = tarsk::core::partial_tag_suffix_len(text, tag);
    FUZZ_CHECK(n < tag.size() && n <= text.size());
    FUZZ_CHECK(text.ends_with(tag.substr(0, n)));
  }
  return 0;
}

}  // namespace tarsk::fuzz::think_tags_target
