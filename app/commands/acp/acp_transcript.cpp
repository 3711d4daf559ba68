/*
 * Turns an agent's tool calls and plans into the inline elements of a stored reply, and later
 * changes a plan's status inside that text. The element builders pick a name, title or body from
 * the optional arguments and the agent's raw JSON, then escape each value just before appending
 * it. rewrite_plan_status depends on this escaping: it finds a plan by its escaped id and takes
 * the next ">" as the end of the opening tag. The functions keep no state between calls, and only
 * rewrite_plan_status changes a caller's string.
 */
#include "app/commands/acp/acp_transcript.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

using Json = base::json::Json;

// Counted in bytes, not characters: a title word of eleven three-byte characters is 33 bytes and
// is refused.
constexpr std::size_t kMaxNameBytes = 32;
constexpr std::size_t kMaxTitleCharacters = 160;

// One pass from left to right: inserted text goes to `out` and is not searched again, so replacing
// "&" with "&amp;" ends. `from` must not be empty, as `start` would then stop moving and the loop
// would not finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// The first word of the text (split at Unicode white space).
std::string_view first_word(std::string_view text) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const auto decoded = base::unicode::decode_utf8(text, pos);
    const bool space = decoded.valid() && base::unicode::is_white_space(decoded.code_point);
    if (space && start != std::string_view::npos) return text.substr(start, pos - start);
    if (!space && start == std::string_view::npos) start = pos;
    pos += decoded.length;
  }
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// The value of the first of the keys present in the object.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  // The result points into `object`, so it can be used only while that object lives unchanged. A
  // key holding null still counts as present and hides the later keys.
  if (!object.is_object()) return nullptr;
  for (auto key : keys) {
    auto found = object.find(key);
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

std::optional<std::string> value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return base::json::pretty(*value, 2);
}

std::optional<std::string> trimmed_string(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto trimmed = base::unicode::trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string escape_html_attr(std::string_view text) {
  // "&" has to go first: after "<" had become "&lt;", a later "&" step would turn it into
  // "&amp;lt;".
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string tool_call_display_name(const std::optional<std::string>& title,
                                   const std::optional<std::string>& kind) {
  if (kind && !kind->empty()) return *kind;
  if (title) {
    const auto word = first_word(*title);
    if (!word.empty() && word.size() <= kMaxNameBytes) return std::string(word);
  }
  return "tool";
}

std::string tool_call_display_title(const std::optional<std::string>& title, const Json& raw) {
  std::string chosen;
  if (title && !title->empty()) {
    chosen = *title;
  } else if (raw.is_object()) {
    // Only the first input key present is looked at. If rawInput is plain text, a later "input"
    // object is not tried and the search moves on to the locations.
    if (const Json* input = first_present(raw, {"rawInput", "raw_input", "input"});
        input && input->is_object()) {
      for (auto key : {"command", "path", "filePath", "file_path", "pattern", "query"}) {
        auto found = input->find(key);
        // A value that isn't a string is passed over, but an empty string ends the loop: with
        // command "" and path "/a", `chosen` stays empty and the locations are tried next.
        if (found != input->end() && found->is_string()) {
          chosen = found->get<std::string>();
          break;
        }
      }
    }
    if (chosen.empty()) {
      auto locations = raw.find("locations");
      if (locations != raw.end() && locations->is_array() && !locations->empty() &&
          locations->front().is_object()) {
        const Json& first = locations->front();
        auto path = first.find("path");
        // A path of the wrong type still rules out the uri, which leaves the title empty.
        if (path != first.end()) {
          if (path->is_string()) chosen = path->get<std::string>();
        } else if (auto uri = first.find("uri"); uri != first.end() && uri->is_string()) {
          chosen = uri->get<std::string>();
        }
      }
    }
  }
  // The cut comes before escaping, so it can't split an entity such as "&amp;" and the limit
  // counts the characters as shown. 200 characters become 160 plus the ellipsis; exactly 160 stay
  // whole.
  if (base::unicode::count_code_points(chosen) > kMaxTitleCharacters) {
    chosen = std::string(base::unicode::first_code_points(chosen, kMaxTitleCharacters)) + "\u2026";
  }
  replace_all(chosen, "\n", " ");
  replace_all(chosen, "\r", " ");
  return escape_html(chosen);
}

std::string tool_call_element(std::string_view tool_call_id, std::string_view message_id,
                              const std::optional<std::string>& title,
                              const std::optional<std::string>& kind, const Json& raw) {
  std::string out = "\n\n<tool-call data-tarsk=\"1\" id=\"";
  out += escape_html_attr(tool_call_id);
  out += "\" message=\"";
  out += escape_html_attr(message_id);
  out += "\" name=\"";
  out += escape_html_attr(tool_call_display_name(title, kind));
  out += "\">";
  out += tool_call_display_title(title, raw);
  out += "</tool-call>\n\n";
  return out;
}

std::string plan_review_element(std::string_view request_id, std::string_view message_id,
                                const std::optional<std::string>& title, const Json& raw) {
  std::string plan_text;
  if (raw.is_object()) {
    for (auto key : {"planContent", "plan_content", "content", "description", "plan"}) {
      if (auto found = trimmed_string(raw, key)) {
        plan_text = std::move(*found);
        break;
      }
    }
  }
  // `plan_text` is empty here if no key held a string with more than white space in it.
  if (plan_text.empty() && title) plan_text = std::string(base::unicode::trim_white_space(*title));
  std::optional<std::string> plan_title = title;
  // Only a missing title falls back to the payload's. An empty or blank one is kept, so it ends as
  // "plan" even when the payload has a title.
  if (!plan_title && raw.is_object()) plan_title = trimmed_string(raw, "title");
  std::string title_slot =
      plan_title ? std::string(base::unicode::trim_white_space(*plan_title)) : std::string();
  if (title_slot.empty()) title_slot = "plan";
  const std::string body =
      base::unicode::trim_white_space(plan_text).empty() ? title_slot : plan_text;

  std::string out = "\n\n<acp-plan data-tarsk=\"1\" id=\"";
  out += escape_html_attr(request_id);
  out += "\" message=\"";
  out += escape_html_attr(message_id);
  out += "\" status=\"pending\" title=\"";
  out += escape_html_attr(title_slot);
  out += "\">";
  out += escape_html(body);
  out += "</acp-plan>\n\n";
  return out;
}

std::optional<std::string> tool_raw_input(const Json& raw) {
  return value_text(first_present(raw, {"rawInput", "raw_input", "input", "locations"}));
}

std::optional<std::string> tool_raw_output(const Json& raw) {
  return value_text(first_present(raw, {"rawOutput", "raw_output", "output", "content"}));
}

void rewrite_plan_status(std::string& transcript, std::string_view request_id,
                         std::string_view status) {
  // The id is escaped as it was when the element was written; a raw id with a quote or "&" in it
  // would not match.
  const std::string needle = "id=\"" + escape_html_attr(request_id) + "\"";
  const auto at = transcript.find(needle);
  if (at == std::string::npos) return;
  const auto tag_start = transcript.rfind("<acp-plan", at);
  if (tag_start == std::string::npos) return;
  const auto tag_end = transcript.find('>', tag_start);
  if (tag_end == std::string::npos) return;
  const std::string tag = transcript.substr(tag_start, tag_end - tag_start + 1);
  const std::string attribute = "status=\"" + escape_html_attr(status) + "\"";
  std::string rewritten;
  constexpr std::string_view kStatus = "status=\"";
  // Quotes inside written attribute values are "&quot;", so a title containing this text can't be
  // taken for the attribute. The old value runs to the next quote, and what follows that quote is
  // kept.
  if (const auto status_at = tag.find(kStatus); status_at != std::string::npos) {
    const auto quote = tag.find('"', status_at + kStatus.size());
    if (quote == std::string::npos) return;
    rewritten = tag.substr(0, status_at) + attribute + tag.substr(quote + 1);
  } else {
    rewritten = tag.substr(0, tag.size() - 1) + " " + attribute + ">";
  }
  // The old tag's length is replaced, whatever the new length: "pending" to "approved" makes the
  // transcript one character longer.
  transcript.replace(tag_start, tag.size(), rewritten);
}

}  // namespace tarsk::app
