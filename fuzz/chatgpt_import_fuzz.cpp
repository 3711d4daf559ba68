// The ChatGPT export reader and its conversion, over conversations.json text.
//
// Whatever the input:
//   - it reads as a list or fails with one of the reader's Validation texts;
//   - each conversation converts: a "chatgpt-" id, a title with nothing to
//     trim, messages with distinct "chatgpt-" ids, one of the four roles, a
//     text that is not blank, "complete" or "error";
//   - never more messages than message nodes;
//   - every warning has one of the two codes and names its message;
//   - converting twice gives the same ids, texts and warnings;
//   - the export read from a file (in pieces, as an import reads it) gives
//     the same answer as the text read whole: the same error text, or
//     conversations with the same ids;
//   - the quick reading (and the strict reader for what it leaves) gives
//     what the strict reader alone gives: the same error text, or the same
//     conversations down to the kind of each JSON value.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/repo/import/chatgpt_import.hpp"
#include "core/testing/import_readings.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::chatgpt_import_target {
namespace {

using namespace tarsk;

bool is_trimmed(std::string_view text) { return base::unicode::trim_white_space(text) == text; }

// A file of this process's own for the input (fuzz::process_folder).
const std::string& input_file() {
  static const std::string path = (fuzz::process_folder() / "chatgpt.json").string();
  return path;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(chatgpt_import)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = core::parse_chatgpt_conversations(text);
  {
    auto strict = core::parse_chatgpt_conversations(text, core::ImportReading::Strict);
    FUZZ_CHECK(strict.has_value() == parsed.has_value());
    if (!parsed) {
      FUZZ_CHECK(strict.error().display() == parsed.error().display());
    } else {
      FUZZ_CHECK(strict->size() == parsed->size());
      for (std::size_t i = 0; i < parsed->size(); ++i)
        FUZZ_CHECK(core::import_testing::same_chatgpt_conversation((*strict)[i], (*parsed)[i]));
    }
  }
  {
    std::ofstream(input_file(), std::ios::binary | std::ios::trunc) << text;
    auto from_file = core::import_chatgpt_conversations(input_file());
    FUZZ_CHECK(from_file.has_value() == parsed.has_value());
    if (!parsed) {
      FUZZ_CHECK(from_file.error().display() == parsed.error().display());
    } else {
      FUZZ_CHECK(from_file->size() == parsed->size());
      for (std::size_t i = 0; i < parsed->size(); ++i)
        FUZZ_CHECK((*from_file)[i].id == (*parsed)[i].id);
    }
  }
  if (!parsed) {
    FUZZ_CHECK(parsed.error().kind() == core::CoreError::Kind::Validation);
    FUZZ_CHECK(parsed.error().message().starts_with("Invalid ChatGPT conversations.json"));
    return 0;
  }
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const core::ChatGptConversation& conversation = (*parsed)[i];
    const core::ChatGptConversationRecord record =
        core::chatgpt_conversation_to_records(conversation, i);
    FUZZ_CHECK(record.id.starts_with("chatgpt-") && record.id.size() > 8);
    FUZZ_CHECK(!record.title.empty() && is_trimmed(record.title));
    std::size_t message_nodes = 0;
    for (const auto& [id, node] : conversation.mapping) message_nodes += node.message ? 1 : 0;
    FUZZ_CHECK(record.messages.size() <= message_nodes);
    std::set<std::string> ids;
    for (const core::ChatGptMessageRecord& message : record.messages) {
      FUZZ_CHECK(message.id.starts_with("chatgpt-"));
      FUZZ_CHECK(ids.insert(message.id).second);
      FUZZ_CHECK(message.role == "user" || message.role == "assistant" ||
                 message.role == "system" || message.role == "tool");
      FUZZ_CHECK(!base::unicode::trim_white_space(message.content).empty());
      FUZZ_CHECK(message.status == "complete" || message.status == "error");
    }
    for (const core::ImportWarning& warning : record.warnings) {
      FUZZ_CHECK(warning.code == "unsupported_content_part" ||
                 warning.code == "unsupported_content_type");
      FUZZ_CHECK(warning.source_id.has_value());
    }
    const core::ChatGptConversationRecord again =
        core::chatgpt_conversation_to_records(conversation, i);
    FUZZ_CHECK(again.id == record.id && again.warnings == record.warnings);
    FUZZ_CHECK(again.messages.size() == record.messages.size());
    for (std::size_t m = 0; m < record.messages.size(); ++m) {
      FUZZ_CHECK(again.messages[m].id == record.messages[m].id);
      FUZZ_CHECK(again.messages[m].content == record.messages[m].content);
    }
  }
  return 0;
}

}  // namespace tarsk::fuzz::chatgpt_import_target
