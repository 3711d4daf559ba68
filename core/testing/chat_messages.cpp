/*
 * Short builders for chat messages, whose parts nest as plain values, so a whole history can be
 * written as one expression.
 */
#include "core/testing/chat_messages.hpp"

#include <utility>

namespace tarsk::core::chat_testing {

ChatMessage text(std::string role, std::string content) {
  return text_message(std::move(role), std::move(content));
}

ChatMessage parts(std::string role, std::vector<ContentPart> content) {
  ChatMessage message;
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

ContentPart text_part(std::string value) {
  // The members are given by position: type, text, image. A text part leaves the image empty, and
  // an image part the text.
  return ContentPart{"text", std::move(value), std::nullopt};
}

ContentPart image_part(std::string url) {
  return ContentPart{"image_url", std::nullopt, ImageUrl{std::move(url)}};
}

ToolCall call(std::string id, std::string name, std::string arguments) {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(arguments)}};
}

// Takes the message by value and replaces its calls, leaving its role and content as built.
ChatMessage with_calls(ChatMessage message, std::vector<ToolCall> calls) {
  message.tool_calls = std::move(calls);
  return message;
}

ChatMessage tool_result(std::optional<std::string> id, ChatContent content) {
  ChatMessage message;
  message.role = "tool";
  message.content = std::move(content);
  message.tool_call_id = std::move(id);
  return message;
}

}  // namespace tarsk::core::chat_testing
