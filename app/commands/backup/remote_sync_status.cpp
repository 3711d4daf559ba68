#include "app/commands/backup/remote_sync_status.hpp"

#include <optional>
#include <string>

#include "base/json/writer.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {

CommandResult remote_sync_status(const core::DbPool& db, std::string_view time_key,
                                 std::string_view status_key) {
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

}  // namespace tarsk::app
