/*
 * Turns the parsed fields of a reply message or stream delta into what is passed on: visible text
 * with images, reasoning text and finished tool calls. For text, reply_text_with_images first
 * settles the words, then takes each image through image_url_of and normalised_image_url, and
 * appends it if its normal form is new to the caller's set. That set is the only state kept
 * between calls, so the pieces of one stream must share it. Tool calls take a separate path:
 * flush_tool_calls runs once the accumulators are complete and gets each id from
 * tool_call_id_or_fallback.
 */
#include "providers/openai_compat/reply_text.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tarsk::providers {

namespace {

constexpr std::array<std::string_view, 5> kAlternativeTextKeys = {"text", "part", "parts", "value",
                                                                  "output_text"};

// Written out because std::tolower depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Only `text` is lowered, so `prefix` must be given in lower case. Lowering just the slice that is
// compared avoids copying a huge URL.
bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lowered(text.substr(0, prefix.size())) == prefix;
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ascii_lowered(text.substr(text.size() - suffix.size())) == suffix;
}

// White space trimmed from both ends, looking only at the ends (an image
// URL can be tens of megabytes long).
std::string_view trim_ends(std::string_view text) {
  while (!text.empty()) {
    const base::unicode::Decoded first = base::unicode::decode_utf8(text, 0);
    if (!first.valid() || !base::unicode::is_white_space(first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over UTF-8 continuation bytes to the start of the last character, three steps at
    // most because a character has up to four bytes. For U+3000 (E3 80 80) it moves back two bytes
    // and then decodes all three.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const base::unicode::Decoded last = base::unicode::decode_utf8(text, start);
    // The decoded character must end exactly at the end of the text; otherwise stray bytes follow
    // it, and removing its length would cut in the wrong place.
    if (!last.valid() || start + last.length != text.size() ||
        !base::unicode::is_white_space(last.code_point)) {
      break;
    }
    text.remove_suffix(last.length);
  }
  return text;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The image's data URL in its normal form, or none when it is not a base64
// data URL of an accepted image type.
std::optional<std::string> normalised_image_url(std::string_view url) {
  url = trim_ends(url);
  if (url.empty()) return std::nullopt;
  // No ")" and no white space (they would break the Markdown link). The
  // payload is checked below against the base64 alphabet, which holds none
  // of them, so only the part before it is scanned here.
  const std::size_t first_comma = url.find(',');
  // Without a comma, substr takes the whole URL; such a URL is refused just below in any case.
  for (char c : url.substr(0, first_comma)) {
    if (c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      return std::nullopt;
  }
  if (!istarts_with(url, "data:") || first_comma == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(5);
  // Cannot underflow: the URL starts with "data:", so its first comma is at 5 or later. In
  // "data:image/png;base64,AAAA" the comma is at 21, which is 16 in `rest`, and `meta` is
  // "image/png;base64".
  const std::size_t comma = first_comma - 5;
  const std::string_view meta = rest.substr(0, comma);
  constexpr std::string_view kBase64Suffix = ";base64";
  if (!iends_with(meta, kBase64Suffix)) return std::nullopt;
  std::string media_type = ascii_lowered(meta.substr(0, meta.size() - kBase64Suffix.size()));
  // Folding the two spellings and the letter case into one form also lets the seen set recognise
  // the same image sent under either.
  if (media_type == "image/jpg") media_type = "image/jpeg";
  if (media_type != "image/png" && media_type != "image/jpeg" && media_type != "image/webp" &&
      media_type != "image/gif") {
    return std::nullopt;
  }
  const std::string_view payload = rest.substr(comma + 1);
  // Checked before the scan, so an oversized payload is refused without being walked through.
  if (payload.size() > kMaxImagePayloadChars) return std::nullopt;
  for (char c : payload) {
    if (!is_base64_char(c)) return std::nullopt;
  }
  return fmt::format("data:{};base64,{}", media_type, payload);
}

// Accepts the URL as a plain string or as the `url` of an object. The pointer leads into `element`
// itself, so it is valid only while that JSON lives, and it always points to a string.
const nlohmann::ordered_json* image_url_of(const nlohmann::ordered_json& element) {
  if (!element.is_object()) return nullptr;
  auto found = element.find("image_url");
  if (found == element.end()) return nullptr;
  if (found->is_string()) return &*found;
  if (found->is_object()) {
    auto url = found->find("url");
    if (url != found->end() && url->is_string()) return &*url;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> reply_text_with_images(const std::optional<std::string>& content,
                                                  const ExtraFields& extra_fields,
                                                  SeenImages& seen) {
  std::optional<std::string> text = content;
  if (!text) {
    for (std::string_view key : kAlternativeTextKeys) {
      auto found = extra_fields.find(key);
      if (found == extra_fields.end()) continue;
      // A key that is present but gives no text does not end the search: with `text` set to 5 and
      // `value` set to "v", the result is "v".
      if (auto value = json_value_text(*found->second)) {
        text = std::move(value);
        break;
      }
    }
  }

  std::string images;
  if (auto found = extra_fields.find("images");
      found != extra_fields.end() && found->second->is_array()) {
    for (const nlohmann::ordered_json& element : *found->second) {
      const nlohmann::ordered_json* url = image_url_of(element);
      if (url == nullptr) continue;
      // Taken by reference to avoid copying the URL. get_ref throws for a value that is not a
      // string, which image_url_of has already ruled out.
      std::optional<std::string> normal = normalised_image_url(url->get_ref<const std::string&>());
      // The insert both tests and records: it reports false for an image already shown, whether
      // earlier in this array or in an earlier call with the same set.
      if (!normal || !seen.insert(*normal).second) continue;
      if (!images.empty()) images += "\n\n";
      images += fmt::format("![image]({})", *normal);
    }
  }

  std::string result = text.value_or(std::string());
  if (!images.empty()) {
    if (!result.empty()) result += "\n\n";
    result += images;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> reasoning_text(const OpenAIMessageResp& message) {
  if (message.reasoning_content) return message.reasoning_content;
  if (message.reasoning) return message.reasoning;
  if (message.reasoning_details && !message.reasoning_details->empty()) {
    // Only the first element counts. If it has no text the result is none, even when later
    // elements have some.
    return message.reasoning_details->front().text;
  }
  return std::nullopt;
}

core::Result<std::optional<std::vector<core::ToolCall>>> flush_tool_calls(
    const std::vector<ToolCallAccumulator>& accumulators) {
  if (accumulators.empty()) return std::optional<std::vector<core::ToolCall>>();
  std::vector<core::ToolCall> calls;
  calls.reserve(accumulators.size());
  for (std::size_t index = 0; index < accumulators.size(); ++index) {
    const ToolCallAccumulator& acc = accumulators[index];
    // A slot that exists only because a higher index arrived has an empty name, so a stream that
    // sent nothing but index 2 fails here at slot 0.
    const std::string_view name = base::unicode::trim_white_space(acc.name);
    if (name.empty()) {
      return std::unexpected(core::CoreError::provider("Tool call stream missing function.name"));
    }
    const std::string_view type = base::unicode::trim_white_space(acc.type);
    core::ToolCall call;
    // No name is passed, so a missing id becomes prefix and position, such as call_tarsk_2.
    // Positions differ within the list, which keeps these made-up ids distinct.
    call.id = tool_call_id_or_fallback(acc.id, std::nullopt, index);
    call.type = type.empty() ? std::string("function") : std::string(type);
    call.function.name = std::string(name);
    call.function.arguments = acc.arguments;
    calls.push_back(std::move(call));
  }
  return std::optional<std::vector<core::ToolCall>>(std::move(calls));
}

std::string tool_call_id_or_fallback(const std::optional<std::string>& id,
                                     const std::optional<std::string>& name, std::size_t index) {
  if (id) {
    const std::string_view trimmed = base::unicode::trim_white_space(*id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (name) {
    std::string kept;
    for (char c : *name) {
      // The limit counts the characters kept, not those read. The name "get weather!" with index 1
      // gives call_tarsk_getweather_1.
      if (kept.size() == 48) break;
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (allowed) kept += c;
    }
    // A name with no allowed character, for example one entirely in a non-Latin script, keeps
    // nothing and falls through to the id made from the index alone.
    if (!kept.empty()) return fmt::format("call_tarsk_{}_{}", kept, index);
  }
  return fmt::format("call_tarsk_{}", index);
}

}  // namespace tarsk::providers
