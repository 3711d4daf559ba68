#pragma once

// The chat-completions request body read into a `core::ChatRequest`, with
// the failure's kind, message, path and position.
//
// Strict about JSON types, lenient about extras: every record skips keys it
// does not know (their values are checked for syntax only), takes each of
// its own keys once ("duplicate field `model`"), and may also be given as a
// positional list of its fields in record order:
//   ChatRequest       model, messages, stream, temperature, top_p, max_tokens,
//                     tools, thinking_budget, thinking_level,
//                     reasoning_profile, use_max_completion_tokens,
//                     thinking_param_style, extra_body
//   ChatMessage       role, content, reasoning_content, tool_calls, tool_call_id
//   ContentPart       type, text, image_url
//   ImageUrl          url
//   ChatTool          type, function
//   ChatToolFunction  name, description, parameters
//   ToolCall          id, type, function
//   ToolCallFunction  name, arguments
// (note that ChatRequest's positional order is not core::ChatRequest's
// member order). In the positional form only `stream`, `content` and
// `reasoning_content` may be left off the end.
//
// `content` is text, null (empty text) or a list of parts; anything else,
// or any part that does not read, fails with "data did not match any
// variant of untagged enum ChatContent" at the path of `content` and the
// position of its end. `extra_body` and `parameters` are free JSON values
// (a repeated key keeps its first place and its last value).
//
// Messages end with " at line L column C": the line (from 1) and the bytes
// of that line the reader had taken when it failed.

#include <expected>
#include <string>
#include <string_view>

#include "core/types/chat.hpp"

namespace tarsk::gateway {

// Arrays and objects nested deeper than this (the body counted) fail.
inline constexpr int kChatBodyMaxDepth = 127;

struct ChatBodyError {
  enum class Kind {
    Syntax,  // not well-formed JSON, ends early, too deep, trailing text
    Data,    // well-formed, but does not fit the records
  };
  Kind kind = Kind::Data;
  std::string message;  // with " at line L column C"
  std::string path;     // "messages[0].role"; empty at the body's own level
};

std::expected<core::ChatRequest, ChatBodyError> read_chat_request_body(std::string_view body);

}  // namespace tarsk::gateway
