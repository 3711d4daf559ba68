/*
 * Keeps one process-wide table of running backups and a count of the restores holding them, both
 * guarded by one mutex. BackupRun::begin adds an entry, and the destructor removes it and wakes a
 * waiting restore. BackupsHeldForRestore raises the count, waits for the table to empty, then
 * marks and stops what is left.
 */
#include "app/commands/backup/backup_runs.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/time.hpp"
#include "core/pending_restore/apply.hpp"

namespace tarsk::app {
namespace {

struct Running {
  std::string service;
  std::string started_at;
  std::stop_source stop;
  bool cut = false;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::uint64_t, Running> runs;
  // Starts at 1 because id 0 marks a moved-from BackupRun, whose destructor must not erase
  // anything.
  std::uint64_t next_id = 1;
  // Restores holding the backups now (a staged one holds them by its
  // staging folder until the program restarts).
  std::size_t holds = 0;
};

Registry& registry() {
  // Never deleted, so a run that ends while the process tears down its statics still finds a live
  // mutex and map.
  static Registry* const instance = new Registry();
  return *instance;
}

}  // namespace

core::Result<BackupRun> BackupRun::begin(const std::filesystem::path& home,
                                         std::string_view service) {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  // Checked under the same lock as the insertion below, so a new run is either refused or already
  // in the table a restore waits on.
  if (runs.holds > 0 || core::pending_restore::pending_restore_awaits_its_start(home))
    return std::unexpected(core::CoreError::validation(std::string(kBackupDuringRestore)));
  const std::uint64_t id = runs.next_id++;
  Running& running = runs.runs[id];
  running.service = std::string(service);
  running.started_at = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  // Copies of a stop_source share one stop state, so a stop requested on the table's entry reaches
  // the token the run holds.
  return BackupRun(id, running.stop);
}

BackupRun::BackupRun(BackupRun&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      stop_(std::move(other.stop_)),
      linked_(std::move(other.linked_)) {}

BackupRun::~BackupRun() {
  linked_.reset();
  if (id_ == 0) return;
  Registry& runs = registry();
  {
    std::lock_guard lock(runs.mutex);
    runs.runs.erase(id_);
  }
  runs.ended.notify_all();
}

std::stop_token BackupRun::joined(const std::stop_token& caller) {
  // The callback captures a copy of the stop source, not this, so the link survives a move of the
  // run. If the caller has already stopped, it fires during construction and the returned token is
  // stopped at once.
  linked_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      caller, std::function<void()>([stop = stop_]() mutable { stop.request_stop(); }));
  return stop_.get_token();
}

bool BackupRun::cut_by_restore() const {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  const auto found = runs.runs.find(id_);
  return found != runs.runs.end() && found->second.cut;
}

BackupsHeldForRestore::BackupsHeldForRestore(std::chrono::milliseconds wait) {
  Registry& runs = registry();
  std::unique_lock lock(runs.mutex);
  // Raised before waiting, since wait_for releases the mutex and a new run could otherwise slip
  // in. It is a count, so when one of two overlapping restores ends, 2 becomes 1 and backups stay
  // refused.
  ++runs.holds;
  if (runs.ended.wait_for(lock, wait, [&] { return runs.runs.empty(); })) return;
  for (auto& [id, running] : runs.runs) {
    running.cut = true;
    running.stop.request_stop();
    if (running.service != "local") cut_.push_back({running.service, running.started_at});
  }
  // The outcome is ignored: with the default of 10 seconds the constructor returns after about 20
  // at the latest, even if a run is still listed.
  runs.ended.wait_for(lock, wait, [&] { return runs.runs.empty(); });
}

BackupsHeldForRestore::~BackupsHeldForRestore() {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  --runs.holds;
}

}  // namespace tarsk::app
