#include "core/stored_file_lock.hpp"

namespace tarsk::core {

StoredFileLockGuard acquire_stored_file_lock() {
  // Created on first use and never destroyed, so holders running during
  // process exit still find it.
  static auto* const lock = new std::mutex();
  return StoredFileLockGuard(*lock);
}

}  // namespace tarsk::core
