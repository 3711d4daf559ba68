#pragma once

// The set-up handler: turns an empty or existing home folder into a running
// program through named phases, each recorded (and logged) before its work
// starts, so that a failure, a stop or a slow start names the phase it
// happened in:
//
//   setup.storage, setup.pending_restore, setup.documents, setup.master_key,
//   setup.database, setup.settings, setup.inline_media, setup.app_state,
//   setup.session_recovery, setup.main_window, setup.background_services,
//   setup.tray, frontend.bootstrap
//
// Runs once on the main loop thread. Three strengths of failure:
// - an unrecoverable error ends the process (`stop_startup`, status 101)
//   with the reported start-up failure: the home folder, the documents
//   folders or the master key;
// - the database cannot be opened or migrated: the Chinese failure text is
//   logged, the failure reported, and the process ends with status 1;
// - settings that cannot be loaded and a main window that cannot be
//   configured are returned as the error of the handler.
// Everything else is logged and skipped.
//
// The staged-restore phase applies what the previous run staged
// (app/startup/pending_restore_step.hpp). The inline-media phase
// runs the move of inline images (app/startup/inline_media_step.hpp) after
// a local safety backup; the background-services phase spawns the backup
// start tasks (app/startup/backup_start_tasks.hpp). The program holds that
// work until its first answer (app/startup/first_answer_hold.hpp).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/dispatch/app_handle.hpp"
#include "app/startup/database.hpp"
#include "app/startup/first_answer_hold.hpp"
#include "app/startup/new_home_files.hpp"
#include "core/db.hpp"

namespace tarsk::core::pending_restore {
class PendingRestoreReads;
}

namespace tarsk::app {

struct SetupEnvironment {
  AppHandle app;
  // The home folder, $HOME/.tarsk.
  std::filesystem::path home;
  std::string app_version;
  std::string app_identifier;
  std::filesystem::path log_path;
  // The new database, when the home had none, begun before set-up (null:
  // set-up begins it itself).
  core::NewDatabaseAside* new_database = nullptr;
  // The new home's id, place and key, begun with its database (null: set-up
  // establishes them itself).
  NewHomeFilesAside* new_home_files = nullptr;
  // The home's existing database, begun opening before set-up (null: set-up
  // opens it itself).
  DatabaseOpenAside* opened_database = nullptr;
  // Holds the background work set-up starts (the start tasks of backups and
  // imports, the inline media scan) until the first answer (null: it starts
  // at once).
  std::shared_ptr<FirstAnswerHold> first_answer;
  // What the apply of a staged restore reads, begun before set-up (null:
  // the apply begins it itself).
  core::pending_restore::PendingRestoreReads* restore_reads = nullptr;
};

std::expected<void, std::string> setup(const SetupEnvironment& env);

// The database failure text shown in the log.
std::string database_failure_text(const std::string& error_display);

}  // namespace tarsk::app
