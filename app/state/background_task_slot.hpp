#pragma once

// The slot of one long-lived background loop of the state: the automatic
// local backups (`auto_backup_task`), the WebDAV sync (`webdav_sync_task`)
// and the S3 sync (`s3_sync_task`) of `AppState`. At most one loop runs in
// a slot at a time, and the slot's lock orders the code that starts and
// replaces it.
//
//   auto slot = state->auto_backup_task.lock();   // may be held across
//                                                  // database reads
//   slot.stop();                                   // the old loop is told to
//                                                  // stop; not waited for
//   slot.start([=](std::stop_token stop) { loop(stop, ...); });
//
// Who locks it:
// - a start-up start task takes the lock *before* it reads the settings,
//   holds it until its loop is in the slot, and starts nothing into a slot
//   that is filled already (a settings command got there first, with newer
//   settings);
// - a settings command (update_backup_settings, restart_webdav_sync,
//   restart_s3_sync) stores its settings *first*, then takes the lock,
//   stops the loop it finds and starts the new one.
// So whichever order they run in, one loop remains, on the newest settings.
//
// Threads: each loop runs on a thread of its own that the slot owns. A
// stopped loop is told to stop through its `std::stop_token` and left to
// end by itself: `stop` returns at once. Its thread is joined once it has
// ended (the next time the slot is locked), and at the latest when the slot
// is destroyed, which stops and joins every thread it started; so no
// thread outlives the state. A loop body therefore holds copies of what it
// needs (the pool, paths, values), never the `AppState` itself, and waits
// only in ways its stop token ends (`wait_for_stop`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarsk::app {

// The body of a background loop: runs until it returns or its token is
// stopped. Exceptions are caught and logged by the slot.
using BackgroundTaskBody = std::function<void(std::stop_token stop)>;

class BackgroundTaskSlot {
 public:
  class Lock;

  BackgroundTaskSlot() = default;
  BackgroundTaskSlot(const BackgroundTaskSlot&) = delete;
  BackgroundTaskSlot& operator=(const BackgroundTaskSlot&) = delete;
  // Stops every loop it started and waits for each to end.
  ~BackgroundTaskSlot();

  // Waits for the slot's lock; held until the returned value goes.
  Lock lock();

  // How many loops this slot started that have not ended yet: the one in
  // the slot, and stopped ones still finishing.
  std::size_t running_tasks() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Joins the stopped loops that have ended; under `tasks_mutex_`.
  void reap_ended();

  std::mutex slot_mutex_;           // the lock callers take
  mutable std::mutex tasks_mutex_;  // guards the two below, held briefly
  std::optional<Task> current_;
  std::vector<Task> stopped_;
};

class BackgroundTaskSlot::Lock {
 public:
  Lock(Lock&&) = default;
  Lock& operator=(Lock&&) = delete;

  // Whether a loop is in the slot (it may have ended by itself).
  bool filled() const;
  // Asks the loop in the slot, if any, to stop, and empties the slot
  // without waiting for the loop to end.
  void stop();
  // Starts `body` on a thread of its own and puts it into the slot. A loop
  // still in the slot is stopped first (as `stop`).
  void start(BackgroundTaskBody body);

 private:
  friend class BackgroundTaskSlot;
  explicit Lock(BackgroundTaskSlot& slot) : slot_(&slot), guard_(slot.slot_mutex_) {}
  BackgroundTaskSlot* slot_;
  std::unique_lock<std::mutex> guard_;
};

// Sleeps for `duration` or until `stop` is requested; true when it was
// stopped. Any length works (a long wait is taken in pieces), and 0 or less
// returns at once.
bool wait_for_stop(const std::stop_token& stop, std::chrono::seconds duration);

}  // namespace tarsk::app
