#pragma once

// A ChatGPT data export: `conversations.json`, on its own or at the root of
// the export's ZIP archive. Each conversation is a tree of message nodes
// linked by `parent`; the conversion keeps the branch the user saw last, in
// order, as records ready to be stored under ids derived from the export's
// own ids ("chatgpt-…"), so that a second import finds them.
//
//   ImportStream source = TRY(open_chatgpt_export(path));
//   TRY(read_chatgpt_export(source, [&] { return open_chatgpt_export(path); },
//                           [&](ChatGptConversation&& c, std::size_t i) {
//     ChatGptConversationRecord record = chatgpt_conversation_to_records(c, i);
//     ...
//   }));
//
// The export is read one conversation at a time: what the reader holds is
// the piece of the file being read and the conversation being built, never
// the whole file or its parsed tree. Its common shape is read quickly
// (chatgpt_quick_read.hpp); anything else, and every failure, by the strict
// reader, which may read the export again from its start for that.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"
#include "core/repo/import/import_zip.hpp"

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

// Takes one conversation read and its position in the list; a failure stops
// the reading and is answered by it.
using ChatGptConversationSink =
    std::function<Result<void>(ChatGptConversation&&, std::size_t position)>;

// Opens the export again, for a reading that begins again from its start.
using ChatGptExportOpener = std::function<Result<ImportStream>()>;

// Opens the export: conversations.json in a file whose extension is "zip"
// (any case), else the file itself, of any size. Errors:
//   Io with the system's or the archive reader's message (a path that is
//     not a regular file and an entry that is a symbolic link included);
//   Validation "Invalid ChatGPT zip export: {e}";
//   Validation "ChatGPT export is missing conversations.json".
Result<ImportStream> open_chatgpt_export(const std::filesystem::path& path);

// Reads the opened export, handing each conversation to `on_conversation`
// as soon as it is read, in file order, each once; `reopen` opens it again
// when the strict reader has to read it from its start. The export is read
// whole or not at all: when it fails, the conversations handed over so far
// are to be dropped by the taker. Errors, in this order of precedence:
//   Io with the archive reader's or the system's message (an entry that is
//     damaged: a checksum that does not match, a stream that inflates past
//     its declared size);
//   Validation "Invalid ChatGPT conversations.json: {e}" (not JSON);
//   Validation "Invalid ChatGPT conversations.json structure: {e}";
// and the taker's failure, which stops the reading at once.
// The error of `reopen` too, when it fails.
Result<void> read_chatgpt_export(ImportStream& source, const ChatGptExportOpener& reopen,
                                 const ChatGptConversationSink& on_conversation);

// The same over the bytes of conversations.json.
Result<void> read_chatgpt_conversations(std::string_view bytes,
                                        const ChatGptConversationSink& on_conversation,
                                        ImportReading reading = ImportReading::Quick);

// Every conversation of the export in a list, with the errors of the two
// above together.
Result<std::vector<ChatGptConversation>> import_chatgpt_conversations(
    const std::filesystem::path& path);
Result<std::vector<ChatGptConversation>> parse_chatgpt_conversations(
    std::string_view bytes, ImportReading reading = ImportReading::Quick);

// One conversation as records; `position` names a conversation without id.
// The messages are stamped in the order of the branch (thread_stamps): a
// message's own time, unless it is missing or earlier than the message's
// before it. Never fails: what cannot be carried over becomes a warning.
ChatGptConversationRecord chatgpt_conversation_to_records(const ChatGptConversation& conversation,
                                                          std::size_t position);

// A time value of the export as Unix seconds: a number, or a text holding a
// decimal number or an RFC 3339 date-time; values above 10^10 are
// milliseconds. None for anything else.
std::optional<std::int64_t> chatgpt_time_seconds(const base::json::Json& value);

}  // namespace tarsk::core
