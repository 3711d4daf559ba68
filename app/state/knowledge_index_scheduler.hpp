#pragma once

// Admission of the background indexing jobs of knowledge bases. Each base
// has one gate: at most `index_concurrency` (clamped to 1..10, 1 when unset)
// of its jobs hold a slot at once, and two admissions of the same base are
// at least `index_interval_ms` apart (from one admission to the next, not
// from the end of a job; unset or negative means no spacing). Bases never
// wait for each other.
//
// A job that waits for its slot holds no worker thread: it is queued at its
// gate and handed to the executor when admitted, either when another job of
// the base releases its slot or when the spacing deadline passes (one timer
// thread watches the earliest deadline). Queued jobs are admitted in the
// order they were submitted whenever the gate allows.
//
//   auto& scheduler = *ctx.state<KnowledgeIndexScheduler>();
//   scheduler.submit(kb.id, kb.index_concurrency, kb.index_interval_ms,
//                    [=](IndexSlot slot) { index_document(...); /* slot released on return */ });
//
// A job releases its slot exactly once: by `IndexSlot::release` or when the
// slot object is destroyed, whichever comes first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarsk::app {

class KnowledgeIndexScheduler;
struct IndexGate;

// One unit of a gate's running count, held by an admitted job.
class IndexSlot {
 public:
  IndexSlot() = default;
  IndexSlot(IndexSlot&& other) noexcept;
  IndexSlot& operator=(IndexSlot&& other) noexcept;
  IndexSlot(const IndexSlot&) = delete;
  IndexSlot& operator=(const IndexSlot&) = delete;
  ~IndexSlot() { release(); }

  // Gives the unit back and admits what now fits. Later calls do nothing.
  void release();
  bool held() const { return gate_ != nullptr; }

 private:
  friend class KnowledgeIndexScheduler;
  IndexSlot(KnowledgeIndexScheduler* scheduler, std::shared_ptr<IndexGate> gate)
      : scheduler_(scheduler), gate_(std::move(gate)) {}
  KnowledgeIndexScheduler* scheduler_ = nullptr;
  std::shared_ptr<IndexGate> gate_;
};

// A queued job, until it is admitted or cancelled.
class QueuedIndexJob {
 public:
  // Removes the job from its queue; true when it had not been admitted yet
  // (it will then never run and never hold a slot).
  bool cancel();

 private:
  friend class KnowledgeIndexScheduler;
  std::mutex mu_;
  bool admitted_ = false;
  bool cancelled_ = false;
};

class KnowledgeIndexScheduler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Runs an admitted job somewhere else (the worker pool); false when it
  // cannot, in which case the job is dropped and its slot released.
  using Executor = std::function<bool(std::function<void()>)>;
  using Job = std::function<void(IndexSlot)>;

  // With no clock, the steady clock and a timer thread for spacing deadlines.
  explicit KnowledgeIndexScheduler(Executor executor);
  // An injected clock and no timer thread: the test moves the clock and
  // calls `admit_due_for_testing`.
  KnowledgeIndexScheduler(Executor executor, Clock clock);
  ~KnowledgeIndexScheduler();
  KnowledgeIndexScheduler(const KnowledgeIndexScheduler&) = delete;
  KnowledgeIndexScheduler& operator=(const KnowledgeIndexScheduler&) = delete;

  // Queues a job of one knowledge base with that base's current settings
  // and admits it at once when its gate allows.
  std::shared_ptr<QueuedIndexJob> submit(const std::string& knowledge_base_id,
                                         std::optional<std::int64_t> index_concurrency,
                                         std::optional<std::int64_t> index_interval_ms, Job job);

  // Admits whatever the clock now allows.
  void admit_due_for_testing();
  // Jobs of a base holding a slot, and queued.
  std::size_t running(const std::string& knowledge_base_id);
  std::size_t queued(const std::string& knowledge_base_id);

  static std::size_t clamp_limit(std::optional<std::int64_t> index_concurrency);
  static std::chrono::milliseconds spacing(std::optional<std::int64_t> index_interval_ms);

 private:
  friend class IndexSlot;
  std::shared_ptr<IndexGate> gate(const std::string& knowledge_base_id);
  void release(const std::shared_ptr<IndexGate>& gate);
  // Admits the jobs of one gate that fit now and hands them to the executor.
  void admit(const std::shared_ptr<IndexGate>& gate);
  void admit_all();
  void note_deadline(std::chrono::steady_clock::time_point when);
  void timer_loop(std::stop_token stop);

  Executor executor_;
  Clock clock_;

  std::mutex gates_mu_;
  std::map<std::string, std::shared_ptr<IndexGate>> gates_;

  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::optional<std::chrono::steady_clock::time_point> next_deadline_;
  // Made with the steady clock: a thread waits for the deadlines, started
  // at the first (a program that indexes nothing starts none).
  const bool timer_wanted_ = false;
  std::jthread timer_;  // under timer_mu_ until the destructor
};

}  // namespace tarsk::app
