/*
 * Turns the stored text of an agent history into engine messages plus a parallel list of prompt
 * ids, and back again. The ids have no link to their messages other than order: the n-th id
 * belongs to the n-th message for which is_prompt_entry holds, so loading, writing and cutting all
 * walk the messages with that same test. The regenerate cut works on a loaded context and returns
 * a shorter one that keeps this pairing.
 */
#include "app/commands/agent/agent_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using Json = json::Json;

constexpr std::array<std::string_view, 2> kRoles = {"user", "assistant"};
// The position of a field here is the index that read_stored_message switches on, so both must
// change together. The flag marks a required field: a message without content is refused, one
// without the id key is not.
constexpr json::Field kStoredMessageFields[] = {
    {"role", true}, {"content", true}, {kAgentUserMessageIdKey, false}};

struct StoredMessage {
  cadrel::EngineMessage message;
  std::optional<std::string> user_message_id;
};

json::ReadResult<StoredMessage> read_stored_message(const Json& value) {
  StoredMessage stored;
  auto done = json::read_record(
      value,
      json::RecordShape{
          .name = "StoredMessage", .fields = kStoredMessageFields, .positional = false},
      [&](std::size_t field, const Json& v) -> json::ReadResult<void> {
        switch (field) {
          case 0:
            return json::assign(stored.message.role, v, [](const Json& role) {
              return json::read_enum<cadrel::ApiRole>(role, kRoles);
            });
          case 1:
            return json::assign(stored.message.content, v, [](const Json& blocks) {
              return json::read_list(blocks, cadrel::read_content_block);
            });
          default:
            // Index 2, the id. An absent key and an explicit null both leave it none.
            return json::assign(stored.user_message_id, v, json::read_optional_string);
        }
      });
  if (!done) return std::unexpected(std::move(done).error());
  return stored;
}

}  // namespace

// One tool result among other blocks is enough to disqualify a message. A user message with no
// blocks at all counts as a prompt, since none_of is true for an empty range.
bool is_prompt_entry(const cadrel::EngineMessage& message) {
  if (message.role != cadrel::ApiRole::User) return false;
  return std::none_of(message.content.begin(), message.content.end(), [](const auto& block) {
    return std::holds_alternative<cadrel::ToolResultBlock>(block);
  });
}

std::expected<LoadedAgentContext, std::string> load_agent_context(
    const std::optional<std::string>& stored) {
  LoadedAgentContext loaded;
  if (!stored) return loaded;
  auto fail = [](const json::ReadError& error) {
    return std::unexpected(std::string(kReadAgentContextPrefix) + error.message);
  };
  auto value = json::parse(*stored);
  if (!value) return fail(value.error());
  auto messages = json::read_list(*value, read_stored_message);
  if (!messages) return fail(messages.error());
  for (auto& entry : *messages) {
    // The test needs the content, so it has to run before the message is moved out below.
    if (is_prompt_entry(entry.message))
      loaded.prompt_ids.push_back(std::move(entry.user_message_id));
    loaded.engine_messages.push_back(std::move(entry.message));
  }
  return loaded;
}

std::expected<std::string, std::string> serialize_agent_context(
    const std::vector<cadrel::EngineMessage>& messages, const PromptIds* prompt_ids) {
  // This check is what keeps the unchecked indexing in the loop below within range.
  if (prompt_ids) {
    auto prompts = std::count_if(messages.begin(), messages.end(), is_prompt_entry);
    if (static_cast<std::size_t>(prompts) != prompt_ids->size())
      return std::unexpected(std::string(kSerializeAgentContextPrefix) +
                             std::string(kAgentContextMismatchText));
  }
  Json out = Json::array();
  std::size_t next_id = 0;
  for (const auto& message : messages) {
    Json element = cadrel::message_json(message);
    if (prompt_ids && is_prompt_entry(message)) {
      // The slot is used up even when it holds no id, otherwise later ids would shift. With {"m1",
      // none}, the first prompt gets the key, the second gets none.
      const auto& id = (*prompt_ids)[next_id++];
      if (id) element[std::string(kAgentUserMessageIdKey)] = *id;
    }
    out.push_back(std::move(element));
  }
  auto text = json::compact_strict(out);
  if (!text) return std::unexpected(std::string(kSerializeAgentContextPrefix) + text.error());
  return *text;
}

std::vector<std::string> list_active_user_message_ids(const std::vector<core::Message>& active) {
  std::vector<std::string> ids;
  for (const auto& message : active)
    if (message.role == core::MessageRole::user) ids.push_back(message.id);
  return ids;
}

// Works in two steps: first it settles whether prompts without an id may stay, then it walks the
// messages turn by turn and copies the turns that pass. The context is taken by value because its
// messages and ids are moved into the result.
std::expected<LoadedAgentContext, std::string> cut_context_for_regenerate(
    LoadedAgentContext context, const std::vector<std::string>& active_user_ids,
    std::string_view target) {
  auto found = std::find(active_user_ids.begin(), active_user_ids.end(), target);
  if (found == active_user_ids.end()) return std::unexpected(std::string(kRegenMessageMissingText));
  const std::size_t position = static_cast<std::size_t>(found - active_user_ids.begin());

  // Whether prompts without an id stay. If the target's id is in the history, they stay unless the
  // target is first among the active ids. If it is not and the target is first, nothing can
  // precede it, so they go. If it is not and the target comes later, a prompt without an id might
  // be the target itself, so the cut is refused.
  bool keep_untracked = true;
  bool target_tracked = std::any_of(context.prompt_ids.begin(), context.prompt_ids.end(),
                                    [&](const auto& id) { return id && *id == target; });
  if (target_tracked) {
    keep_untracked = position > 0;
  } else if (position == 0) {
    keep_untracked = false;
  } else if (std::any_of(context.prompt_ids.begin(), context.prompt_ids.end(),
                         [](const auto& id) { return !id; })) {
    return std::unexpected(std::string(kHistoryUntrackedText));
  }

  // With active ids {a, c, d} and target d the position is 2: a (0) and c (1) pass, d fails
  // because 2 < 2 is false, and an id outside the list fails too.
  auto older_active = [&](const std::string& id) {
    auto at = std::find(active_user_ids.begin(), active_user_ids.end(), id);
    return at != active_user_ids.end() &&
           static_cast<std::size_t>(at - active_user_ids.begin()) < position;
  };

  LoadedAgentContext kept;
  std::size_t cursor = 0;
  // Starts false, so messages ahead of the first prompt are dropped; after that it holds the
  // verdict of the latest prompt for the replies and tool results that follow it.
  bool turn_kept = false;
  for (auto& message : context.engine_messages) {
    if (is_prompt_entry(message)) {
      // Fewer ids than prompts ends in an error instead of a read past the end of the list.
      if (cursor >= context.prompt_ids.size())
        return std::unexpected(std::string(kMissingPromptIdText));
      auto& id = context.prompt_ids[cursor++];
      // Decided while the id is still intact, as it is moved into the result just below.
      turn_kept = id ? older_active(*id) : keep_untracked;
      if (turn_kept) {
        kept.engine_messages.push_back(std::move(message));
        kept.prompt_ids.push_back(std::move(id));
      }
    } else if (turn_kept) {
      kept.engine_messages.push_back(std::move(message));
    }
  }
  return kept;
}

}  // namespace tarsk::app
