#pragma once

// A restore for command tests: it records the bundle it was handed (and its
// bytes, read while the file is there) and whether a restart was asked,
// and stages and restarts nothing.

#include <filesystem>
#include <string>

#include "app/commands/backup/backup_restore.hpp"
#include "tests/support/files.hpp"

namespace tarsk::app::command_testing {

class RecordingRestore final : public BackupRestore {
 public:
  core::Result<std::string> stage(const std::filesystem::path& bundle, const std::filesystem::path&,
                                  const std::filesystem::path&,
                                  const core::pending_restore::StagingContext& given) override {
    staged = bundle;
    context = given;
    staged_bytes = testing::read_file(bundle);
    return std::string("staged-restore-id");
  }
  void restart(const AppHandle&) override { restarted = true; }

  std::filesystem::path staged;
  core::pending_restore::StagingContext context;
  std::string staged_bytes;
  bool restarted = false;
};

}  // namespace tarsk::app::command_testing
