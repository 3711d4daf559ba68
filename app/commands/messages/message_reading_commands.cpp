/*
 * Answers the commands that read a conversation: full, paged and windowed listings, outlines,
 * statistics and text export. A handler reads its arguments, takes a connection and lets a core
 * function do the query. Full messages then go through prepare, which swaps inline images for
 * media URLs and may write to the database on the way, so these reads need a usable connection and
 * sometimes the documents root. Windows and reads after an anchor share page_info for their
 * answer; the outlines have a check of their own.
 */
#include "app/commands/messages/message_reading_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"
#include "core/repo/conversation/conversation_export.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/conversation_stats.hpp"
#include "core/repo/conversation/message_paging.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/message_summaries.hpp"
#include "core/repo/media/message_media_ipc.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

// Defaults stand in for an absent argument only. An explicit 0 is kept, and then no messages are
// read on that side.
constexpr std::uint64_t kDefaultPageLimit = 10;
// The anchor is not counted in either limit, so a default window holds at most 4 + 1 + 8 = 13
// messages.
constexpr std::uint64_t kDefaultWindowBefore = 4;
constexpr std::uint64_t kDefaultWindowAfter = 8;

// The documents root is looked up only when an image is to be stored.
const core::DocumentsRootSource kDocumentsRoot = [] { return core::documents_root(); };

// Prepares the messages for the interface; with `check`, then fails on the
// first one that still holds inline data.
ArgResult<std::vector<core::Message>> prepare(base::sqlite::Connection& conn,
                                              std::vector<core::Message> messages, bool check) {
  // Takes over the vector, so callers must use the returned messages and not the ones they passed
  // in.
  auto ready = core::materialize_messages_for_ipc(conn, kDocumentsRoot, std::move(messages));
  if (!ready) return std::unexpected(CommandError(std::move(ready.error())));
  if (check) {
    for (const auto& message : *ready) {
      // One message with leftover inline data fails the whole listing; nothing is skipped or
      // returned in part.
      if (auto clean = core::ensure_no_inline_media(message); !clean)
        return std::unexpected(CommandError(std::move(clean.error())));
    }
  }
  // The explicit move is needed because *ready is not itself a local variable: without it the
  // whole vector would be copied.
  return std::move(*ready);
}

// An empty listing gives null. The test must come first, as front() on an empty vector is
// undefined.
Json first_id(const std::vector<core::Message>& messages) {
  return messages.empty() ? Json() : Json(messages.front().id);
}
Json last_id(const std::vector<core::Message>& messages) {
  return messages.empty() ? Json() : Json(messages.back().id);
}

// Builds the answer shared by the window and after listings. Only the messages are moved out of
// the read, so its flags and count stay usable below. The oldest and newest ids are the first and
// last entries, which relies on the messages arriving in ascending order.
ArgResult<Json> page_info(base::sqlite::Connection& conn, core::MessageRangeRead read) {
  const auto messages = TRY(prepare(conn, std::move(read.messages), true));
  Json out = Json::object();
  out["messages"] = core::messages_to_json(messages);
  out["has_older"] = read.has_older;
  out["has_newer"] = read.has_newer;
  out["oldest_message_id"] = first_id(messages);
  out["newest_message_id"] = last_id(messages);
  out["total_active_count"] = read.total_active_count;
  return out;
}

CommandResult list_messages(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  auto messages = TRY(core::list_active_messages(*conn, conversation_id));
  // No check for leftover inline data here, unlike the paged listings: a message that still held
  // some would not fail this command.
  return core::messages_to_json(TRY(prepare(*conn, std::move(messages), false)));
}

CommandResult list_messages_page(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::uint64_t limit = TRY(ctx.optional_u64("limit")).value_or(kDefaultPageLimit);
  const auto before = TRY(ctx.optional_string("beforeMessageId"));
  auto conn = TRY(state->db.acquire());
  // The view points into `before`, which outlives the call. Without an anchor the page is the
  // newest one.
  auto read = TRY(
      core::read_message_page(*conn, conversation_id, limit,
                              before ? std::optional<std::string_view>(*before) : std::nullopt));
  // The page answer is built here instead of by page_info because it has no has_newer or
  // newest_message_id key.
  const auto messages = TRY(prepare(*conn, std::move(read.messages), true));
  Json out = Json::object();
  out["messages"] = core::messages_to_json(messages);
  out["has_older"] = read.has_older;
  out["oldest_message_id"] = first_id(messages);
  out["total_active_count"] = read.total_active_count;
  return out;
}

CommandResult list_messages_window(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string anchor = TRY(ctx.string("anchorMessageId"));
  const std::uint64_t before = TRY(ctx.optional_u64("beforeLimit")).value_or(kDefaultWindowBefore);
  const std::uint64_t after = TRY(ctx.optional_u64("afterLimit")).value_or(kDefaultWindowAfter);
  auto conn = TRY(state->db.acquire());
  auto read = TRY(core::read_message_window(*conn, conversation_id, anchor, before, after));
  // The TRY unwraps the ArgResult so that its value or error can be returned as a CommandResult.
  return TRY(page_info(*conn, std::move(read)));
}

CommandResult list_messages_after(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  // The anchor itself is not part of the answer: reading after m11 with limit 3 gives m12 to m14.
  const std::string anchor = TRY(ctx.string("afterMessageId"));
  const std::uint64_t limit = TRY(ctx.optional_u64("limit")).value_or(kDefaultPageLimit);
  auto conn = TRY(state->db.acquire());
  auto read = TRY(core::read_messages_after(*conn, conversation_id, anchor, limit));
  return TRY(page_info(*conn, std::move(read)));
}

CommandResult list_message_summaries(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  const auto summaries = TRY(core::list_message_summaries(*conn, conversation_id));
  Json out = Json::array();
  for (const auto& summary : summaries) {
    // Summaries do not pass through prepare, so each is checked directly. The first one with
    // inline data, in whichever checked field, fails the command.
    if (auto clean = core::ensure_summary_has_no_inline_media(summary); !clean)
      return std::unexpected(CommandError(std::move(clean.error())));
    out.push_back(core::message_summary_to_json(summary));
  }
  return out;
}

CommandResult get_conversation_stats(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  return core::conversation_stats_to_json(
      TRY(core::get_conversation_stats(*conn, conversation_id)));
}

CommandResult export_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string format = TRY(ctx.string("format"));
  auto conn = TRY(state->db.acquire());
  // Read for the export's header and also as the existence check: the message listing alone would
  // be empty for an unknown id.
  const auto conversation = TRY(core::get_conversation(*conn, conversation_id));
  auto stored = TRY(core::list_active_messages(*conn, conversation_id));
  const auto messages = TRY(prepare(*conn, std::move(stored), false));
  // The format is looked at only once the messages are prepared, so an
  // unknown conversation reports itself first.
  const auto parsed = core::parse_export_format(format);
  if (!parsed) return std::unexpected(CommandError("Unsupported export format: " + format));
  // Both formats are returned as one JSON string. For the json format, the caller receives text to
  // save or parse, not a nested object.
  if (*parsed == core::ExportFormat::json)
    return Json(core::export_conversation_json(conversation, messages));
  return Json(core::export_conversation_markdown(conversation, messages));
}

}  // namespace

std::vector<CommandSpec> message_reading_commands() {
  return {
      task_command("list_messages", list_messages),
      task_command("list_messages_page", list_messages_page),
      task_command("list_messages_window", list_messages_window),
      task_command("list_messages_after", list_messages_after),
      task_command("list_message_summaries", list_message_summaries),
      task_command("get_conversation_stats", get_conversation_stats),
      task_command("export_conversation", export_conversation),
  };
}

}  // namespace tarsk::app
