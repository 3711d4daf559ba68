// What the backup schedules and commands read: the automatic-backup
// settings sent by the interface (object and array forms), the RFC 3339
// times of the remote sync rows and the database's "%Y-%m-%d %H:%M:%S"
// times of local backups, the first delay worked out from them, and the
// last restore's outcome kept in the home folder.
//
// Whatever the input: a settings record that reads writes JSON that reads
// back as the same record; a time that reads formats (in UTC) as a text that
// reads back as the same moment, and a database time formats back as its own
// text (a leap second ":60" as ":59"); a first delay never exceeds its
// interval; an outcome that reads writes the text it reads back from; a
// staged restore's manifest reads as its strict reader reads it, and one
// that reads writes a text that reads back as the same.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/time.hpp"
#include "core/backup/backup_schedule.hpp"
#include "core/pending_restore/restore_manifest.hpp"
#include "core/pending_restore/restore_outcome.hpp"
#include "core/types/auto_backup_settings.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::backup_records_target {
namespace {

using namespace tarsk;

// Moments whose nanoseconds since 1970 fit 64 bits (1678 to 2262).
constexpr std::int64_t kNanosLimit = 9'000'000'000;

void check_settings(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return;
  auto settings = core::read_auto_backup_settings(*value);
  if (!settings) return;
  auto written = base::json::parse(core::auto_backup_settings_json(*settings));
  FUZZ_CHECK(written.has_value());
  auto again = core::read_auto_backup_settings(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *settings);
}

void check_times(std::string_view text) {
  const base::time::UnixTime now{1'781'676'123, 45};
  if (auto moment = base::time::parse_rfc3339(text)) {
    FUZZ_CHECK(moment->nanos < 1'000'000'000);
    FUZZ_CHECK(core::first_delay_seconds(3600, moment, now) <= 3600);
    if (moment->seconds > -kNanosLimit && moment->seconds < kNanosLimit) {
      const std::string utc =
          base::time::format_rfc3339_utc(moment->seconds * 1'000'000'000 + moment->nanos);
      FUZZ_CHECK(base::time::parse_rfc3339(utc) == moment);
    }
  }
  if (auto seconds = base::time::parse_sqlite_utc(text)) {
    const std::string back = base::time::format_sqlite_utc(*seconds);
    FUZZ_CHECK(base::time::parse_sqlite_utc(back) == seconds);
    FUZZ_CHECK(back == text || text.substr(17) == "60");
  }
}

void check_outcome(std::string_view text) {
  auto outcome = core::pending_restore::parse_restore_outcome(text);
  if (!outcome) return;
  const std::string written = core::pending_restore::restore_outcome_json(*outcome);
  auto again = core::pending_restore::parse_restore_outcome(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *outcome);
  FUZZ_CHECK(core::pending_restore::restore_outcome_json(*again) == written);
}

void check_manifest(std::string_view text) {
  namespace restore = core::pending_restore;
  const auto read = restore::parse_pending_restore_manifest(text);
  const auto strict = restore::parse_pending_restore_manifest_strictly(text);
  FUZZ_CHECK(read.has_value() == strict.has_value());
  if (!read) {
    FUZZ_CHECK(read.error().display() == strict.error().display());
    return;
  }
  FUZZ_CHECK(*read == *strict);
  const auto again =
      restore::parse_pending_restore_manifest(restore::pending_restore_manifest_json(*read));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(backup_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_settings(text);
  check_times(text);
  check_outcome(text);
  check_manifest(text);
  return 0;
}

}  // namespace tarsk::fuzz::backup_records_target
