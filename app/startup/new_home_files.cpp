#include "app/startup/new_home_files.hpp"

#include <thread>
#include <utility>

#include "base/atomic_file.hpp"

namespace tarsk::app {

struct NewHomeFilesAside::Making {
  std::filesystem::path home;
  std::optional<Outcome> outcome;  // written by the thread, read once it is joined
  std::thread thread;

  void run() {
    base::AtomicWriteBatch batch;
    Outcome made{core::establish_home_identity(home, &batch), std::nullopt, std::nullopt};
    if (made.identity) {
      made.master_key = core::load_or_create_master_key(home, &batch);
      // The key is on the disk before the database can be: a database
      // never stands without the key its secrets need.
      if (*made.master_key) made.committed = batch.commit();
    }
    outcome = std::move(made);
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
  making_->thread.join();
  Outcome outcome = std::move(*making_->outcome);
  making_.reset();
  return outcome;
}

}  // namespace tarsk::app
