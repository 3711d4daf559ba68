#pragma once

// The params of a "session/update" notification: "sessionId", "update" (one
// session update, tagged by its member "sessionUpdate") and "_meta".
//
// The update is kept whole as the agent wrote it (`json`, the form the
// interface receives as a tool call's or a plan's raw value), beside its kind
// and the few parts the runtime acts on. The kinds the application knows
// are checked for their required members:
//   user_message_chunk, agent_message_chunk, agent_thought_chunk
//       "content" (a content block)
//   tool_call, tool_call_update
//                             nothing: the id ("toolCallId", else
//                             "tool_call_id") and the title are read by the
//                             runtime, which goes on without them
//   plan                      "entries" (array)
//   available_commands_update "availableCommands" (array)
//   current_mode_update       "currentModeId" (text)
//   config_option_update      "configOptions" (array of options; elements
//                             that do not read are dropped)
//   session_info_update       nothing
//   usage_update              "used", "size" (unsigned integers)
// An update of another kind (a newer protocol's) reads as it is, with its
// kind text, for the runtime to pass over.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "acp-client/schema/content_block.hpp"
#include "acp-client/schema/fields.hpp"
#include "acp-client/schema/session_config.hpp"

namespace tarsk::acp::schema {

enum class SessionUpdateKind {
  UserMessageChunk,
  AgentMessageChunk,
  AgentThoughtChunk,
  ToolCall,
  ToolCallUpdate,
  Plan,
  AvailableCommandsUpdate,
  CurrentModeUpdate,
  ConfigOptionUpdate,
  SessionInfoUpdate,
  UsageUpdate,
  Other,
};

struct SessionUpdate {
  SessionUpdateKind kind = SessionUpdateKind::Other;
  std::string kind_text;  // the "sessionUpdate" text
  JsonBox json;           // the whole update as written
  // Chunks: the content block.
  std::optional<ContentBlock> content;
  // current_mode_update: the new mode id.
  std::optional<std::string> current_mode_id;
  // config_option_update: the options that read.
  std::vector<SessionConfigOption> config_options;
};

struct SessionNotification {
  std::string session_id;
  SessionUpdate update;
  std::optional<JsonBox> meta;
};

ReadResult<SessionUpdate> read_session_update(const Json& value);
ReadResult<SessionNotification> read_session_notification(const Json& value);

// The params of "elicitation/complete": "elicitationId", "_meta".
struct CompleteElicitationNotification {
  std::string elicitation_id;
  std::optional<JsonBox> meta;
};
ReadResult<CompleteElicitationNotification> read_complete_elicitation(const Json& value);

}  // namespace tarsk::acp::schema
