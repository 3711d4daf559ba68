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
//     conversations down to the kind of each JSON value;
//   - the quick reading given the text in pieces of varying size (1 to 17
//     bytes, picked by the input's own bytes, and 64 KiB) ends the same
//     way and hands over the same conversations whatever the pieces: the
//     first ones the strict reader reads, and all of them when it reads the
//     list whole.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "core/repo/import/chatgpt_import.hpp"
#include "core/repo/import/chatgpt_quick_read.hpp"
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

// The quick reading of `text` given in pieces whose sizes `piece(n)` picks
// for the n-th one, with the conversations it handed over.
template <typename Piece>
core::ChatGptQuickRead read_in_pieces(std::string_view text, Piece&& piece,
                                      std::vector<core::ChatGptConversation>& handed) {
  std::size_t given = 0, pieces = 0;
  const base::json::TextSource source = [&](std::span<char> out) {
    const std::size_t n =
        std::min({out.size(), static_cast<std::size_t>(piece(pieces++)), text.size() - given});
    std::copy_n(text.data() + given, n, out.data());
    given += n;
    return n;
  };
  return core::read_chatgpt_list_quickly(
      source, [&](core::ChatGptConversation&& conversation, std::size_t) {
        handed.push_back(std::move(conversation));
        return core::Result<void>();
      });
}

void check_reading_in_pieces(std::string_view text) {
  std::vector<core::ChatGptConversation> strict;
  const auto strict_read = core::read_chatgpt_conversations(
      text,
      [&](core::ChatGptConversation&& conversation, std::size_t) {
        strict.push_back(std::move(conversation));
        return core::Result<void>();
      },
      core::ImportReading::Strict);
  std::vector<core::ChatGptConversation> whole;
  const core::ChatGptQuickRead first = read_in_pieces(
      text, [](std::size_t) { return std::size_t{64} << 10; }, whole);
  FUZZ_CHECK(first.end != core::ChatGptQuickRead::End::Stopped);
  FUZZ_CHECK(whole.size() == first.handed_over && whole.size() <= strict.size());
  for (std::size_t i = 0; i < whole.size(); ++i)
    FUZZ_CHECK(core::import_testing::same_chatgpt_conversation(whole[i], strict[i]));
  if (first.end == core::ChatGptQuickRead::End::Read)
    FUZZ_CHECK(strict_read.has_value() && whole.size() == strict.size());
  std::vector<core::ChatGptConversation> cut;
  const core::ChatGptQuickRead again = read_in_pieces(
      text,
      [&](std::size_t n) {
        return text.empty() ? 1 : 1 + static_cast<unsigned char>(text[n % text.size()]) % 17;
      },
      cut);
  FUZZ_CHECK(again.end == first.end && again.handed_over == first.handed_over);
  FUZZ_CHECK(cut.size() == whole.size());
  for (std::size_t i = 0; i < cut.size(); ++i)
    FUZZ_CHECK(core::import_testing::same_chatgpt_conversation(cut[i], whole[i]));
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(chatgpt_import)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_reading_in_pieces(text);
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
