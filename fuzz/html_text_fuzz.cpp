// Fetched pages as the fetch tools turn them into text: the plain-text and
// the Markdown conversions and the helpers under them (block removal, tag
// stripping, character references, white space).
//
// Whatever the page: a page of valid UTF-8 gives valid UTF-8 from every
// conversion; no tag is left for a second strip, no block for a second
// removal; normalised text holds no white space but blanks and line feeds,
// never two blanks in a row and none at either end (line feeds between
// which a blank was dropped count as separate runs, so more than two may
// stand in a row).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/builtin_tools/html_text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::html_text_target {
namespace {

using namespace tarsk;
using namespace tarsk::core::builtin_tools;

bool valid(std::string_view text) { return base::unicode::validate_utf8(text).has_value(); }

void check_normalised(const std::string& text) {
  FUZZ_CHECK(text.find_first_of("\r\t\v\f") == std::string::npos);
  FUZZ_CHECK(text.find("  ") == std::string::npos);
  if (!text.empty()) {
    FUZZ_CHECK(text.front() != ' ' && text.front() != '\n');
    FUZZ_CHECK(text.back() != ' ' && text.back() != '\n');
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(html_text)(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = fuzz::as_text(data, size);
  const bool utf8 = valid(page);

  const std::string stripped = strip_html_tags(page);
  FUZZ_CHECK(strip_html_tags(stripped) == stripped);
  for (std::string_view name : {"script", "nav"}) {
    const std::string removed = remove_tag_blocks(page, name);
    FUZZ_CHECK(remove_tag_blocks(removed, name) == removed);
  }
  const std::string decoded = decode_html_entities(page);
  if (utf8) FUZZ_CHECK(valid(decoded));
  check_normalised(normalize_whitespace(page));

  const std::string text = html_to_text(page);
  check_normalised(text);
  const std::string markdown = html_to_markdown(page);
  check_normalised(markdown);
  if (utf8) {
    FUZZ_CHECK(valid(stripped));
    FUZZ_CHECK(valid(text));
    FUZZ_CHECK(valid(markdown));
  }
  return 0;
}

}  // namespace tarsk::fuzz::html_text_target
