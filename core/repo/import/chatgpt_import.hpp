#pragma once

// A ChatGPT data export: `conversations.json`, on its own or at the root of
// the export's ZIP archive. Each conversation is a tree of message nodes
// linked by `parent`; the conversion keeps the branch the user saw last, in
// order, as records ready to be stored under ids derived from the export's
// own ids ("chatgpt-…"), so that a second import finds them.
//
//   TRY(conversations, import_chatgpt_conversations(path));
//   for (std::size_t i = 0; i < conversations.size(); ++i)
//     ChatGptConversationRecord record = chatgpt_conversation_to_records(conversations[i], i);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

struct ChatGptContent {
  std::optional<std::string> content_type;
  std::vector<base::json::JsonBox> parts;
  std::optional<std::string> text;
};

struct ChatGptMessage {
  std::optional<std::string> id;
  std::optional<std::string> author_role;
  base::json::JsonBox create_time;  // null when absent
  std::optional<ChatGptContent> content;
  std::optional<std::string> status;
  // The metadata flags, set only when the member holds JSON `true`.
  bool visually_hidden = false;
  bool user_system_message = false;
};

struct ChatGptNode {
  std::optional<std::string> id;
  std::optional<ChatGptMessage> message;
  std::optional<std::string> parent;
};

struct ChatGptConversation {
  std::optional<std::string> id;
  std::optional<std::string> title;
  base::json::JsonBox create_time;
  base::json::JsonBox update_time;
  std::optional<std::string> current_node;
  // Node id to node; a node id written twice keeps its first node.
  std::map<std::string, ChatGptNode> mapping;
};

struct ChatGptMessageRecord {
  std::string id;
  std::string role;
  std::string content;
  std::string status;
  std::int64_t created_at = 0;
};

struct ChatGptConversationRecord {
  std::string id;
  std::string title;
  std::vector<ChatGptMessageRecord> messages;
  std::vector<ImportWarning> warnings;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Reads the whole export, or fails as a whole:
//   Io with the system's or the archive reader's message (a checksum that
//     does not match, a file past the size limit included);
//   Validation "Invalid ChatGPT zip export: {e}";
//   Validation "ChatGPT export is missing conversations.json";
//   Validation "Invalid ChatGPT conversations.json: {e}" (not JSON);
//   Validation "Invalid ChatGPT conversations.json structure: {e}".
Result<std::vector<ChatGptConversation>> import_chatgpt_conversations(
    const std::filesystem::path& path);

// The same over the bytes of conversations.json.
Result<std::vector<ChatGptConversation>> parse_chatgpt_conversations(std::string_view bytes);

// One conversation as records; `position` names a conversation without id.
// Never fails: what cannot be carried over becomes a warning.
ChatGptConversationRecord chatgpt_conversation_to_records(const ChatGptConversation& conversation,
                                                          std::size_t position);

// A time value of the export as Unix seconds: a number, or a text holding a
// decimal number or an RFC 3339 date-time; values above 10^10 are
// milliseconds. None for anything else.
std::optional<std::int64_t> chatgpt_time_seconds(const base::json::Json& value);

}  // namespace tarsk::core
