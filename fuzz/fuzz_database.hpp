#pragma once

// What the fuzz targets of a restored database share: a folder of their own
// with a fresh database of this build in it, and the removal of a database
// file with its side files.

#include <filesystem>
#include <string_view>

namespace tarsk::fuzz {

struct FreshDatabase {
  std::filesystem::path dir;    // a folder of the process's own (scratch_folder)
  std::filesystem::path fresh;  // dir/fresh.db: every migration applied, no WAL
};

// Logs only errors, registers vec0 for every connection, and makes the
// folder (`scratch_folder(target)`, removed with the process's folder) and
// the database; a failure ends the run.
FreshDatabase make_fresh_database(std::string_view target);

// The staged database ("staged.db") and the scratch folder ("scratch") of
// one input in that folder: the database removed, the scratch folder empty.
struct StagedDatabase {
  std::filesystem::path db;
  std::filesystem::path scratch;
};
StagedDatabase clear_staged_database(const FreshDatabase& fresh);

// Whether a check of a staged database may fail with this display text: a
// failure of another kind than Validation, or a Validation error that is
// the check's `refusal` (its beginning) or one of staging's own ("Validation
// error: Pending restore …").
bool is_restore_check_failure(std::string_view text, std::string_view refusal);

// Removes the database file and its -wal, -shm and -journal; what is not
// there is fine.
void remove_database_files(const std::filesystem::path& db);

}  // namespace tarsk::fuzz
