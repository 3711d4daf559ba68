/*
 * Turns a conversation and its messages into one string, either JSON built as an ordered document
 * or Markdown appended message by message. The functions keep no state and use the messages in the
 * order they are given; the format parser only maps a name to the enum and leaves the choice of
 * exporter to the caller.
 */
#include "core/repo/conversation/conversation_export.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes null just like a non-finite one, so the key is still written.
Json widened(const std::optional<float>& value) {
  if (!value || !std::isfinite(*value)) return Json();
  return Json(static_cast<double>(*value));
}

std::string_view role_label(MessageRole role) {
  switch (role) {
    case MessageRole::system:
      return "System";
    case MessageRole::user:
      return "User";
    case MessageRole::assistant:
      return "Assistant";
    case MessageRole::tool:
      return "Tool";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new role is not handled.
  return "Assistant";
}

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  if (text == "json") return ExportFormat::json;
  if (text == "markdown") return ExportFormat::markdown;
  return std::nullopt;
}

std::string export_conversation_json(const Conversation& conversation,
                                     const std::vector<Message>& messages) {
  Json record = conversation_to_json(conversation);
  // Replaces the value the general conversion may have put under this key; an ordered object keeps
  // an existing key in its place.
  record["temperature"] = widened(conversation.temperature);
  record["top_p"] = widened(conversation.top_p);
  record["frequency_penalty"] = widened(conversation.frequency_penalty);
  Json document = Json::object();
  document["conversation"] = std::move(record);
  document["messages"] = messages_to_json(messages);
  return base::json::pretty(document, 2);
}

std::string export_conversation_markdown(const Conversation& conversation,
                                         const std::vector<Message>& messages) {
  std::string text = fmt::format("# {}\n\n", conversation.title);
  for (const auto& message : messages)
    text += fmt::format("## {}\n\n{}\n\n", role_label(message.role), message.content);
  return text;
}

}  // namespace tarsk::core
