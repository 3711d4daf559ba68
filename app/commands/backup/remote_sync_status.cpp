/*
 * Keeps the outcome of a service's last backup run in settings rows and answers it as JSON. A run
 * fills its running row when constructed and empties it in `finish`. A row still filled under
 * another process's id at a later start is turned into a failed outcome, so the constructor and
 * that check must use the same process id.
 */
#include "app/commands/backup/remote_sync_status.hpp"

#include <optional>
#include <string>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/error.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {

CommandResult remote_sync_status(const core::DbPool& db, std::string_view time_key,
                                 std::string_view status_key) {
  // Both rows are read before the writer starts, so a failed read returns its error and no
  // half-built object.
  const std::optional<std::string> time = TRY(core::get_setting(db, time_key));
  const std::optional<std::string> status = TRY(core::get_setting(db, status_key));
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("lastSyncTime");
  if (time) {
    out.string(*time);
  } else {
    out.null();
  }
  out.key("lastSyncStatus");
  if (status) {
    out.string(*status);
  } else {
    out.null();
  }
  out.end_object();
  return CommandOutput::json_text(out.take());
}

namespace {

// This process's id in a running row: a uuid made once.
const std::string& process_run_id() {
  // Made on the first call and constant until the process ends, which is what lets a row be told
  // apart from one of an earlier process.
  static const std::string id = core::new_uuid();
  return id;
}

std::string key_of(std::string_view service, std::string_view what) {
  return std::string(service) + "_" + std::string(what);
}

}  // namespace

RemoteRunRecord::RemoteRunRecord(core::DbPool db, std::string_view service)
    : db_(std::move(db)), service_(service) {
  const std::string now = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  (void)core::set_setting(db_, key_of(service_, "sync_running"), now + " " + process_run_id());
}

// The running row is emptied last, so a process that ends before that leaves it for the next start
// to find.
void RemoteRunRecord::finish(bool success) {
  const std::string now = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  (void)core::set_setting(db_, key_of(service_, "last_sync_time"), now);
  (void)core::set_setting(db_, key_of(service_, "last_sync_status"),
                          success ? "success" : "failed");
  (void)core::set_setting(db_, key_of(service_, "sync_running"), "");
}

void record_interrupted_remote_run(const core::DbPool& db, std::string_view service,
                                   std::string_view label) {
  const auto running = core::get_setting(db, key_of(service, "sync_running"));
  // A failed read, a missing row and an emptied one all leave nothing to record.
  if (!running || !*running || (*running)->empty()) return;
  const std::string& text = **running;
  // "2026-03-01T10:00:00+00:00 cut-by-restore" splits into the time and the id. Without a space
  // the id test is skipped and the whole text is the start time.
  const std::size_t space = text.find(' ');
  if (space != std::string::npos && text.substr(space + 1) == process_run_id()) return;
  const std::string started = text.substr(0, space);
  (void)core::set_setting(
      db, key_of(service, "last_sync_time"),
      started.empty() ? base::time::format_rfc3339_utc(base::time::now_unix_nanos()) : started);
  (void)core::set_setting(db, key_of(service, "last_sync_status"), "failed");
  (void)core::set_setting(db, key_of(service, "sync_running"), "");
  base::log::warn("tarsk_lib::commands::" + std::string(service),
                  "The last {} backup was interrupted (the program ended during it); recorded "
                  "as failed",
                  label);
}

}  // namespace tarsk::app
