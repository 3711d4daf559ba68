#pragma once

// Moving the inline images of stored messages into stored files: the scan
// for messages that still need it and the move of a list of them. Run at
// every start-up (and after a chat-history import). No marker records a
// finished move: a moved message holds no inline data any more, and a
// message whose move failed is left out through its failure row as long as
// its text has the hash recorded there. The start-up step keeps a mark of
// how far it has read instead (InlineMediaScanMark): every path that writes
// a message's text now moves its images itself, so only the messages added
// after the mark need the scan.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Whether the text holds "data:image/" in any ASCII case: every text the
// scans' LIKE finds (which stops at a NUL character, where this does not).
bool mentions_inline_media(std::string_view text);

// The candidates (as find_inline_media_candidates) among the messages with
// these ids, in their order; an id no message has is left out. Database
// errors.
Result<std::vector<std::string>> find_inline_media_candidates_among(
    base::sqlite::Connection& conn, std::span<const std::string> message_ids);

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

// How far the start-up scan has read: the message it ended on, by rowid and
// id. Kept in the `settings` table under "inline_media_scan_mark" (as
// {"rowid":N,"id":"..."}), so that it goes with its database: a restored
// database brings its own mark, or none.
struct InlineMediaScanMark {
  std::int64_t rowid = 0;
  std::string id;
  bool operator==(const InlineMediaScanMark&) const = default;
};

// The stored mark, when there is one that still names its message: a mark
// whose message is gone (or whose rowid a new message took after the last
// ones were deleted) gives none, and the scan starts again from the
// beginning. Database errors.
Result<std::optional<InlineMediaScanMark>> read_inline_media_scan_mark(
    base::sqlite::Connection& conn);
Result<void> write_inline_media_scan_mark(base::sqlite::Connection& conn,
                                          const InlineMediaScanMark& mark);
// Removes the mark, so that the next start-up scan reads every message: for
// a message whose images could not be moved when its text was written, left
// inline for a later start to try again.
Result<void> drop_inline_media_scan_mark(base::sqlite::Connection& conn);

// A scan for candidates (as find_inline_media_candidates) among the
// messages after a mark (all of them without one), in rowid order and in
// pieces of `piece_rows` messages, so that a stop comes between two pieces.
class InlineMediaScan {
 public:
  static constexpr std::size_t kPieceRows = 16384;

  // Reads the last message there is now: the scan ends there.
  static Result<InlineMediaScan> start(base::sqlite::Connection& conn,
                                       std::optional<InlineMediaScanMark> after,
                                       std::size_t piece_rows = kPieceRows);
  // Scans the next piece; false once the scan has ended.
  Result<bool> next(base::sqlite::Connection& conn);
  // The candidates found so far, in rowid order.
  const std::vector<std::string>& candidates() const { return candidates_; }
  // Where the scan has read through: the last message of the last piece
  // read (the mark it started after, before any).
  const std::optional<InlineMediaScanMark>& read_through() const { return through_; }
  // Where it ends.
  const std::optional<InlineMediaScanMark>& end() const { return end_; }

 private:
  std::optional<InlineMediaScanMark> after_;
  std::size_t piece_rows_ = kPieceRows;
  // The last message of the pieces read so far.
  std::optional<InlineMediaScanMark> through_;
  std::optional<InlineMediaScanMark> end_;
  std::vector<std::string> candidates_;
};

}  // namespace tarsk::core
