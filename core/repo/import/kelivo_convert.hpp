#pragma once

// Kelivo keeps every version of every reply as a message of one flat list;
// a failed request leaves an assistant message whose text is the error.
// These rules choose the messages that were visible, arrange them into user
// turns with reply versions (a failed request and its retry of the same
// prompt become one turn), and build each stored message. Pure functions;
// only a message without a usable time reads the clock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/entity/messages.hpp"
#include "core/repo/import/kelivo_chats.hpp"

namespace tarsk::core {

using KelivoToolEvents = std::map<std::string, std::vector<base::json::JsonBox>>;

// Conversation id to its chosen messages in order (pointers into the
// chats' message list, which must outlive the map).
using KelivoVisibleChains = std::unordered_map<std::string, std::vector<const KelivoMessage*>>;

struct KelivoPlannedMessage {
  std::optional<std::string> parent_id;
  const KelivoMessage* message = nullptr;
  std::uint32_t version_index = 0;
  bool active = true;
};

KelivoVisibleChains build_kelivo_visible_chains(const KelivoChats& chats);

std::vector<KelivoPlannedMessage> plan_kelivo_conversation_messages(
    const std::vector<const KelivoMessage*>& visible, const KelivoToolEvents& tool_events);

// The trace of a failed request: "HttpException:", "DioException:" or
// "Exception: HTTP " after leading white space.
bool is_kelivo_error_text(std::string_view text);

bool kelivo_message_has_content(const KelivoMessage& message, const KelivoToolEvents& tool_events);

// Markers stripped, white-space runs collapsed to one space.
std::string normalize_kelivo_prompt_text(std::string_view text);

std::optional<std::string> kelivo_message_reasoning(const KelivoMessage& message);

struct KelivoMessageContext {
  std::string conversation_id;
  std::string provider_id;
  std::string model_id;
  // Kelivo provider id to stored provider id.
  const std::map<std::string, std::string>* provider_map = nullptr;
  const KelivoToolEvents* tool_events = nullptr;
  std::string attachments_json = "[]";
  // The message's stamp in its thread (thread_stamps); none: its own time,
  // else the time of the conversion.
  std::optional<std::int64_t> created_at = std::nullopt;
};

MessageRow convert_kelivo_message(const KelivoPlannedMessage& planned,
                                  const KelivoMessageContext& context);

}  // namespace tarsk::core
