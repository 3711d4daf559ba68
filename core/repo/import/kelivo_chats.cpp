#include "core/repo/import/kelivo_chats.hpp"

#include <nlohmann/json.hpp>

#include "base/json/locate.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// A string-keyed map of integers; a key written twice keeps its last value.
ReadResult<void> read_version_selections(KelivoConversation& record, const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  record.version_selections.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto version = json::read_i64(it.value());
    if (!version) return std::unexpected(version.error());
    record.version_selections[it.key()] = *version;
  }
  return {};
}

ReadResult<void> read_tool_events(KelivoChats& record, const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  record.tool_events.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_array()) {
      return std::unexpected(json::invalid_type(it.value(), "a sequence"));
    }
    std::vector<json::JsonBox> events;
    events.reserve(it.value().size());
    for (const Json& event : it.value()) events.emplace_back(event);
    record.tool_events[it.key()] = std::move(events);
  }
  return {};
}

constexpr auto kKelivoConversationTable = json::record_table<KelivoConversation>(
    "KelivoConversation",
    {
        json::member<&KelivoConversation::id, json::read_string>({"id", true}),
        json::member<&KelivoConversation::title, json::read_string>({"title"}),
        json::member<&KelivoConversation::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&KelivoConversation::updated_at, json::read_optional_string>({"updatedAt"}),
        json::member<&KelivoConversation::message_ids, json::read_string_list>({"messageIds"}),
        json::member<&KelivoConversation::is_pinned, json::read_bool>({"isPinned"}),
        {{"versionSelections"}, read_version_selections},
    },
    false);

constexpr auto kKelivoMessageTable = json::record_table<KelivoMessage>(
    "KelivoMessage",
    {
        json::member<&KelivoMessage::id, json::read_string>({"id", true}),
        json::member<&KelivoMessage::role, json::read_string>({"role", true}),
        json::member<&KelivoMessage::content, json::read_string>({"content"}),
        json::member<&KelivoMessage::timestamp, json::read_optional_string>({"timestamp"}),
        json::member<&KelivoMessage::model_id, json::read_optional_string>({"modelId"}),
        json::member<&KelivoMessage::provider_id, json::read_optional_string>({"providerId"}),
        json::member<&KelivoMessage::total_tokens, json::read_optional_i64>({"totalTokens"}),
        json::member<&KelivoMessage::conversation_id, json::read_string>({"conversationId", true}),
        json::member<&KelivoMessage::reasoning_text, json::read_optional_string>({"reasoningText"}),
        json::member<&KelivoMessage::reasoning_segments_json, json::read_optional_string>(
            {"reasoningSegmentsJson"}),
        json::member<&KelivoMessage::group_id, json::read_optional_string>({"groupId"}),
        json::member<&KelivoMessage::version, json::read_i64>({"version"}),
        json::member<&KelivoMessage::prompt_tokens, json::read_optional_i64>({"promptTokens"}),
        json::member<&KelivoMessage::completion_tokens, json::read_optional_i64>(
            {"completionTokens"}),
        json::member<&KelivoMessage::duration_ms, json::read_optional_i64>({"durationMs"}),
        json::member<&KelivoMessage::translation, json::read_optional_string>({"translation"}),
        json::member<&KelivoMessage::is_streaming, json::read_bool>({"isStreaming"}),
    },
    false);

ReadResult<void> read_kelivo_conversations(KelivoChats& record, const Json& value) {
  auto list =
      json::read_list(value, [](const Json& v) { return kKelivoConversationTable.read(v); });
  if (!list) return std::unexpected(list.error());
  record.conversations = std::move(*list);
  return {};
}

ReadResult<void> read_kelivo_messages(KelivoChats& record, const Json& value) {
  auto list = json::read_list(value, [](const Json& v) { return kKelivoMessageTable.read(v); });
  if (!list) return std::unexpected(list.error());
  record.messages = std::move(*list);
  return {};
}

constexpr auto kKelivoChatsTable =
    json::record_table<KelivoChats>("KelivoChats",
                                    {
                                        {{"conversations"}, read_kelivo_conversations},
                                        {{"messages"}, read_kelivo_messages},
                                        {{"toolEvents"}, read_tool_events},
                                    },
                                    false);

}  // namespace

ReadResult<KelivoChats> decode_kelivo_chats_whole_for_testing(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::ReadError{"expected value" + json::line_column_text(bytes, 0)});
  }
  auto document = json::parse(bytes);
  if (!document) return std::unexpected(document.error());
  json::ReadTrace trace;
  auto chats = kKelivoChatsTable.read(*document);
  if (!chats)
    return std::unexpected(json::ReadError{chats.error().message + trace.position_in(bytes)});
  return chats;
}

ReadResult<KelivoChats> decode_kelivo_chats(std::string_view bytes) {
  // The document starts with its value: a byte-order mark is not skipped.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::ReadError{"expected value" + json::line_column_text(bytes, 0)});
  }
  // The two lists are read an element at a time, each straight into its
  // record, so that the document's tree is never built whole. The error
  // answered is the one a reading of the whole tree meets first: the first
  // in the text, among the first of each list and the rest's.
  std::vector<KelivoConversation> conversations;
  std::vector<KelivoMessage> messages;
  struct Failure {
    std::size_t offset;
    std::string message;
  };
  std::optional<Failure> conversations_failed, messages_failed;
  const auto failure = [&](json::ReadError error, json::ReadTrace& trace,
                           const json::StreamedElement& where) {
    trace.passed_through(where.index);
    trace.passed_through(where.member);
    return Failure{trace.offset_in(bytes), error.message + trace.position_in(bytes)};
  };
  auto document = json::parse_streamed(
      bytes, json::StreamShape{false, {"conversations", "messages"}},
      [&](const json::StreamedElement& where, Json&& element) {
        const bool conversation = where.key == "conversations";
        std::optional<Failure>& failed = conversation ? conversations_failed : messages_failed;
        if (failed) return true;
        json::ReadTrace trace;
        if (conversation) {
          auto read = kKelivoConversationTable.read(element);
          if (!read) {
            failed = failure(std::move(read).error(), trace, where);
          } else {
            conversations.push_back(std::move(*read));
          }
        } else {
          auto read = kKelivoMessageTable.read(element);
          if (!read) {
            failed = failure(std::move(read).error(), trace, where);
          } else {
            messages.push_back(std::move(*read));
          }
        }
        return true;
      });
  if (!document) return std::unexpected(document.error());
  std::optional<Failure> first;
  {
    // The rest of the document, the two lists standing empty in it.
    json::ReadTrace trace;
    auto chats = kKelivoChatsTable.read(*document);
    if (!chats) {
      first = Failure{trace.offset_in(bytes), chats.error().message + trace.position_in(bytes)};
    } else if (!conversations_failed && !messages_failed) {
      chats->conversations = std::move(conversations);
      chats->messages = std::move(messages);
      return chats;
    }
  }
  for (auto& failed : {std::move(conversations_failed), std::move(messages_failed)}) {
    if (failed && (!first || failed->offset < first->offset)) first = failed;
  }
  return std::unexpected(json::ReadError{first->message});
}

}  // namespace tarsk::core
