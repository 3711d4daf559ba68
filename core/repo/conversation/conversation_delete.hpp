#pragma once

// Removing a conversation for good: its row and everything the schema
// deletes with it, the stored-file rows only it still needed, then their
// files on disk.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"

namespace tarsk::core {

// Takes the stored-file lock for the whole call (the caller holds the
// connection already and must not hold the lock). The stored files owned by
// the conversation are the candidates; the row is deleted and the candidates
// that nothing references any more are purged in one transaction; after the
// commit the files no remaining row names are removed in path order, a file
// already gone counting as removed. The texts returned:
//   the display text of a failed listing or purge;
//   the bare database message of a failed begin, delete or commit;
//   "Conversation {id} not found";
//   "Conversation was deleted but backing file cleanup failed for {path}:
//     {error}" (the files after it are left on disk).
// The conversation's replies still streaming are the caller's to stop.
std::expected<void, std::string> delete_conversation_records(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view id);

}  // namespace tarsk::core
