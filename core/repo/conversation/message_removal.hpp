#pragma once

// Removing messages together with the stored files only they used: deleting
// one message, clearing a conversation, clearing its oldest rounds.
//
// Each removal follows the order of core/repo/media/media_references.hpp,
// under the stored-file lock: the stored-file ids the doomed rows name are
// collected before anything is deleted, the rows go in one transaction, and
// afterwards a second transaction drops the rows of the stored files nothing
// references any more; their files are removed after that commit. The
// full-text index of message content follows through the schema's
// triggers.
//
// Errors are final texts for the interface. Take the database connection
// before calling: these functions take the stored-file lock themselves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/entity/messages.hpp"

namespace tarsk::core {

// The stored-file ids the rows name (media URLs in the content, attachment
// ids). "Message {id} media references are invalid: {error}" for the first
// row whose attachments cannot be read.
std::expected<std::set<std::string>, std::string> collect_deleted_message_references(
    std::span<const MessageRow> rows);

// After the removal of the messages that named `candidates` has been
// committed (the caller holds the stored-file lock): drops, in a transaction
// of its own, the rows of the candidates nothing references any more, then
// removes each of their files that no remaining row names (a file already
// gone counts as removed). An empty set does nothing. Texts:
//   "Failed to reconcile deleted message media: {error}; rollback error:
//    {rollback text | none}"
//   "Failed to commit deleted message media cleanup: {database text}"
//   "Stored-file rows were removed, but physical cleanup failed: {path}:
//    {error}, {path}: {error}…" (every file tried; rows stay removed)
// and the database text when the transaction cannot begin.
std::expected<void, std::string> reconcile_deleted_message_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    const std::set<std::string>& candidates);

// Deletes one message (delete_message_record: an active reply version hands
// its place to a sibling first) and the stored files only it used. The
// conversation row is not touched. Texts: "Message {id} not found", the
// database text of the look-up, the reference error above, the display text
// of the deletion's error, the reconciliation's texts (the message stays
// deleted).
std::expected<void, std::string> delete_message_with_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view message_id);

// Deletes every message of the conversation, its summaries, sets its
// message_count to 0 (and updated_at to now), then reconciles the stored
// files. Returns the number of message rows deleted. Unless something failed
// before the deletion was committed, the agent session's saved context is
// reset afterwards, outside the lock (its failure is ignored), also when the
// reconciliation fails. A reference error deletes nothing.
std::expected<std::uint64_t, std::string> clear_conversation_messages(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view conversation_id);

// Deletes the oldest `rounds` rounds. Messages are taken in conversation
// order (message_order.hpp); a round starts at each user message without a parent. The
// messages before the round start numbered `rounds` (from 0) go, with every
// message whose parent goes (repeated until nothing joins), so that late
// reply versions follow their user message; every context-compression marker
// of the conversation goes too. When at least one round start exists, the
// summaries are deleted and message_count becomes the number of active
// messages left. `rounds` 0, or no round start, deletes nothing. References
// are collected from the doomed rows inside the transaction: one unreadable
// attachment list fails the call with nothing deleted. Returns the rows
// deleted; the agent session context is reset as for clearing everything.
std::expected<std::uint64_t, std::string> clear_conversation_first_rounds(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view conversation_id, std::uint64_t rounds);

}  // namespace tarsk::core
