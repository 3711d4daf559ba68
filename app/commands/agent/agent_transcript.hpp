#pragma once

// The content of an agent run's assistant message: the model's text, its
// thinking and its tool calls in the order they happened, marked up so the
// interface can tell them apart:
//   thinking   <think data-tarsk="1">\n … \n</think>\n\n
//   tool call  \n\n<tool-call data-tarsk="1" id="…" name="…">summary</tool-call>\n\n
// A think block that follows text is preceded by a blank line ("\n\n").
// Every piece goes through the run's inline-media capture, which moves
// inline images into staging files and may hold a short tail back until the
// next piece.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "cadrel-kit/types/messages.hpp"
#include "core/inline_media_stream.hpp"

namespace tarsk::app {

inline constexpr std::string_view kThinkOpenMarker = "<think data-tarsk=\"1\">\n";
inline constexpr std::string_view kThinkCloseMarker = "\n</think>\n\n";
inline constexpr std::string_view kBlockSeparator = "\n\n";

// "&" "<" ">" '"' "'" as entities; everything else copied.
std::string escape_tool_call_name(std::string_view name);

// The body of a tool-call element: the first string member among "command"
// (80 characters), "path", "file_path" (whole), "pattern", "query" (80),
// "content" (60), then any member (80); else the label.
std::string tool_call_summary(const base::json::Json& input, std::string_view label);

class AgentTranscript {
 public:
  // `start`: the retrieval blocks written into the message before the run.
  explicit AgentTranscript(core::InlineMediaStreamCapture& capture, std::string start = {});

  // Each append fails with the capture's display text; the piece is then
  // not appended.
  std::expected<void, std::string> append_text(std::string_view piece);
  std::expected<void, std::string> append_thinking(std::string_view piece);
  std::expected<void, std::string> close_think();
  std::expected<void, std::string> append_tool_call(std::string_view id, std::string_view name,
                                                    std::string_view summary);
  // A new model turn starts here.
  void begin_turn();
  // Compares the turn as streamed with the provider's final message of the
  // turn and restores the provider's version when they diverged (a warning
  // is logged), unless an image was staged during the turn or the final
  // message carries raw image data.
  void reconcile_turn(const std::vector<cadrel::ContentBlock>& blocks);

  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  bool think_open() const { return think_open_; }
  std::size_t turn_start() const { return turn_start_; }

 private:
  std::expected<void, std::string> write(std::string_view piece);

  core::InlineMediaStreamCapture* capture_;
  std::string text_;
  bool think_open_ = false;
  std::size_t turn_start_ = 0;
  bool think_open_at_turn_start_ = false;
};

}  // namespace tarsk::app
