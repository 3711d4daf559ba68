/*
 * Turns decoded Kelivo chats into message rows in three steps. build_kelivo_visible_chains picks
 * one version from each reply group, plan_kelivo_conversation_messages links the picked messages
 * into turns with parents and version numbers, and convert_kelivo_message builds a row from one
 * planned message and its context. Chains, blocks and plans hold raw pointers into the chats'
 * message list, so that list must stay alive and unmoved until the last row is built. The
 * error-text and has-content rules are shared by several steps, so a change to either one alters
 * which messages are kept or shown.
 */
#include "core/repo/import/kelivo_convert.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/json/parse.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/repo/import/kelivo_attachments.hpp"
#include "core/repo/import/kelivo_text.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using base::unicode::trim_white_space;

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Absent and blank text count alike. After a true result the optional may be dereferenced, but its
// text still has its outer white space.
bool present(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// Returns a reference into the message, not a copy, because callers keep string views of the key.
// A group id is compared untrimmed, so " g" and "g" are two groups.
const std::string& version_group_key(const KelivoMessage& message) {
  return present(message.group_id) ? *message.group_id : message.id;
}

// Either a user message with the replies that follow it, or, when user is null, one message that
// stands alone in the thread.
struct KelivoBlock {
  const KelivoMessage* user = nullptr;
  std::vector<const KelivoMessage*> replies;
};

// The reply shown: the last one that is no error text, else the last one.
std::size_t active_reply(const std::vector<const KelivoMessage*>& replies) {
  // The test comes before the decrement, so the unsigned index ends at 0 instead of wrapping. The
  // list must not be empty. Replies [ok, error] give 0, and [error, error] give 1.
  for (std::size_t i = replies.size(); i-- > 0;) {
    if (!is_kelivo_error_text(replies[i]->content)) return i;
  }
  return replies.size() - 1;
}

}  // namespace

bool is_kelivo_error_text(std::string_view text) {
  // The trimmed view points into text, so the difference of the two data pointers is the number of
  // leading white-space bytes: 2 for "  HttpException: 2".
  const std::string_view trimmed = trim_white_space(text);
  // Only the leading white space goes: keep the text up to its original end.
  const std::string_view rest = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  // The match is case-sensitive and only at the start, so a reply that quotes an error further on
  // is no error. The third prefix ends in a space, which a full trim would take from a text that
  // stops there.
  return rest.starts_with("HttpException:") || rest.starts_with("DioException:") ||
         rest.starts_with("Exception: HTTP ");
}

// Words are copied byte for byte with one space between them, so " hi\n" gives "hi" and "hi
// there" gives "hi there". Letter case is kept: "Hi" and "hi" remain different prompts.
std::string normalize_kelivo_prompt_text(std::string_view text) {
  const std::string stripped = strip_kelivo_attachment_markers(text);
  std::string out;
  std::size_t pos = 0;
  // The start of the word being read; npos means that no word is open, which makes flush do
  // nothing on a run of white space.
  std::size_t word_start = std::string::npos;
  const auto flush = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!out.empty()) out += ' ';
    out.append(stripped, word_start, end - word_start);
    word_start = std::string::npos;
  };
  while (pos < stripped.size()) {
    // Invalid UTF-8 is not taken as white space and stays in the word. The loop relies on the
    // decoder giving a length above zero for such bytes too.
    const auto decoded = base::unicode::decode_utf8(stripped, pos);
    if (decoded.valid() && base::unicode::is_white_space(decoded.code_point)) {
      flush(pos);
    } else if (word_start == std::string::npos) {
      word_start = pos;
    }
    pos += decoded.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  flush(stripped.size());
  return out;
}

// Plain reasoning text wins; the segments are read only when it is missing or blank. Segments that
// cannot be parsed or have another shape give none instead of an error, so they do not stop an
// import.
std::optional<std::string> kelivo_message_reasoning(const KelivoMessage& message) {
  if (present(message.reasoning_text)) {
    return std::string(trim_white_space(*message.reasoning_text));
  }
  if (!present(message.reasoning_segments_json)) return std::nullopt;
  auto parsed = json::parse(trim_white_space(*message.reasoning_segments_json));
  if (!parsed) return std::nullopt;
  // Points into parsed, which has to live until the loop below is done.
  const json::Json* segments = nullptr;
  if (parsed->is_array()) {
    segments = &*parsed;
  } else if (parsed->is_object()) {
    const auto found = parsed->find("segments");
    if (found != parsed->end() && found->is_array()) segments = &*found;
  }
  if (segments == nullptr) return std::nullopt;
  std::string out;
  bool any = false;
  for (const json::Json& segment : *segments) {
    if (!segment.is_object()) continue;
    const auto text = segment.find("text");
    if (text == segment.end() || !text->is_string()) continue;
    const std::string_view trimmed = trim_white_space(text->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // The separator goes in only before a second usable text, so skipped segments leave no empty
    // lines: " a ", " ", "b" and 3 give "a\nb".
    if (any) out += '\n';
    out += trimmed;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// One source is enough: text outside the markers, an attachment, reasoning, a translation or a
// tool event. A message that is only "[image:a.png]" has blank text after stripping and counts
// through its attachment.
bool kelivo_message_has_content(const KelivoMessage& message, const KelivoToolEvents& tool_events) {
  if (!is_blank(strip_kelivo_attachment_markers(message.content))) return true;
  if (!parse_kelivo_attachment_markers(message).empty()) return true;
  if (kelivo_message_reasoning(message)) return true;
  if (present(message.translation)) return true;
  const auto events = tool_events.find(message.id);
  return events != tool_events.end() && !events->second.empty();
}

// For each conversation this collects its messages, groups them by version key and picks one
// message per group. The chain follows the order in which the groups first appear, not the order
// of the picked versions.
KelivoVisibleChains build_kelivo_visible_chains(const KelivoChats& chats) {
  // The messages by id, for the conversations that list theirs, and by
  // conversation, for those that do not: each map made only when a
  // conversation asks for it.
  std::unordered_map<std::string_view, const KelivoMessage*> by_id;
  std::unordered_map<std::string_view, std::vector<const KelivoMessage*>> by_conversation;
  const bool any_listed = std::any_of(chats.conversations.begin(), chats.conversations.end(),
                                      [](const auto& c) { return !c.message_ids.empty(); });
  const bool any_unlisted = std::any_of(chats.conversations.begin(), chats.conversations.end(),
                                        [](const auto& c) { return c.message_ids.empty(); });
  if (any_listed) {
    by_id.reserve(chats.messages.size());
    // If two messages share an id, the later one replaces the earlier one here. The keys are views
    // of the ids inside chats.
    for (const KelivoMessage& message : chats.messages) by_id[message.id] = &message;
  }
  if (any_unlisted) {
    by_conversation.reserve(chats.conversations.size());
    for (const KelivoMessage& message : chats.messages) {
      by_conversation[message.conversation_id].push_back(&message);
    }
  }

  KelivoVisibleChains chains;
  chains.reserve(chats.conversations.size());
  // Kept from one conversation to the next, so that their room is reused.
  std::vector<const KelivoMessage*> listed;
  std::vector<std::vector<const KelivoMessage*>> group_room;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (const KelivoConversation& conversation : chats.conversations) {
    // Points at either listed or the map's own vector, which saves a copy. A conversation that
    // lists ids gets no fallback: if none of them is found, its chain is empty even when messages
    // name that conversation.
    const std::vector<const KelivoMessage*>* collected = &listed;
    listed.clear();
    if (!conversation.message_ids.empty()) {
      for (const std::string& id : conversation.message_ids) {
        const auto found = by_id.find(id);
        if (found != by_id.end()) listed.push_back(found->second);
      }
    } else if (const auto found = by_conversation.find(conversation.id);
               found != by_conversation.end()) {
      collected = &found->second;
    }

    // The version groups in the order they are first met; a conversation
    // has a few, looked for one by one, and many through a map.
    constexpr std::size_t kScannedMessages = 32;
    // Both ways give the same group numbers. Up to 32 messages the key is compared with the front
    // of each group; from 33 on the hash map is used.
    const bool scan = collected->size() <= kScannedMessages;
    group_of.clear();
    std::size_t group_count = 0;
    for (const KelivoMessage* message : *collected) {
      const std::string_view key = version_group_key(*message);
      // A value equal to group_count means a new group, and both searches below leave it so when
      // they find no match. The map stores that same number for a fresh key, so the insertion and
      // the increment belong together.
      std::size_t at = group_count;
      if (scan) {
        for (std::size_t g = 0; g < group_count; ++g) {
          if (version_group_key(*group_room[g].front()) == key) {
            at = g;
            break;
          }
        }
      } else if (const auto [it, fresh] = group_of.try_emplace(key, group_count); !fresh) {
        at = it->second;
      }
      if (at == group_count) {
        if (group_room.size() == group_count) group_room.emplace_back();
        // The room may still hold pointers from an earlier conversation. Entries from group_count
        // on are leftovers, which is why the span below ends there.
        group_room[group_count].clear();
        ++group_count;
      }
      group_room[at].push_back(message);
    }
    const std::span<std::vector<const KelivoMessage*>> groups(group_room.data(), group_count);

    std::vector<const KelivoMessage*> visible;
    visible.reserve(groups.size());
    for (auto& group : groups) {
      // (A sort of one borrows a buffer all the same.)
      if (group.size() > 1)
        std::stable_sort(group.begin(), group.end(),
                         [](const auto* a, const auto* b) { return a->version < b->version; });
      // After the stable sort this is the highest version, and among equal versions the one listed
      // last. For v1, v0 the sorted group is v0, v1 and v1 is chosen.
      const KelivoMessage* chosen = group.back();
      const auto selection = conversation.version_selections.find(version_group_key(*group[0]));
      // A selection that matches no version is ignored: with versions 0 and 1, a selected 7 leaves
      // version 1 chosen.
      if (selection != conversation.version_selections.end()) {
        const auto match = std::find_if(group.begin(), group.end(), [&](const auto* m) {
          return m->version == selection->second;
        });
        if (match != group.end()) chosen = *match;
      }
      // This applies to a selected version as well. The search goes down from the highest version;
      // if no version has content, the choice stands, and the planner drops it when it is an
      // assistant message.
      if (chosen->is_streaming && !kelivo_message_has_content(*chosen, chats.tool_events)) {
        for (std::size_t i = group.size(); i-- > 0;) {
          if (kelivo_message_has_content(*group[i], chats.tool_events)) {
            chosen = group[i];
            break;
          }
        }
      }
      visible.push_back(chosen);
    }
    // A conversation without messages still gets an entry with an empty chain. If an id comes
    // twice, the later conversation's chain replaces the earlier one.
    chains[conversation.id] = std::move(visible);
  }
  return chains;
}

// Works in three passes: cut the chain into blocks, join retried prompts, then give parents and
// version numbers. Parents can only be set last, because a join changes which message the next
// turn follows.
std::vector<KelivoPlannedMessage> plan_kelivo_conversation_messages(
    const std::vector<const KelivoMessage*>& visible, const KelivoToolEvents& tool_events) {
  std::vector<KelivoBlock> blocks;
  std::optional<KelivoBlock> open;
  const auto close = [&] {
    if (open) blocks.push_back(std::move(*open));
    // Moving the block out leaves the optional engaged, so without the reset a second close would
    // push the emptied block again.
    open.reset();
  };
  for (const KelivoMessage* message : visible) {
    if (message->role == "assistant") {
      if (message->is_streaming && !kelivo_message_has_content(*message, tool_events)) continue;
      if (open) {
        open->replies.push_back(message);
      } else {
        // With no user message open, replies are not versions of each other. Two of them in a row
        // become two blocks, the second following the first.
        blocks.push_back({nullptr, {message}});
      }
    } else if (message->role == "user") {
      close();
      open = KelivoBlock{message, {}};
    } else {
      // Roles are compared exactly, so "User" with a capital lands here. Later replies no longer
      // belong to the prompt before this message.
      close();
      blocks.push_back({nullptr, {message}});
    }
  }
  close();

  // A failed request and its retry of the same prompt become one turn.
  std::vector<KelivoBlock> turns;
  std::vector<std::string> turn_texts;
  for (KelivoBlock& block : blocks) {
    std::string text = block.user ? normalize_kelivo_prompt_text(block.user->content) : "";
    // Only neighbouring user turns are joined, and never on empty text, so two prompts made of
    // nothing but attachments stay apart. turn_texts runs parallel to turns.
    if (!turns.empty() && turns.back().user && block.user && !turn_texts.back().empty() &&
        turn_texts.back() == text) {
      const auto has_error = [](const std::vector<const KelivoMessage*>& replies) {
        return std::any_of(replies.begin(), replies.end(),
                           [](const auto* m) { return is_kelivo_error_text(m->content); });
      };
      if (has_error(turns.back().replies) || has_error(block.replies)) {
        auto& replies = turns.back().replies;
        // The second user message is dropped and its replies go under the first: u1, a1 (error),
        // u2, a2 become u1 with a1 and a2. The error stays in the list, so a third try of the same
        // prompt joins too.
        replies.insert(replies.end(), block.replies.begin(), block.replies.end());
        continue;
      }
    }
    turns.push_back(std::move(block));
    turn_texts.push_back(std::move(text));
  }

  std::vector<KelivoPlannedMessage> planned;
  // The id of the last active message so far, which becomes the parent of the next turn.
  std::optional<std::string> previous;
  for (const KelivoBlock& turn : turns) {
    if (!turn.user) {
      // A block without a user message holds exactly one message.
      planned.push_back({previous, turn.replies.front(), 0, true});
      previous = turn.replies.front()->id;
      continue;
    }
    planned.push_back({previous, turn.user, 0, true});
    previous = turn.user->id;
    if (turn.replies.empty()) continue;
    const std::size_t active = active_reply(turn.replies);
    for (std::size_t i = 0; i < turn.replies.size(); ++i) {
      planned.push_back(
          {turn.user->id, turn.replies[i], static_cast<std::uint32_t>(i), i == active});
    }
    // The thread goes on from the active reply even when it is not the last one: after a1 (ok) and
    // a2 (error) the next prompt hangs on a1.
    previous = turn.replies[active]->id;
  }
  return planned;
}

MessageRow convert_kelivo_message(const KelivoPlannedMessage& planned,
                                  const KelivoMessageContext& context) {
  const KelivoMessage& source = *planned.message;
  std::string text = strip_kelivo_attachment_markers(source.content);
  if (present(source.translation)) {
    append_kelivo_section(text, "Kelivo translation", trim_white_space(*source.translation));
  }
  if (context.tool_events != nullptr) {
    const auto events = context.tool_events->find(source.id);
    if (events != context.tool_events->end()) {
      for (const json::JsonBox& event : events->second) {
        // The name is tested trimmed but copied as it is, so " search" keeps its space. An event
        // that is no object, or has no usable name, is titled "tool".
        std::string tool = "tool";
        if (event->is_object()) {
          const auto name = event->find("name");
          if (name != event->end() && name->is_string() &&
              !is_blank(name->get_ref<const std::string&>())) {
            tool = name->get<std::string>();
          }
        }
        append_kelivo_section(text, "Kelivo tool event: " + tool,
                              "```json\n" + json::compact(*event) + "\n```");
      }
    }
  }

  MessageRow row;
  row.id = source.id;
  row.conversation_id = context.conversation_id;
  // Roles outside these three are stored as assistant, for example "model" or "User".
  row.role = source.role == "user" || source.role == "tool" || source.role == "system"
                 ? source.role
                 : "assistant";
  row.content = std::move(text);
  row.provider_id = context.provider_id;
  if (source.provider_id && context.provider_map != nullptr) {
    const auto mapped = context.provider_map->find(*source.provider_id);
    if (mapped != context.provider_map->end()) row.provider_id = mapped->second;
  }
  row.model_id =
      present(source.model_id) ? std::string(trim_white_space(*source.model_id)) : context.model_id;
  // A given total wins over the sum. If only one of the two counts is there, token_count stays
  // empty.
  if (source.total_tokens) {
    row.token_count = source.total_tokens;
  } else if (source.prompt_tokens && source.completion_tokens) {
    // Saturating: imported counts are outside input.
    std::int64_t sum = 0;
    if (__builtin_add_overflow(*source.prompt_tokens, *source.completion_tokens, &sum)) {
      // Two numbers can overflow only when they have the same sign, so the sign of one tells which
      // end was passed.
      sum = *source.prompt_tokens > 0 ? INT64_MAX : INT64_MIN;
    }
    row.token_count = sum;
  }
  row.prompt_tokens = source.prompt_tokens;
  row.completion_tokens = source.completion_tokens;
  row.attachments = context.attachments_json;
  row.thinking = kelivo_message_reasoning(source);
  row.created_at =
      context.created_at
          ? *context.created_at
          : parse_kelivo_timestamp(source.timestamp).value_or(base::time::now_unix_seconds());
  row.parent_message_id = planned.parent_id;
  // The value is capped before the cast, so a large unsigned index cannot turn negative.
  row.version_index = static_cast<std::int32_t>(
      std::min<std::uint32_t>(planned.version_index, static_cast<std::uint32_t>(INT32_MAX)));
  row.is_active = planned.active ? 1 : 0;
  // The error test comes first: an error text that is still marked as streaming is stored as
  // "error", not "partial".
  row.status = is_kelivo_error_text(source.content) ? "error"
               : source.is_streaming                ? "partial"
                                                    : "complete";
  // A zero or negative duration leaves the speed empty instead of dividing by it. 100 tokens in
  // 2000 ms give 50.0.
  if (source.completion_tokens && source.duration_ms && *source.duration_ms > 0) {
    row.tokens_per_second = static_cast<double>(*source.completion_tokens) /
                            (static_cast<double>(*source.duration_ms) / 1000.0);
  }
  return row;
}

}  // namespace tarsk::core
