/*
 * Runs one extraction on a thread of its own and passes its result back through an outcome that
 * worker and caller share. A result in time is moved out and the worker joined; a time-out asks
 * the worker to stop and moves thread and outcome into a process-wide list. That list is swept at
 * each later time-out and emptied when statics are destroyed, so threads are joined rather than
 * detached.
 */
#include "app/commands/knowledge/timed_extraction.hpp"

#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarsk::app {
namespace {

// Held by shared_ptr on both sides, so a worker that ends after its caller has gone still has
// somewhere to write. `mutex` guards `done` and `result`.
struct ExtractionOutcome {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<core::Result<std::string>> result;
};

// The threads of extractions whose callers stopped waiting.
class LingeringExtractions {
 public:
  ~LingeringExtractions() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(entries_);
    }
    all.clear();  // asks each to stop and joins it
  }

  void keep(std::jthread thread, std::shared_ptr<ExtractionOutcome> outcome) {
    std::list<Entry> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken before the splice, which moves the node into `finished`; stepping on from `it`
        // afterwards would walk the wrong list.
        auto next = std::next(it);
        if (ended(*it)) finished.splice(finished.end(), entries_, it);
        it = next;
      }
      entries_.push_back({std::move(thread), std::move(outcome)});
    }
    finished.clear();  // joined outside the lock; they have ended
  }

  std::size_t running() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& entry : entries_) n += ended(entry) ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<ExtractionOutcome> outcome;
  };
  // Locks the outcome while the caller holds `mutex_`. A worker takes only the outcome's lock, so
  // the two cannot deadlock.
  static bool ended(Entry& entry) {
    std::lock_guard lock(entry.outcome->mutex);
    return entry.outcome->done;
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
};

LingeringExtractions& lingering() {
  static LingeringExtractions owner;
  return owner;
}

}  // namespace

std::optional<core::Result<std::string>> extract_within(std::chrono::milliseconds limit,
                                                        TextExtraction extract) {
  auto outcome = std::make_shared<ExtractionOutcome>();
  std::jthread worker([outcome, extract = std::move(extract)](std::stop_token stop) {
    core::Result<std::string> result = std::unexpected(core::CoreError::provider("no result"));
    try {
      result = extract(std::move(stop));
    } catch (const std::exception& e) {
      result = std::unexpected(core::CoreError::provider(e.what()));
    } catch (...) {
      result = std::unexpected(core::CoreError::provider("text extraction failed"));
    }
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(result);
    outcome->done = true;
    outcome->done_cv.notify_all();
  });
  {
    std::unique_lock lock(outcome->mutex);
    // The predicate is checked once more at the limit, so a result that lands just then still
    // counts.
    if (outcome->done_cv.wait_for(lock, limit, [&] { return outcome->done; })) {
      auto result = std::move(outcome->result);
      lock.unlock();
      worker.join();
      return result;
    }
  }
  worker.request_stop();
  lingering().keep(std::move(worker), std::move(outcome));
  return std::nullopt;
}

std::size_t lingering_extractions_for_testing() { return lingering().running(); }

}  // namespace tarsk::app
