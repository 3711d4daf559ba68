/*
 * Finds messages whose text still carries inline images and moves the images of a given list of
 * messages. Scans filter twice: a LIKE pattern picks the texts that mention the marker, then
 * needs_move compares the failure hash and parses the text. InlineMediaScan does this in rowid
 * order, piece by piece, up to an end fixed at its start; it does not store its position, so the
 * caller saves read_through() with write_inline_media_scan_mark. A failed move records the hash of
 * its text, which makes later scans pass over that message until the text changes.
 */
#include "core/repo/media/inline_media_migration.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/json/read.hpp"
#include "base/json/text.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/inline_media.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/media/inline_media_persistence.hpp"

namespace tarsk::core {
namespace {

// The scans share this pattern, and mentions_inline_media spells out the same marker by hand, so a
// change to one needs the same change in the other.
constexpr std::string_view kCandidatePattern = "%data:image/%";
// Reading, writing and dropping the mark all use this key. Under another key a stored mark would
// no longer be found, and the next scan would begin at the first message.
constexpr std::string_view kScanMarkKey = "inline_media_scan_mark";
// Whether a message whose text mentions "data:image/" needs its images
// moved: not when its failure row holds the hash of this very text, nor
// when the text holds no image to extract.
bool needs_move(const std::string& content, const std::optional<std::string>& failed_hash) {
  // Compared before the extraction, which spares parsing a text already known to fail. An edited
  // text has another hash and is tried again.
  if (failed_hash && *failed_hash == sha256_bytes_hex(content)) return false;
  auto extraction = extract_inline_images(content);
  // A failed extraction counts as work to do, so that the move runs into the same error and gets
  // it reported and recorded.
  return !extraction || !extraction->images.empty();
}

// The message a statement's first row names (columns "message_rowid" and
// "id"), or none.
Result<std::optional<InlineMediaScanMark>> message_of(base::sqlite::Statement& stmt) {
  // No row is an ordinary outcome, not an error: the table may be empty, or fewer messages may be
  // left than the OFFSET skips.
  if (!TRY(stmt.step())) return std::nullopt;
  return InlineMediaScanMark{TRY(stmt.get_int64("message_rowid")), TRY(stmt.get_text("id"))};
}

}  // namespace

Result<std::vector<std::string>> find_inline_media_candidates(base::sqlite::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> matched;  // (id, content)
  {
    auto stmt = TRY(conn.prepare("SELECT id, content FROM messages WHERE content LIKE ?1"));
    TRY(stmt.bind(1, kCandidatePattern));
    while (TRY(stmt.step())) {
      auto id = TRY(stmt.get_text("id"));
      auto content = TRY(stmt.get_text("content"));
      matched.emplace_back(std::move(id), std::move(content));
    }
  }
  if (matched.empty()) return std::vector<std::string>();

  std::unordered_map<std::string, std::string> failed_hash;
  {
    // The subquery repeats the pattern of the first query, so failure rows are read for matching
    // messages only, without binding a list of ids.
    auto stmt = TRY(conn.prepare(
        "SELECT message_id, content_hash FROM inline_media_failures WHERE message_id IN "
        "(SELECT id FROM messages WHERE content LIKE ?1)"));
    TRY(stmt.bind(1, kCandidatePattern));
    while (TRY(stmt.step())) {
      auto id = TRY(stmt.get_text("message_id"));
      failed_hash[std::move(id)] = TRY(stmt.get_text("content_hash"));
    }
  }

  std::vector<std::string> candidates;
  for (auto& [id, content] : matched) {
    const auto known = failed_hash.find(id);
    if (needs_move(content,
                   known != failed_hash.end() ? std::optional(known->second) : std::nullopt))
      candidates.push_back(std::move(id));
  }
  return candidates;
}

bool mentions_inline_media(std::string_view text) {
  constexpr std::string_view kBefore = "data", kAfter = "image/";
  // Starting at offset 4 guarantees four characters before the colon, so the subtraction below
  // cannot wrap. In "xxdata:image/png" the colon is at 6, and the pieces compared are offsets 2 to
  // 5 and 7 to 12. Near the end of the text the second piece is merely shorter and does not match.
  for (std::size_t colon = text.find(':', kBefore.size()); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    if (base::unicode::equals_ignoring_ascii_case(
            text.substr(colon - kBefore.size(), kBefore.size()), kBefore) &&
        base::unicode::equals_ignoring_ascii_case(text.substr(colon + 1, kAfter.size()), kAfter))
      return true;
  }
  return false;
}

Result<std::vector<std::string>> find_inline_media_candidates_among(
    base::sqlite::Connection& conn, std::span<const std::string> message_ids) {
  std::vector<std::string> candidates;
  if (message_ids.empty()) return candidates;
  auto stmt =
      TRY(conn.prepare("SELECT m.content AS content, f.content_hash AS content_hash "
                       "FROM messages m LEFT JOIN inline_media_failures f ON f.message_id = m.id "
                       "WHERE m.id = ?1 AND m.content LIKE ?2"));
  for (const std::string& id : message_ids) {
    // One statement serves every id. SQLite refuses new bindings on a statement that has been
    // stepped and not reset, so the reset comes first.
    stmt.reset();
    TRY(stmt.bind_all(id, kCandidatePattern));
    // No row means an unknown id or a text without the marker; neither is a candidate. An id given
    // twice is looked up twice and can appear twice in the result.
    if (!TRY(stmt.step())) continue;
    const auto content = TRY(stmt.get_text("content"));
    const auto hash = TRY(stmt.get_optional_text("content_hash"));
    if (needs_move(content, hash)) candidates.push_back(id);
  }
  return candidates;
}

Result<std::size_t> count_inline_media_candidates(base::sqlite::Connection& conn) {
  // Costs as much as finding them: each matching text whose failure hash does not match is parsed.
  const auto candidates = TRY(find_inline_media_candidates(conn));
  return candidates.size();
}

Result<std::optional<InlineMediaScanMark>> read_inline_media_scan_mark(
    base::sqlite::Connection& conn) {
  std::string text;
  {
    auto stmt = TRY(conn.prepare("SELECT value FROM settings WHERE key = ?1"));
    TRY(stmt.bind(1, kScanMarkKey));
    if (!TRY(stmt.step())) return std::nullopt;
    text = TRY(stmt.get_text("value"));
  }
  // Written by this module; one that does not read is no mark.
  static constexpr base::json::Field kFields[] = {{"rowid", true}, {"id", true}};
  static constexpr base::json::RecordShape kShape{"InlineMediaScanMark", kFields, false};
  InlineMediaScanMark mark;
  auto read = base::json::read_text_lenient(text, [&](const base::json::Json& value) {
    // `field` is the position in kFields, 0 for "rowid" and 1 for "id", so reordering that array
    // means changing this choice too.
    return base::json::read_record(
        value, kShape, [&](std::size_t field, const base::json::Json& member) {
          return field == 0 ? base::json::assign(mark.rowid, member, base::json::read_i64)
                            : base::json::assign(mark.id, member, base::json::read_string);
        });
  });
  if (!read) return std::nullopt;
  auto stmt = TRY(conn.prepare("SELECT id FROM messages WHERE rowid = ?1"));
  TRY(stmt.bind(1, mark.rowid));
  // The step has to be tested first, as the id can be read only when there is a row.
  if (!TRY(stmt.step()) || TRY(stmt.get_text("id")) != mark.id) return std::nullopt;
  return mark;
}

Result<void> write_inline_media_scan_mark(base::sqlite::Connection& conn,
                                          const InlineMediaScanMark& mark) {
  // The id is written as a JSON string with its escapes, the rowid as a plain number: rowid 42 and
  // id "m1" give {"rowid":42,"id":"m1"}.
  const std::string value = "{\"rowid\":" + std::to_string(mark.rowid) +
                            ",\"id\":" + base::json::compact_string(mark.id) + "}";
  TRY(conn.run(R"(INSERT INTO "settings" ("key", "value") VALUES (?1, ?2) )"
               R"(ON CONFLICT ("key") DO UPDATE SET "value" = excluded."value")",
               kScanMarkKey, value));
  return {};
}

Result<void> drop_inline_media_scan_mark(base::sqlite::Connection& conn) {
  TRY(conn.run("DELETE FROM settings WHERE key = ?1", kScanMarkKey));
  return {};
}

Result<InlineMediaScan> InlineMediaScan::start(base::sqlite::Connection& conn,
                                               std::optional<InlineMediaScanMark> after,
                                               std::size_t piece_rows) {
  InlineMediaScan scan;
  // next() subtracts 1 from this unsigned value for its OFFSET, so a 0 would wrap around.
  scan.piece_rows_ = std::max<std::size_t>(piece_rows, 1);
  // Copied before the next line moves `after` away.
  scan.through_ = after;
  scan.after_ = std::move(after);
  // Messages added after this query lie outside the scan and are left to a later one. In an empty
  // table there is no end, and next() returns false at once.
  auto stmt = TRY(
      conn.prepare("SELECT rowid AS message_rowid, id FROM messages ORDER BY rowid DESC LIMIT 1"));
  scan.end_ = TRY(message_of(stmt));
  return scan;
}

Result<bool> InlineMediaScan::next(base::sqlite::Connection& conn) {
  if (!end_ || (through_ && through_->rowid >= end_->rowid)) return false;
  // The piece: the next `piece_rows_` messages, up to the end (the first
  // rowid after the last one read cannot overflow: that one is below the
  // end's).
  const std::int64_t from =
      through_ ? through_->rowid + 1 : std::numeric_limits<std::int64_t>::min();
  std::optional<InlineMediaScanMark> last;
  {
    // Rowids can have gaps, so the piece is measured by counting rows. With a piece of 3 and
    // rowids 5, 6, 9, 12, OFFSET 2 finds rowid 9; the piece is 5 to 9 and the next one starts from
    // 10.
    auto stmt = TRY(conn.prepare(
        "SELECT rowid AS message_rowid, id FROM messages WHERE rowid >= ?1 AND rowid <= ?2 "
        "ORDER BY rowid LIMIT 1 OFFSET ?3"));
    TRY(stmt.bind_all(from, end_->rowid, static_cast<std::int64_t>(piece_rows_ - 1)));
    last = TRY(message_of(stmt));
  }
  // Fewer than `piece_rows_` messages are left, so this piece runs to the end and is the last.
  if (!last) last = end_;
  auto stmt = TRY(
      conn.prepare("SELECT m.id AS id, m.content AS content, f.content_hash AS content_hash "
                   "FROM messages m LEFT JOIN inline_media_failures f ON f.message_id = m.id "
                   "WHERE m.rowid >= ?1 AND m.rowid <= ?2 AND m.content LIKE ?3 ORDER BY m.rowid"));
  TRY(stmt.bind_all(from, last->rowid, kCandidatePattern));
  while (TRY(stmt.step())) {
    auto id = TRY(stmt.get_text("id"));
    const auto content = TRY(stmt.get_text("content"));
    const auto hash = TRY(stmt.get_optional_text("content_hash"));
    if (needs_move(content, hash)) candidates_.push_back(std::move(id));
  }
  // Moved forward only after the whole piece was read, so a database error above leaves
  // read_through() at the previous piece. The result is true even when the piece held no
  // candidate.
  through_ = std::move(last);
  return true;
}

Result<InlineMediaMigrationReport> migrate_historical_inline_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> message_ids) {
  InlineMediaMigrationReport report;
  for (const std::string& id : message_ids) {
    auto message = get_message(conn, id);
    if (!message) {
      report.failures.emplace_back(id, message.error().display());
      continue;
    }
    // The text as loaded goes along, so that the move can compare it with the stored one inside
    // its transaction.
    auto moved = persist_stored_inline_media(conn, documents_root, id, message->content);
    if (moved) {
      ++report.migrated;
      continue;
    }
    // The error is recognised by its display text. That works because combine_rollback_errors
    // returns an error unchanged when the rollback and the clean-up went well.
    const std::string error = moved.error().display();
    // A message edited since it was loaded is left to its new text (and to
    // the next start): no failure row for it.
    if (error != stored_text_changed_error(id).display()) {
      TRY(record_inline_media_failure(conn, id, message->content, error));
    }
    report.failures.emplace_back(id, error);
  }
  return report;
}

}  // namespace tarsk::core
