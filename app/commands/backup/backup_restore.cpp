#include "app/commands/backup/backup_restore.hpp"

namespace tarsk::app {
namespace {

class UnavailableBackupRestore final : public BackupRestore {
 public:
  core::Result<void> stage(const std::filesystem::path&, const std::filesystem::path&,
                           const std::filesystem::path&) override {
    return std::unexpected(core::CoreError::gateway("Restore is not available in this build"));
  }
  void restart(const AppHandle&) override {}
};

}  // namespace

std::shared_ptr<BackupRestore> restore_unavailable() {
  static const auto unavailable = std::make_shared<UnavailableBackupRestore>();
  return unavailable;
}

std::shared_ptr<BackupRestore> backup_restore(const AppHandle& app) {
  if (auto registered = managed<BackupRestore>(app)) return registered;
  return restore_unavailable();
}

}  // namespace tarsk::app
