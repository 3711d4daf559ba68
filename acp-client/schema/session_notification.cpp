/*
 * Reads the params of session update and elicitation completion notifications into records. For an
 * update, the tag text selects a kind, and the kind decides which members are checked. Only the
 * content block, the mode id and the configuration options are copied into typed fields;
 * everything else is reached through the JSON kept whole in the update. A failed check fails the
 * update, and with it the notification that carries it.
 */
#include "acp-client/schema/session_notification.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/record_table.hpp"

namespace tarsk::acp::schema {
namespace {

using json::member;

// Must stay in the order of SessionUpdateKind, since read_update_value casts the index to that
// enum: "plan" is at index 5, which is SessionUpdateKind::Plan. A new kind goes at the same
// position in both, before Other, which has no text here.
constexpr std::array<std::string_view, 11> kUpdateKinds = {"user_message_chunk",
                                                           "agent_message_chunk",
                                                           "agent_thought_chunk",
                                                           "tool_call",
                                                           "tool_call_update",
                                                           "plan",
                                                           "available_commands_update",
                                                           "current_mode_update",
                                                           "config_option_update",
                                                           "session_info_update",
                                                           "usage_update"};

// Checks one required member of an update.
ReadResult<const Json*> required_member(const Json& update, std::string_view name) {
  // Only presence is tested. A member that is there but null is returned like any other, and its
  // type is left for the caller to check.
  auto found = update.find(std::string(name));
  if (found == update.end()) return std::unexpected(json::missing_field(name));
  // Points into update, so it must not outlive that JSON value.
  return &*found;
}

// Only checks the member and does not hand back its text; a caller that wants the text looks it up
// again.
ReadResult<void> required_text(const Json& update, std::string_view name) {
  auto member = required_member(update, name);
  if (!member) return std::unexpected(std::move(member).error());
  if (!(*member)->is_string()) return std::unexpected(json::invalid_type(**member, "a string"));
  return {};
}

ReadResult<void> required_array(const Json& update, std::string_view name) {
  auto member = required_member(update, name);
  if (!member) return std::unexpected(std::move(member).error());
  if (!(*member)->is_array()) return std::unexpected(json::invalid_type(**member, "a sequence"));
  return {};
}

// The number is parsed to prove that it fits an unsigned 64-bit integer and is then dropped. It
// stays available in the update's JSON.
ReadResult<void> required_u64(const Json& update, std::string_view name) {
  auto member = required_member(update, name);
  if (!member) return std::unexpected(std::move(member).error());
  auto read = json::read_u64(**member);
  if (!read) return std::unexpected(std::move(read).error());
  return {};
}

ReadResult<SessionUpdate> read_update_value(const Json& value) {
  if (!value.is_object())
    return std::unexpected(json::invalid_type(value, "internally tagged enum SessionUpdate"));
  auto tag = value.find("sessionUpdate");
  if (tag == value.end()) return std::unexpected(json::missing_field("sessionUpdate"));
  if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "a string"));
  SessionUpdate update;
  update.kind_text = tag->get<std::string>();
  // A text with no match leaves kind at its default, Other. That is not an error: the update then
  // skips all member checks and keeps its kind_text.
  for (std::size_t i = 0; i < kUpdateKinds.size(); ++i)
    if (kUpdateKinds[i] == update.kind_text) update.kind = static_cast<SessionUpdateKind>(i);

  switch (update.kind) {
    case SessionUpdateKind::UserMessageChunk:
    case SessionUpdateKind::AgentMessageChunk:
    case SessionUpdateKind::AgentThoughtChunk: {
      auto content = required_member(value, "content");
      if (!content) return std::unexpected(std::move(content).error());
      auto block = read_content_block(**content);
      if (!block) return std::unexpected(std::move(block).error());
      update.content = std::move(*block);
      break;
    }
    // A tool call's id may come as "tool_call_id", or not at all; the
    // runtime reads it (and the title) from the update as it is.
    case SessionUpdateKind::ToolCall:
    case SessionUpdateKind::ToolCallUpdate:
      break;
    // Only the array itself is checked here, not its entries; the same goes for the commands
    // below.
    case SessionUpdateKind::Plan: {
      auto entries = required_array(value, "entries");
      if (!entries) return std::unexpected(std::move(entries).error());
      break;
    }
    case SessionUpdateKind::AvailableCommandsUpdate: {
      auto commands = required_array(value, "availableCommands");
      if (!commands) return std::unexpected(std::move(commands).error());
      break;
    }
    case SessionUpdateKind::CurrentModeUpdate: {
      auto mode = required_text(value, "currentModeId");
      if (!mode) return std::unexpected(std::move(mode).error());
      // The lookup cannot miss, and get cannot meet another type, because required_text has just
      // found this member to be a string.
      update.current_mode_id = value.find("currentModeId")->get<std::string>();
      break;
    }
    case SessionUpdateKind::ConfigOptionUpdate: {
      auto options = required_member(value, "configOptions");
      if (!options) return std::unexpected(std::move(options).error());
      // Options that do not read are dropped, so one bad option does not lose the whole update,
      // and config_options can end up with fewer elements than the array sent.
      auto read = read_session_config_options_skipping(**options);
      if (!read) return std::unexpected(std::move(read).error());
      update.config_options = std::move(*read);
      break;
    }
    case SessionUpdateKind::UsageUpdate: {
      auto used = required_u64(value, "used");
      if (!used) return std::unexpected(std::move(used).error());
      auto size = required_u64(value, "size");
      if (!size) return std::unexpected(std::move(size).error());
      break;
    }
    // Nothing is required for these. They are listed in place of a default label so that a
    // compiler with switch warnings on can point out a newly added kind that has no case.
    case SessionUpdateKind::SessionInfoUpdate:
    case SessionUpdateKind::Other:
      break;
  }
  // Done last, so only an update that passed its checks is stored. It holds the full object,
  // including the tag and the members already copied into typed fields.
  update.json = json::read_any(value);
  return update;
}

// Fits read_update_value to the form a table row calls, which receives the record to fill. The
// record's update is assigned only after a successful read.
ReadResult<void> read_update_member(SessionNotification& record, const Json& value) {
  auto update = read_update_value(value);
  if (!update) return std::unexpected(std::move(update).error());
  record.update = std::move(*update);
  return {};
}

constexpr auto kNotificationTable = json::record_table<SessionNotification>(
    "SessionNotification",
    {
        member<&SessionNotification::session_id, text_member>({"sessionId", true}),
        {{"update", true}, &read_update_member},
        member<&SessionNotification::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kCompleteTable = json::record_table<CompleteElicitationNotification>(
    "CompleteElicitationNotification",
    {
        member<&CompleteElicitationNotification::elicitation_id, text_member>(
            {"elicitationId", true}),
        member<&CompleteElicitationNotification::meta, lenient_object>({"_meta"}),
    },
    false);

}  // namespace

// Uses the same reader as the "update" row of kNotificationTable, so an update read on its own
// follows the same rules as one inside a notification.
ReadResult<SessionUpdate> read_session_update(const Json& value) {
  return read_update_value(value);
}

ReadResult<SessionNotification> read_session_notification(const Json& value) {
  return kNotificationTable.read(value);
}

ReadResult<CompleteElicitationNotification> read_complete_elicitation(const Json& value) {
  return kCompleteTable.read(value);
}

}  // namespace tarsk::acp::schema
