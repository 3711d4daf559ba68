/*
 * Builds the marked-up text of an assistant message from streamed pieces and corrects it once the
 * provider's finished message is known. Appends run through write, which hands the piece to the
 * media capture and adds to text_ what comes back. begin_turn records where a turn starts and
 * whether a think block was open, and reconcile_turn needs both to rebuild that turn alone.
 */
#include "app/commands/agent/agent_transcript.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <variant>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/inline_media.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kRecoveryTarget = "tarsk_lib::commands::agent_stream_recovery";
constexpr std::string_view kPendingMediaScheme = "tarsk-inline://";

struct SplitTurn {
  std::string text;
  std::string thinking;
};

// The streamed part of a turn taken apart into its text and its thinking;
// none when a think block follows text without the blank line between.
std::optional<SplitTurn> split_streamed_turn(std::string_view streamed) {
  SplitTurn split;
  std::size_t pos = 0;
  while (pos <= streamed.size()) {
    auto open = streamed.find(kThinkOpenMarker, pos);
    if (open == std::string_view::npos) {
      split.text.append(streamed.substr(pos));
      break;
    }
    if (open > pos) {
      // The length test comes first: without it a lone newline after a close marker would borrow
      // that marker's last newline as a separator, and the subtraction below would wrap around.
      if (open - pos < kBlockSeparator.size() ||
          streamed.substr(open - kBlockSeparator.size(), kBlockSeparator.size()) != kBlockSeparator)
        return std::nullopt;
      split.text.append(streamed.substr(pos, open - pos - kBlockSeparator.size()));
    }
    std::size_t body = open + kThinkOpenMarker.size();
    auto close = streamed.find(kThinkCloseMarker, body);
    if (close == std::string_view::npos) {
      split.thinking.append(streamed.substr(body));
      break;
    }
    split.thinking.append(streamed.substr(body, close - body));
    pos = close + kThinkCloseMarker.size();
  }
  return split;
}

}  // namespace

std::string escape_tool_call_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // One pass over the input, so the ampersand of an inserted entity is not escaped again.
  for (char c : name) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string tool_call_summary(const base::json::Json& input, std::string_view label) {
  if (!input.is_object()) return std::string(label);
  struct Rule {
    std::string_view key;
    std::size_t max_chars;  // 0: the whole string
  };
  static constexpr std::array<Rule, 6> kRules = {{{"command", 80},
                                                  {"path", 0},
                                                  {"file_path", 0},
                                                  {"pattern", 80},
                                                  {"query", 80},
                                                  {"content", 60}}};
  auto cut = [](const std::string& text, std::size_t max_chars) {
    return max_chars == 0 ? text : std::string(base::unicode::first_code_points(text, max_chars));
  };
  // Rule order decides, not member order, and a non-string value is passed over: a numeric command
  // beside a string path yields the path.
  for (const auto& rule : kRules) {
    auto it = input.find(std::string(rule.key));
    if (it != input.end() && it->is_string())
      return cut(it->get_ref<const std::string&>(), rule.max_chars);
  }
  for (const auto& [key, value] : input.items()) {
    if (value.is_string()) return cut(value.get_ref<const std::string&>(), 80);
  }
  return std::string(label);
}

// turn_start_ reads text_, which works because text_ is declared before it in the class. The
// capture is kept by pointer and must outlive the transcript.
AgentTranscript::AgentTranscript(core::InlineMediaStreamCapture& capture, std::string start)
    : capture_(&capture), text_(std::move(start)), turn_start_(text_.size()) {}

std::expected<void, std::string> AgentTranscript::write(std::string_view piece) {
  auto out = core::stream_inline_image_to_staging(*capture_, piece);
  if (!out) return std::unexpected(out.error().display());
  text_ += out->content_text;
  return {};
}

std::expected<void, std::string> AgentTranscript::append_text(std::string_view piece) {
  if (think_open_) {
    // The flag changes after the marker is written, so a failed write leaves the block open and
    // the next call tries again.
    if (auto done = write(kThinkCloseMarker); !done) return done;
    think_open_ = false;
  }
  return write(piece);
}

std::expected<void, std::string> AgentTranscript::append_thinking(std::string_view piece) {
  if (!think_open_) {
    if (!text_.empty()) {
      if (auto done = write(kBlockSeparator); !done) return done;
    }
    if (auto done = write(kThinkOpenMarker); !done) return done;
    think_open_ = true;
  }
  return write(piece);
}

std::expected<void, std::string> AgentTranscript::close_think() {
  if (!think_open_) return {};
  if (auto done = write(kThinkCloseMarker); !done) return done;
  think_open_ = false;
  return {};
}

std::expected<void, std::string> AgentTranscript::append_tool_call(std::string_view id,
                                                                   std::string_view name,
                                                                   std::string_view summary) {
  // Assembled first and written once, so a failure leaves no half element in text_. think_open_ is
  // not consulted: when thinking is open, close_think has to run before this.
  std::string element;
  element.append(kBlockSeparator);
  element.append("<tool-call data-tarsk=\"1\" id=\"");
  element.append(id);
  element.append("\" name=\"");
  element.append(escape_tool_call_name(name));
  element.append("\">");
  element.append(summary);
  element.append("</tool-call>");
  element.append(kBlockSeparator);
  return write(element);
}

void AgentTranscript::begin_turn() {
  turn_start_ = text_.size();
  think_open_at_turn_start_ = think_open_;
}

void AgentTranscript::reconcile_turn(const std::vector<cadrel::ContentBlock>& blocks) {
  // The provider's message written the way its deltas would have been.
  std::string rendered;
  // Starts from the state at begin_turn, so a block carried over from the turn before is not
  // opened twice. Blocks other than text and thinking render nothing, so a tool-call element
  // written since begin_turn would count as a divergence and be cut.
  bool open = think_open_at_turn_start_;
  std::string provider_text, provider_thinking;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<cadrel::TextBlock>(&block)) {
      if (open) {
        rendered.append(kThinkCloseMarker);
        open = false;
      }
      rendered.append(text->text);
      provider_text.append(text->text);
    } else if (const auto* thinking = std::get_if<cadrel::ThinkingBlock>(&block)) {
      if (!open) {
        // Mirrors the check for non-empty text_ in append_thinking: something precedes the block,
        // in this turn or before it.
        if (!rendered.empty() || turn_start_ != 0) rendered.append(kBlockSeparator);
        rendered.append(kThinkOpenMarker);
        open = true;
      }
      rendered.append(thinking->thinking);
      provider_thinking.append(thinking->thinking);
    }
  }

  const bool image_in_progress = capture_->image_in_progress();
  const std::string held(image_in_progress ? std::string_view() : capture_->held_text());
  std::string_view streamed = std::string_view(text_).substr(std::min(turn_start_, text_.size()));
  std::string streamed_all = std::string(streamed) + held;

  // Moves the held tail into text_ and clears it in the capture, or the next piece would bring it
  // out a second time.
  auto agree = [&] {
    text_ += held;
    if (!image_in_progress) capture_->clear_held_text();
  };
  if (rendered == streamed_all) return agree();
  // Accepts different markup around equal content: after close_think the stream ends in a close
  // marker, while a message ending in a thinking block renders without one.
  if (auto split = split_streamed_turn(streamed_all);
      split && split->thinking == provider_thinking && split->text == provider_text)
    return agree();

  // Restoring would drop the references to staged images, or put raw image data into text_ past
  // the capture, since rendered does not go through write.
  if (streamed.find(kPendingMediaScheme) != std::string_view::npos ||
      core::find_data_image_start(rendered).has_value())
    return;
  base::log::warn(kRecoveryTarget,
                  "[agent] Streamed deltas diverged from provider message ({} vs {} bytes); "
                  "restoring authoritative content",
                  streamed.size(), rendered.size());
  text_.resize(std::min(turn_start_, text_.size()));
  text_ += rendered;
  // Must match the end of rendered, because the next append decides by this flag whether a marker
  // is due.
  think_open_ = open;
  if (!image_in_progress) capture_->clear_held_text();
}

}  // namespace tarsk::app
