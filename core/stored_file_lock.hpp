#pragma once

// The process-wide lock of stored files. Every operation that writes
// stored-file bytes, inserts `stored_files` rows or removes rows or bytes
// holds it from before its first such step until after its last one (which
// may come after its transaction commits), so that no file can be removed
// while another operation is about to insert a row that names it. Reads and
// path lookups do not take it.
//
// Order: a holder of the tray icon's mutex takes that mutex first and this
// lock second, never the other way round. Take a database connection before
// the lock, not while holding it, so that a holder never waits for the pool
// while other connection holders wait for the lock.

#include <mutex>

namespace tarsk::core {

using StoredFileLockGuard = std::unique_lock<std::mutex>;

// Waits for the lock and returns its guard; the lock is held until the guard
// is destroyed. Not re-entrant: a holder must not ask for it again.
StoredFileLockGuard acquire_stored_file_lock();

}  // namespace tarsk::core
