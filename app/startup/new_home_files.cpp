#include "app/startup/new_home_files.hpp"

#include <thread>
#include <utility>

#include "base/atomic_file.hpp"

namespace tarsk::app {

struct NewHomeFilesAside::Making {
  std::filesystem::path home;
  std::mutex mutex;
  std::condition_variable staged_cv;
  std::optional<Outcome> outcome;  // under `mutex` until taken
  Committed committed;             // written by the thread, read once it is joined
  std::thread thread;

  void run() {
    base::AtomicWriteBatch batch;
    // What is left to the first answer, as set-up leaves it (setup.cpp).
    Outcome made{core::establish_home_identity(home, &batch,
                                               {base::StaleTemporaries::left_to_caller, false}),
                 std::nullopt};
    if (made.identity)
      made.master_key =
          core::load_or_create_master_key(home, &batch, base::StaleTemporaries::left_to_caller);
    const bool commit = made.master_key && *made.master_key;
    {
      std::lock_guard lock(mutex);
      outcome = std::move(made);
    }
    staged_cv.notify_all();
    // The key is on the disk before the database can be: a database never
    // stands without the key its secrets need.
    if (commit) committed = batch.commit();
  }
};

NewHomeFilesAside::NewHomeFilesAside(const std::filesystem::path& home)
    : making_(std::make_unique<Making>()) {
  making_->home = home;
  try {
    making_->thread = std::thread([making = making_.get()] { making->run(); });
  } catch (const std::system_error&) {
    making_.reset();  // no thread to be had: set-up runs the steps itself
  }
}

NewHomeFilesAside::~NewHomeFilesAside() {
  if (making_ && making_->thread.joinable()) making_->thread.join();
}

bool NewHomeFilesAside::started() const { return making_ != nullptr; }

NewHomeFilesAside::Outcome NewHomeFilesAside::take() {
  std::unique_lock lock(making_->mutex);
  making_->staged_cv.wait(lock, [this] { return making_->outcome.has_value(); });
  Outcome outcome = std::move(*making_->outcome);
  making_->outcome.reset();
  return outcome;
}

NewHomeFilesAside::Committed NewHomeFilesAside::take_committed() {
  making_->thread.join();
  Committed committed = std::move(making_->committed);
  making_.reset();
  return committed;
}

}  // namespace tarsk::app
