#pragma once

// The stored form of an external agent's reply: the answer text as the
// agent sent it, with its reasoning, tool calls and reviewed plans inline in
// the order they happened.
//
//   reasoning   <think>\n … \n</think>\n\n   (at the very end: \n</think>\n)
//   tool call   \n\n<tool-call data-tarsk="1" id="…" message="…" name="…">title</tool-call>\n\n
//   plan        \n\n<acp-plan data-tarsk="1" id="…" message="…" status="pending"
//   title="…">plan</acp-plan>\n\n
//
// Only attribute values and element contents are escaped: attributes "&"
// "\"" "<" ">", contents "&" "<" ">", in that order; single quotes stay.
// One element per tool call id and per plan review: the forwarder keeps
// the ids whose element it wrote.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAcpThinkOpen = "<think>\n";
inline constexpr std::string_view kAcpThinkClose = "\n</think>\n\n";
inline constexpr std::string_view kAcpThinkCloseAtEnd = "\n</think>\n";

std::string escape_html_attr(std::string_view text);
std::string escape_html(std::string_view text);

// The kind when it is not empty; else the title's first word when it is 1
// to 32 bytes long; else "tool".
std::string tool_call_display_name(const std::optional<std::string>& title,
                                   const std::optional<std::string>& kind);
// The title (untrimmed) when not empty; else the first string among the
// input's command, path, filePath, file_path, pattern, query; else the first
// location's path (or its uri when it has no path); cut to 160 characters
// plus "…", line breaks as spaces, escaped as element content.
std::string tool_call_display_title(const std::optional<std::string>& title,
                                    const base::json::Json& raw);

std::string tool_call_element(std::string_view tool_call_id, std::string_view message_id,
                              const std::optional<std::string>& title,
                              const std::optional<std::string>& kind, const base::json::Json& raw);
std::string plan_review_element(std::string_view request_id, std::string_view message_id,
                                const std::optional<std::string>& title,
                                const base::json::Json& raw);

// The tool call's input (rawInput, raw_input, input, locations) and output
// (rawOutput, raw_output, output, content) as text: the first present key
// decides; a string as itself, null as none, anything else pretty-printed
// with two spaces.
std::optional<std::string> tool_raw_input(const base::json::Json& raw);
std::optional<std::string> tool_raw_output(const base::json::Json& raw);

// The `status` attribute of the plan review's opening tag rewritten in
// place (added before ">" when the tag has none); the transcript stays as it
// is when the element is not found.
void rewrite_plan_status(std::string& transcript, std::string_view request_id,
                         std::string_view status);

}  // namespace tarsk::app
