#pragma once

// The journal of the files one chat-history import writes into the store,
// so that a run that does not commit leaves none of them behind, even when
// the process is killed mid-way:
//   - the run notes each new file before the store writes it (`hook` is the
//     store's before-write hook), under the stored-file lock;
//   - a run that rolls back removes its files itself, and one that commits
//     keeps them; either way it then drops the journal (`finish`);
//   - a journal still there at a later start belongs to a run that was
//     killed: `replay_import_file_journals` removes each file it names that
//     no committed row names (a stored file or a drawing image of that
//     storage path, so a content-addressed file shared with rows stored
//     before is kept), with the temporaries of a write cut short beside it,
//     and then the journal.
// Journals are files of their own in one folder ("import-journals" in the
// home folder), each held under an exclusive flock by the process writing
// it, so a replay passes over the journal of a run still going. A journal
// names its documents root; its storage paths are checked as stored-file
// paths before anything is removed, so a damaged journal removes nothing
// outside the "files" and "images" buckets.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/file_store.hpp"

namespace tarsk::core {

// The journals' folder in a home folder: "import-journals".
std::filesystem::path import_journal_dir(const std::filesystem::path& home);

class ImportFileJournal {
 public:
  // Starts a journal in `folder` (made when missing, 0700) for a run that
  // writes under `documents_root`. An empty `folder` keeps no journal: the
  // run then cleans up after itself only while it lives.
  static Result<ImportFileJournal> begin(const std::filesystem::path& folder,
                                         const std::filesystem::path& documents_root);

  ImportFileJournal(ImportFileJournal&& other) noexcept;
  ImportFileJournal& operator=(ImportFileJournal&&) = delete;
  ImportFileJournal(const ImportFileJournal&) = delete;
  ImportFileJournal& operator=(const ImportFileJournal&) = delete;
  // Closes the journal and leaves it for the next start unless finished.
  ~ImportFileJournal();

  // Notes a file the run is about to write (its storage path).
  Result<void> note(std::string_view storage_path);
  // `note` as the store's hook.
  BeforeStoredFileWrite hook();
  // Drops the journal: the run has committed, or removed its files itself.
  void finish();

 private:
  ImportFileJournal(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

struct ImportJournalReplay {
  std::size_t journals = 0;
  std::size_t removed_files = 0;
  // What could not be done, one text each; a journal with a problem stays
  // for the next start.
  std::vector<std::string> problems;
};

// Replays the journals in `folder` left by runs that are gone. Call it
// holding the stored-file lock, with `conn` outside any transaction.
ImportJournalReplay replay_import_file_journals(base::sqlite::Connection& conn,
                                                const std::filesystem::path& folder);

}  // namespace tarsk::core
