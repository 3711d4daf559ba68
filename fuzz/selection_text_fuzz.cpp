// What the selection toolbar reads from other programs: text selected
// anywhere (its actionability, the search URL made of it, the cut of a
// copied clipboard text), model answers shown in the toolbar (the answer
// text without its reasoning, the text a copy takes), the resource text an
// X client sets (`Xft.dpi`), and desktop entry files picked for the
// application filter.
//
// Whatever the input:
// - `is_actionable_text` agrees with a plain reading of every character;
// - the search URL is the template with the text's bytes, each one kept
//   only when unreserved and written "%XX" otherwise, and decodes back to
//   the text;
// - a copied text is a prefix of the input without NUL, within 1,000,001
//   UTF-16 units, and the whole input when that fits;
// - an answer text is trimmed, not empty, holds no opening think tag and
//   is its own answer text; a copied result is never longer than the
//   answer and is the answer itself when it holds no "<think";
// - a dpi scale is positive and finite;
// - a desktop entry's name is trimmed and its program holds no line break;
// - a language name is never empty for a non-empty code, and a selection
//   put into a prompt stays as it is, placeholders included;
// - the options of a tool run read from any JSON value either fail or
//   give texts only where the value held texts;
// - a capture region read from any JSON value came from an object holding
//   each of its four keys once or from an array of exactly four integers,
//   reads back as itself from both forms, and fits a frame exactly when a
//   plain 64-bit reading of the sums says so.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/selection_toolbar/app_filter.hpp"
#include "app/selection_toolbar/capture_region.hpp"
#include "app/selection_toolbar/selection_read.hpp"
#include "app/selection_toolbar/selection_text.hpp"
#include "app/selection_toolbar/toolbar_commands.hpp"
#include "app/selection_toolbar/toolbar_prompt.hpp"
#include "app/selection_toolbar/toolbar_run.hpp"
#include "app/selection_toolbar/toolbar_run_commands.hpp"
#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace tarsk::fuzz::selection_text_target {
namespace {

using namespace tarsk;

bool reference_actionable(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto d = base::unicode::decode_utf8(text, at);
    at += d.length;
    const char32_t c = d.code_point;
    const bool blank = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202F || c == 0x205F || c == 0x3000;
    const bool invisible =
        c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F ||
        (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x8E2 ||
        c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
        (c >= 0xFFF9 && c <= 0xFFFC) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
    if (!blank && !invisible) return true;
  }
  return false;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_search_url(std::string_view text) {
  constexpr std::string_view kPrefix = "https://s.example/?q=";
  const std::string url = app::selection_search_url(std::string(kPrefix) + "%s", text);
  FUZZ_CHECK(url.starts_with(kPrefix));
  std::string decoded;
  for (std::size_t at = kPrefix.size(); at < url.size();) {
    const unsigned char c = static_cast<unsigned char>(url[at]);
    if (c == '%') {
      FUZZ_CHECK(at + 2 < url.size());
      const int high = hex_value(url[at + 1]), low = hex_value(url[at + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      FUZZ_CHECK(!unreserved(byte));
      decoded.push_back(static_cast<char>(byte));
      at += 3;
    } else {
      FUZZ_CHECK(unreserved(c));
      decoded.push_back(static_cast<char>(c));
      ++at;
    }
  }
  FUZZ_CHECK(decoded == text);
}

void check_copied_text(std::string_view text) {
  const std::string cut = app::cut_copied_text(std::string(text));
  FUZZ_CHECK(text.starts_with(cut));
  FUZZ_CHECK(cut.find('\0') == std::string::npos);
  std::size_t units = 0;
  for (std::size_t at = 0; at < cut.size();) {
    auto d = base::unicode::decode_utf8(cut, at);
    units += d.code_point > 0xFFFF ? 2 : 1;
    at += d.length;
  }
  FUZZ_CHECK(units <= 1'000'001);
  if (text.find('\0') == std::string_view::npos && text.size() <= 1'000'001) {
    FUZZ_CHECK(cut == text);
  }
}

void check_answer(std::string_view text) {
  if (auto answer = app::strip_toolbar_think_text(text)) {
    FUZZ_CHECK(!answer->empty());
    FUZZ_CHECK(base::unicode::trim_white_space(*answer) == *answer);
    FUZZ_CHECK(answer->find("<think>") == std::string::npos);
    FUZZ_CHECK(answer->find("<think ") == std::string::npos);
    FUZZ_CHECK(app::strip_toolbar_think_text(*answer) == answer);
  }
  const std::string copied = app::copyable_result_text(text);
  FUZZ_CHECK(copied.size() <= text.size());
  if (text.find("<think") == std::string_view::npos) FUZZ_CHECK(copied == text);
}

}  // namespace

void check_prompt_and_options(std::string_view text) {
  if (!text.empty()) FUZZ_CHECK(!app::language_display_name(text).empty());
  const app::PromptLanguages languages{"A", "B", "C"};
  FUZZ_CHECK(app::fill_toolbar_prompt("{selection}", text, languages) == text);
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  auto options = app::read_tool_run_options(value);
  if (!options) return;
  FUZZ_CHECK(value.is_object());
  if (options->user_input) FUZZ_CHECK(value["user_input"] == *options->user_input);
  if (options->model_target) {
    FUZZ_CHECK(value["model_target"]["provider_id"] == options->model_target->provider_id);
  }
}

void check_capture_region(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return;
  auto region = app::read_capture_region(*value);
  if (!region) return;
  const std::uint64_t parts[] = {region->x, region->y, region->width, region->height};
  const char* const keys[] = {"x", "y", "width", "height"};
  if (value->is_array()) {
    FUZZ_CHECK(value->size() == 4);
    for (std::size_t i = 0; i < 4; ++i) {
      FUZZ_CHECK((*value)[i].is_number_unsigned() && (*value)[i].get<std::uint64_t>() == parts[i]);
    }
  } else {
    FUZZ_CHECK(value->is_object());
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t seen = 0;
      for (const auto& [key, member] : value->items()) {
        if (key != keys[i]) continue;
        ++seen;
        FUZZ_CHECK(member.is_number_unsigned() && member.get<std::uint64_t>() == parts[i]);
      }
      FUZZ_CHECK(seen == 1);
    }
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < 4; ++i) {
    object[keys[i]] = parts[i];
    array.push_back(parts[i]);
  }
  for (const auto& form : {object, array}) {
    auto again = app::read_capture_region(form);
    FUZZ_CHECK(again && again->x == region->x && again->y == region->y &&
               again->width == region->width && again->height == region->height);
  }
  // Frames of the region's own edges and one pixel less.
  const std::uint64_t right = parts[0] + parts[2], bottom = parts[1] + parts[3];
  for (std::uint64_t w : {right, right - 1, std::uint64_t{3840}}) {
    for (std::uint64_t h : {bottom, bottom - 1, std::uint64_t{2160}}) {
      if (w > UINT32_MAX || h > UINT32_MAX) continue;
      const bool fits = parts[2] > 0 && parts[3] > 0 && right <= w && bottom <= h;
      FUZZ_CHECK(app::capture_region_fits(*region, static_cast<std::uint32_t>(w),
                                          static_cast<std::uint32_t>(h)) == fits);
    }
  }
}

extern "C" int TARSK_FUZZ_ENTRY(selection_text)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(app::is_actionable_text(text) == reference_actionable(text));
  check_search_url(text);
  check_copied_text(text);
  check_answer(text);
  if (auto scale = platform::x11::xft_dpi_scale(text)) {
    FUZZ_CHECK(*scale > 0 && std::isfinite(*scale));
  }
  const auto entry = app::parse_desktop_entry(text);
  FUZZ_CHECK(base::unicode::trim_white_space(entry.name) == entry.name);
  FUZZ_CHECK(entry.exec.find('\n') == std::string::npos);
  (void)app::clipboard_selection_key(text);
  check_prompt_and_options(text);
  check_capture_region(text);
  return 0;
}

}  // namespace tarsk::fuzz::selection_text_target
