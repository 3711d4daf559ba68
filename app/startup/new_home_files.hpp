#pragma once

// A new home's files (its id and place, its master key), staged in one
// batch and put in place on a thread of its own, begun beside the making of
// its database (core::NewDatabaseAside) as soon as the process holds the
// home's lock: their waits for the disk (each file's flush, the folder's)
// pass while start-up builds the rest of the program, instead of in a row
// before the database phase. The steps and their order are set-up's own
// (setup.cpp): the id and place staged, the key staged, the batch
// committed; set-up takes the outcome where it would run them and stops on
// a failure with the same texts: the id and the key as soon as they are
// staged (its storage phase), the commit where the key phase needs it, so
// that set-up's steps between them pass during the waits for the disk. The
// database is put in place after the batch, by the database phase.

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/backup/home_identity.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"

namespace tarsk::app {

class NewHomeFilesAside {
 public:
  struct Outcome {
    core::Result<core::HomeIdentity> identity;
    // Empty when the id could not be established (nothing further ran).
    std::optional<std::expected<core::MasterKey, core::MasterKeyError>> master_key;
  };
  // Empty when the key could not be had (nothing was committed).
  using Committed = std::optional<std::expected<void, std::error_code>>;

  explicit NewHomeFilesAside(const std::filesystem::path& home);
  NewHomeFilesAside(const NewHomeFilesAside&) = delete;
  NewHomeFilesAside& operator=(const NewHomeFilesAside&) = delete;
  ~NewHomeFilesAside();

  // False when no thread could be had: set-up then runs the steps itself.
  bool started() const;

  // Waits until the id and the key are staged (or could not be) and hands
  // them over; once.
  Outcome take();
  // Then waits for the thread and hands over the batch's commit; once.
  Committed take_committed();

 private:
  struct Making;
  std::unique_ptr<Making> making_;
};

}  // namespace tarsk::app
