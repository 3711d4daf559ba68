#pragma once

// The start-up step that takes away what chat-history imports killed
// mid-way left in the store: the files their journals name that no
// committed row names (core/repo/import/import_file_journal.hpp). It runs
// as a task on the worker pool once the application state exists, off the
// path to the first answer; it takes a connection, then the stored-file
// lock, and logs under "tarsk_lib":
//   info "Removed the files of interrupted imports" journals= files=
//     (only when there was a journal to replay)
//   warn "Could not remove a file of an interrupted import" problem=
//     (one per problem; that journal stays for the next start)

#include <memory>

#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {

// The step itself, on the calling thread.
void replay_interrupted_imports(AppState& state);

// The step as a task of the worker pool (inline when the handle has none).
void spawn_interrupted_import_replay(const AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace tarsk::app
