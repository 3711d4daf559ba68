/*
 * Turns a restore's result into one small JSON file in the home folder and back again. Writing
 * builds the whole text, checks its size and then replaces the file in one atomic step; reading is
 * a bounded read, a strict parse and a member-by-member fill of the record. Both directions use
 * the same size limit, so a text the writer accepts is not too long for the reader. A failed write
 * is returned to the caller, whereas a failed read ends as no outcome.
 */
#include "core/pending_restore/restore_outcome.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/pending_restore/restore_files.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::ReadResult;

constexpr std::string_view kOutcomeTarget = "tarsk_core::pending_restore";

// A name's position here is the number the switch in parse_restore_outcome receives, so both must
// keep the same order; a name added at the end without its own case would reach the default branch
// and be stored as `kept`. The flag tells whether the key must be present.
constexpr std::array<base::json::Field, 7> kOutcomeFields = {{
    {"status", true},
    {"restoreId", true},
    {"finishedAt", true},
    {"error", true},
    {"beforeRestoreBackupId", true},
    {"reportPath", true},
    {"kept", false},
}};

// A text of any length cut to kMaxOutcomeTextBytes, at a character's start,
// marked with "…" where it was cut.
std::optional<std::string> shortened(const std::optional<std::string>& text) {
  if (!text || text->size() <= kMaxOutcomeTextBytes) return text;
  // The three bytes held back are those of "…" in UTF-8, so the result stays within the bound. The
  // loop steps back over bytes of the form 10xxxxxx: a cut falling on the 0x96 of E6 96 87 moves
  // to the E6 and drops that character whole.
  std::size_t end = kMaxOutcomeTextBytes - 3;
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
  return text->substr(0, end) + "\xE2\x80\xA6";
}

}  // namespace

// Absent values are written as null, not left out, because the reader refuses an object that lacks
// one of the first six keys.
std::string restore_outcome_json(const RestoreOutcomeRecord& record) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("status");
  out.string(record.applied ? "applied" : "failed");
  out.key("restoreId");
  base::json::write_string_or_null(out, record.restore_id);
  out.key("finishedAt");
  out.string(record.finished_at);
  out.key("error");
  base::json::write_string_or_null(out, shortened(record.error));
  out.key("beforeRestoreBackupId");
  base::json::write_string_or_null(out, record.before_restore_backup_id);
  out.key("reportPath");
  base::json::write_string_or_null(out, record.report_path);
  out.key("kept");
  base::json::write_string_or_null(out, shortened(record.kept));
  out.end_object();
  return out.take();
}

Result<RestoreOutcomeRecord> parse_restore_outcome(std::string_view text) {
  const auto invalid = [](const std::string& why) {
    return std::unexpected(CoreError::validation("Restore outcome is invalid: " + why));
  };
  if (text.size() > kMaxRestoreOutcomeBytes)
    return invalid("larger than " + std::to_string(kMaxRestoreOutcomeBytes) + " bytes");
  auto value = base::json::parse(text);
  if (!value) return invalid(value.error().message);
  // A refused member drops the half-filled record along with the error. A missing "kept" leaves
  // the member without a value, the same as null.
  RestoreOutcomeRecord record;
  const base::json::RecordShape shape{
      .name = "RestoreOutcome", .fields = kOutcomeFields, .positional = false};
  auto read = base::json::read_record(
      *value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        switch (field) {
          case 0: {
            auto status = base::json::read_string(member);
            if (!status) return std::unexpected(std::move(status).error());
            // Must come before the comparison below, which would take any unknown word for a
            // failed restore.
            if (*status != "applied" && *status != "failed")
              return std::unexpected(base::json::ReadError{"unknown status " + *status});
            record.applied = *status == "applied";
            return {};
          }
          case 1:
            return base::json::assign(record.restore_id, member, base::json::read_optional_string);
          case 2:
            return base::json::assign(record.finished_at, member, base::json::read_string);
          case 3:
            return base::json::assign(record.error, member, base::json::read_optional_string);
          case 4:
            return base::json::assign(record.before_restore_backup_id, member,
                                      base::json::read_optional_string);
          case 5:
            return base::json::assign(record.report_path, member, base::json::read_optional_string);
          default:
            return base::json::assign(record.kept, member, base::json::read_optional_string);
        }
      });
  if (!read) return invalid(read.error().message);
  return record;
}

Result<void> write_restore_outcome(const fs::path& home, const RestoreOutcomeRecord& record) {
  const std::string text = restore_outcome_json(record);
  // Ids, time and path are not shortened, and escaping can lengthen the texts that are, so the
  // finished text is measured. Refusing here leaves the previous outcome in place.
  if (text.size() > kMaxRestoreOutcomeBytes)
    return std::unexpected(CoreError::validation("Restore outcome would be larger than " +
                                                 std::to_string(kMaxRestoreOutcomeBytes) +
                                                 " bytes"));
  if (restore_step("create", home / kRestoreOutcomeFile) != 0)
    return std::unexpected(CoreError(std::error_code(errno, std::generic_category())));
  if (auto written = base::write_file_atomically(home / kRestoreOutcomeFile, text, 0600); !written)
    return std::unexpected(CoreError(written.error()));
  return {};
}

std::optional<RestoreOutcomeRecord> read_restore_outcome(const fs::path& home) {
  const fs::path path = home / kRestoreOutcomeFile;
  auto text = read_restore_record(path, kMaxRestoreOutcomeBytes);
  if (!text) {
    // A home without an outcome is an ordinary state and stays silent.
    if (text.error() != std::errc::no_such_file_or_directory)
      base::log::warn(kOutcomeTarget, "{}",
                      base::log::log_line(
                          "Could not read the last restore's outcome",
                          {{"path", path.string()}, {"error", CoreError(text.error()).display()}}));
    return std::nullopt;
  }
  auto record = parse_restore_outcome(*text);
  if (!record) {
    base::log::warn(
        kOutcomeTarget, "{}",
        base::log::log_line("Could not read the last restore's outcome",
                            {{"path", path.string()}, {"error", record.error().display()}}));
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace tarsk::core::pending_restore
