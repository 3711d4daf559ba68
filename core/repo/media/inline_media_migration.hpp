#pragma once

// Moving the inline images of stored messages into stored files: the scan
// for messages that still need it and the move of a list of them. Run at
// every start-up (and after a chat-history import). No marker records a
// finished move: a moved message holds no inline data any more, and a
// message whose move failed is left out through its failure row as long as
// its text has the hash recorded there.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

struct InlineMediaMigrationReport {
  std::uint64_t migrated = 0;
  // (message id, error display text), in the order of the ids given.
  std::vector<std::pair<std::string, std::string>> failures;
  bool operator==(const InlineMediaMigrationReport&) const = default;
};

// The ids of messages whose content contains "data:image/" (SQLite LIKE, so
// ASCII case is ignored) and whose extraction finds images or fails, leaving
// out those whose failure row holds the hash of their current content. A
// message that only mentions "data:image/" (inside code, say) is no
// candidate. Reads matching rows and their failure rows in two queries; the
// order is the database's. Database errors.
Result<std::vector<std::string>> find_inline_media_candidates(base::sqlite::Connection& conn);

// Moves each message's inline images, one message and one transaction at a
// time, through persist_stored_inline_media (so a message edited meanwhile
// keeps its new text). A message that cannot be loaded, or that changed
// after it was loaded, is reported in `failures` (no failure row); one whose
// move fails gets a failure row for its content as loaded and is reported
// too. Only a failure to write a failure row stops the run: that error is
// returned, and the messages moved so far stay moved.
Result<InlineMediaMigrationReport> migrate_historical_inline_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> message_ids);

// The number of candidates (find_inline_media_candidates).
Result<std::size_t> count_inline_media_candidates(base::sqlite::Connection& conn);

}  // namespace tarsk::core
