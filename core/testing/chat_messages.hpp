#pragma once

// Chat messages written briefly for the request-conversion tests:
//
//   using namespace core::chat_testing;
//   std::vector<core::ChatMessage> history = {
//       text("user", "hi"),
//       parts("user", {text_part("look"), image_part("data:image/png;base64,AAAA")}),
//       with_calls(text("assistant", ""), {call("c1", "lookup", R"({"q":1})")}),
//       tool_result("c1", "found")};

#include <optional>
#include <string>
#include <vector>

#include "core/types/chat.hpp"

namespace tarsk::core::chat_testing {

ChatMessage text(std::string role, std::string content);
ChatMessage parts(std::string role, std::vector<ContentPart> content);
ContentPart text_part(std::string value);
ContentPart image_part(std::string url);
// A function call with its arguments as JSON text.
ToolCall call(std::string id, std::string name, std::string arguments);
ChatMessage with_calls(ChatMessage message, std::vector<ToolCall> calls);
// A "tool" message answering the call `id`.
ChatMessage tool_result(std::optional<std::string> id, ChatContent content);

}  // namespace tarsk::core::chat_testing
