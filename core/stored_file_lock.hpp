#pragma once

// The process-wide lock of stored files. Every operation that writes
// stored-file bytes, inserts `stored_files` rows or removes rows or bytes
// holds it from before its first such step until after its last one (which
// may come after its transaction commits), so that no file can be removed
// while another operation is about to insert a row that names it. Reads and
// path lookups do not take it.

#include <mutex>

namespace tarsk::core {

using StoredFileLockGuard = std::unique_lock<std::mutex>;

// Waits for the lock and returns its guard; the lock is held until the guard
// is destroyed. Not re-entrant: a holder must not ask for it again.
StoredFileLockGuard acquire_stored_file_lock();

}  // namespace tarsk::core
