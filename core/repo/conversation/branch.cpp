/*
 * Copies a conversation up to a chosen message into a new one, with fresh ids throughout. Under
 * the stored file lock and one write transaction, it picks the history, cuts it after the last
 * context marker, inserts the conversation and then copies the messages in order. The maps from
 * old to new ids travel from message to message in a BranchState, so parents and files met earlier
 * are found again. An error at any step rolls the whole copy back, so no partial branch is left.
 */
#include "core/repo/conversation/branch.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/stored_files.hpp"
#include "core/media_refs.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/stored_file_lock.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {
namespace {

using IdMap = std::unordered_map<std::string, std::string>;

// The source's visible history up to the until message, before the cut at
// the last context marker.
Result<std::vector<MessageRow>> select_history(base::sqlite::Connection& conn,
                                               std::string_view source_id,
                                               std::string_view until_id) {
  // Inactive rows are left out here, so the chosen message may be missing from this list even
  // though it belongs to the conversation; the second half of the function deals with that.
  auto active =
      TRY(entity::find<MessageRow>()
              .where(entity::col(&MessageRow::conversation_id) + " = ?", std::string(source_id))
              .where(entity::col(&MessageRow::is_active) + " = 1")
              .order_by(message_order_terms())
              .all(conn));

  auto at = std::find_if(active.begin(), active.end(),
                         [&](const MessageRow& row) { return row.id == until_id; });
  if (at != active.end()) {
    // Erases from the element after the match, so the chosen message itself stays as the last one.
    active.erase(at + 1, active.end());
    return active;
  }

  // Otherwise only an inactive reply version whose user message is active.
  auto until = TRY(entity::find_by_id<MessageRow>(conn, std::string(until_id)));
  if (!until) return std::unexpected(message_not_in_conversation(until_id));
  // The lookup above goes by id alone and also finds messages of other conversations, so the
  // conversation must be compared separately.
  if (until->conversation_id != source_id) {
    return std::unexpected(CoreError::not_found("Message " + std::string(until_id) +
                                                " in conversation " + std::string(source_id)));
  }
  // Tested before the parent id is dereferenced below, which needs a value.
  if (!until->parent_message_id || until->role != "assistant") {
    return std::unexpected(message_not_in_conversation(until_id));
  }
  auto parent = std::find_if(active.begin(), active.end(), [&](const MessageRow& row) {
    return row.id == *until->parent_message_id;
  });
  if (parent == active.end()) return std::unexpected(message_not_in_conversation(until_id));
  // Everything after the user message goes, later turns included. The filter below therefore only
  // meets replies that sort ahead of that message.
  active.erase(parent + 1, active.end());

  // Leave out the other replies to that user message (the active version and
  // the tool-call steps), and the tool results answering a step left out: a
  // tool message without its call would break providers that pair them.
  auto is_other_reply = [&](const MessageRow& row) {
    return row.role == "assistant" && row.parent_message_id == until->parent_message_id;
  };
  std::unordered_set<std::string> dropped;
  // The ids are gathered in a pass of their own, because erasing looks up a tool row's parent in
  // the complete set, wherever that parent stood in the list.
  for (const auto& row : active) {
    if (is_other_reply(row)) dropped.insert(row.id);
  }
  std::erase_if(active, [&](const MessageRow& row) {
    return is_other_reply(row) || (row.role == "tool" && row.parent_message_id &&
                                   dropped.contains(*row.parent_message_id));
  });
  // Has to come last: the filter above still reads the parent id of this row, which the move takes
  // away. The chosen reply thus directly follows what is left of the history.
  active.push_back(std::move(*until));
  return active;
}

// Duplicates the record, not the file: the new row has its own id and conversation but the same
// hash and storage path. A missing source row is an error and ends the whole branch, so no copied
// message is left naming a file without a record.
Result<std::string> copy_stored_file(base::sqlite::Connection& conn, const std::string& id,
                                     const std::string& conversation_id) {
  auto source = TRY(entity::find_by_id<StoredFileRow>(conn, id));
  if (!source) {
    return std::unexpected(
        CoreError::not_found("StoredFile " + id + " referenced by branched message"));
  }
  std::string new_id = new_uuid();
  entity::Active<StoredFileRow> copy;
  copy.set(&StoredFileRow::id, new_id)
      .set(&StoredFileRow::hash, source->hash)
      .set(&StoredFileRow::original_name, source->original_name)
      .set(&StoredFileRow::mime_type, source->mime_type)
      .set(&StoredFileRow::size_bytes, source->size_bytes)
      .set(&StoredFileRow::storage_path, source->storage_path)
      .set(&StoredFileRow::conversation_id, std::optional<std::string>(conversation_id));
  TRY(entity::insert(conn, copy));
  return new_id;
}

// Replaces ids in place and copies the text between them unchanged. For an id at positions 3 to 6,
// it appends the first 3 characters, then the new id, then goes on from 6. It relies on the ranges
// being in ascending order without overlap. An id without a mapping is written back as it was.
std::string remap_media_links(std::string_view content, const IdMap& file_ids) {
  std::string out;
  out.reserve(content.size());
  std::size_t pos = 0;
  for (const auto& range : extract_stored_media_ids(content)) {
    out.append(content.substr(pos, range.start - pos));
    const std::string id(content.substr(range.start, range.end - range.start));
    auto mapped = file_ids.find(id);
    out.append(mapped != file_ids.end() ? mapped->second : id);
    pos = range.end;
  }
  out.append(content.substr(pos));
  return out;
}

// Shared by all messages of one branch. Both maps lead from the source's id to the copy's id;
// last_created_at is the time given to the previous copy, empty before the first.
struct BranchState {
  std::string conversation_id;
  IdMap message_ids;
  IdMap file_ids;
  std::optional<std::int64_t> last_created_at;
};

Result<void> copy_message(base::sqlite::Connection& conn, const MessageRow& source,
                          BranchState& state) {
  const std::string id = new_uuid();
  // Recorded so that later messages can find their parent. This makes the order of calls matter: a
  // parent must be copied before its replies.
  state.message_ids[source.id] = id;

  // Stays null when the parent was not copied, for example because it lies before the context
  // marker; the copy must not point back into the source conversation.
  std::optional<std::string> parent;
  if (source.parent_message_id) {
    auto mapped = state.message_ids.find(*source.parent_message_id);
    if (mapped != state.message_ids.end()) parent = mapped->second;
  }

  auto attachments = TRY(parse_message_attachments(source.attachments));
  // A set, so a file named both in the text and as an attachment is handled once. Attachments with
  // an empty id name no stored file and are skipped.
  std::set<std::string> referenced = collect_text_media_references(source.content);
  for (const auto& attachment : attachments) {
    if (!attachment.id.empty()) referenced.insert(attachment.id);
  }
  for (const auto& file_id : referenced) {
    // A file that an earlier message already used keeps its one copy, and both messages then share
    // the new id.
    if (state.file_ids.contains(file_id)) continue;
    state.file_ids[file_id] = TRY(copy_stored_file(conn, file_id, state.conversation_id));
  }

  for (auto& attachment : attachments) {
    // Attachments with an empty id are not in the map and pass through unchanged.
    auto mapped = state.file_ids.find(attachment.id);
    if (mapped != state.file_ids.end()) attachment.id = mapped->second;
  }
  auto attachments_json = serialize_attachments(attachments);
  if (!attachments_json) {
    return std::unexpected(CoreError::validation("Failed to serialize branched attachments: " +
                                                 attachments_json.error().message()));
  }

  std::int64_t created_at = source.created_at;
  // Makes the times strictly increasing, since messages are sorted on reading and the copies must
  // keep the order of the history. Source times 100, 100, 99 become 100, 101, 102; times that
  // already increase are kept.
  if (state.last_created_at) created_at = std::max(created_at, *state.last_created_at + 1);
  state.last_created_at = created_at;

  // The copy is marked active whatever the source was, so a branch from an inactive reply version
  // shows that version. Its version index is kept. The links are remapped here, after the loop
  // above has filled the file map.
  entity::Active<MessageRow> copy;
  copy.set(&MessageRow::id, id)
      .set(&MessageRow::conversation_id, state.conversation_id)
      .set(&MessageRow::role, source.role)
      .set(&MessageRow::content, remap_media_links(source.content, state.file_ids))
      .set(&MessageRow::provider_id, source.provider_id)
      .set(&MessageRow::model_id, source.model_id)
      .set(&MessageRow::token_count, source.token_count)
      .set(&MessageRow::prompt_tokens, source.prompt_tokens)
      .set(&MessageRow::completion_tokens, source.completion_tokens)
      .set(&MessageRow::attachments, std::move(*attachments_json))
      .set(&MessageRow::thinking, source.thinking)
      .set(&MessageRow::created_at, created_at)
      .set(&MessageRow::parent_message_id, std::move(parent))
      .set(&MessageRow::version_index, source.version_index)
      .set(&MessageRow::is_active, 1)
      .set(&MessageRow::tool_calls_json, source.tool_calls_json)
      .set(&MessageRow::tool_call_id, source.tool_call_id)
      .set(&MessageRow::status, source.status)
      .set(&MessageRow::tokens_per_second, source.tokens_per_second)
      .set(&MessageRow::first_token_latency_ms, source.first_token_latency_ms);
  TRY(entity::insert(conn, copy));
  return {};
}

// Steps 3 to 9: everything inside the transaction. Gives the new id.
Result<std::string> copy_into_new_conversation(base::sqlite::Connection& conn,
                                               std::string_view source_id,
                                               std::string_view until_id, bool as_child,
                                               std::optional<std::string_view> title) {
  auto source = TRY(entity::find_by_id<ConversationRow>(conn, std::string(source_id)));
  if (!source)
    return std::unexpected(CoreError::not_found("Conversation " + std::string(source_id)));
  // Checked before anything is inserted, so a category that no longer exists ends the branch
  // early. A source without a category skips this.
  if (source->category_id) TRY(ensure_category_exists(conn, *source->category_id));

  auto history = TRY(select_history(conn, source_id, until_id));
  if (auto boundary = find_last_context_boundary(history)) {
    // The 1 removes the marker too: with the marker at index 2 of 5 messages, those at 3 and 4
    // remain. If the marker is the last message, nothing remains and the branch starts with a
    // message count of 0.
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(*boundary) + 1);
  }

  const std::string id = new_uuid();
  const std::int64_t now = base::time::now_unix_seconds();
  std::optional<std::string> parent;
  std::int32_t sort_order = 0;
  if (as_child) {
    // A child of a child is attached to the same parent as its source, so branching does not nest
    // deeper. Children keep sort order 0.
    parent = source->parent_conversation_id ? *source->parent_conversation_id : source->id;
  } else {
    // Read in the same write transaction as the insert below, so no other connection can change
    // the order in between.
    sort_order = TRY(next_conversation_sort_order(conn, source->category_id, false));
  }

  using C = ConversationRow;
  // Settings are taken over from the source, while pinned and archived start at 0 and both times
  // are now. The message count is that of the trimmed history, and a given title, even an empty
  // one, replaces the source's.
  entity::Active<C> row;
  row.set(&C::id, id)
      .set(&C::title, title ? std::string(*title) : source->title)
      .set(&C::model_id, source->model_id)
      .set(&C::provider_id, source->provider_id)
      .set(&C::system_prompt, source->system_prompt)
      .set(&C::temperature, source->temperature)
      .set(&C::max_tokens, source->max_tokens)
      .set(&C::top_p, source->top_p)
      .set(&C::frequency_penalty, source->frequency_penalty)
      .set(&C::search_enabled, source->search_enabled)
      .set(&C::search_provider_id, source->search_provider_id)
      .set(&C::thinking_budget, source->thinking_budget)
      .set(&C::thinking_level, source->thinking_level)
      .set(&C::enabled_mcp_server_ids, source->enabled_mcp_server_ids)
      .set(&C::enabled_knowledge_base_ids, source->enabled_knowledge_base_ids)
      .set(&C::enabled_memory_namespace_ids, source->enabled_memory_namespace_ids)
      .set(&C::message_count, static_cast<std::int32_t>(history.size()))
      .set(&C::created_at, now)
      .set(&C::updated_at, now)
      .set(&C::is_pinned, 0)
      .set(&C::is_archived, 0)
      .set(&C::research_mode, source->research_mode)
      .set(&C::context_compression, source->context_compression)
      .set(&C::context_strategy_override, source->context_strategy_override)
      .set(&C::context_message_limit, source->context_message_limit)
      .set(&C::compression_keep_last_n, source->compression_keep_last_n)
      .set(&C::multi_model_display_mode_override, source->multi_model_display_mode_override)
      .set(&C::multi_model_targets_json, source->multi_model_targets_json)
      .set(&C::multi_model_continuation_mode, source->multi_model_continuation_mode)
      .set(&C::category_id, source->category_id)
      .set(&C::parent_conversation_id, std::move(parent))
      .set(&C::sort_order, sort_order);
  // The conversation goes in before its messages and file records, because those carry its id.
  TRY(entity::insert(conn, row));

  BranchState state;
  state.conversation_id = id;
  for (const auto& message : history) TRY(copy_message(conn, message, state));
  return id;
}

}  // namespace

// Needs a connection with no transaction open, as SQLite does not nest BEGIN.
Result<Conversation> branch_conversation_records(base::sqlite::Connection& conn,
                                                 std::string_view source_conversation_id,
                                                 std::string_view until_message_id, bool as_child,
                                                 std::optional<std::string_view> title) {
  // Held until the new conversation has been read back; no file a copy names
  // can be deleted between its lookup and the commit.
  const auto lock = acquire_stored_file_lock();
  // Begun after the lock is held, so waiting for the file lock never blocks other database
  // writers. The immediate form takes the write lock before the history is read, and the source
  // cannot change while it is being copied.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto id =
      copy_into_new_conversation(conn, source_conversation_id, until_message_id, as_child, title);
  if (!id) {
    // Rolled back explicitly instead of by leaving the scope, so that a failing rollback can be
    // reported together with the error that caused it.
    auto rolled_back = tx.rollback();
    return std::unexpected(rollback_with_error(
        id.error(), rolled_back ? Result<void>()
                                : Result<void>(std::unexpected(CoreError(rolled_back.error())))));
  }
  TRY(tx.commit());
  return get_conversation(conn, *id);
}

}  // namespace tarsk::core
