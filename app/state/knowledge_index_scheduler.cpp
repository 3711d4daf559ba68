/*
 * Admits indexing jobs through one gate per knowledge base. `submit` queues a job, and `admit`
 * starts jobs from the front while the running count and the spacing allow. It is run again when a
 * slot is released or when the timer reaches the earliest noted deadline. Each admitted job
 * carries an `IndexSlot`, whose release lowers the count and so pulls in the next job. Gate locks
 * are dropped before the executor is called, since a job may run inline and come back to the same
 * gate.
 */
#include "app/state/knowledge_index_scheduler.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"

namespace tarsk::app {

namespace {
constexpr std::string_view kTarget = "tarsk_lib::knowledge_index_scheduler";
}

// The gate has no limit or spacing of its own: each waiter brings the values it was submitted
// with, and those of the front one apply. `mu` guards all the other fields.
struct IndexGate {
  struct Waiter {
    std::shared_ptr<QueuedIndexJob> handle;
    std::size_t limit;
    std::chrono::milliseconds spacing;
    KnowledgeIndexScheduler::Job job;
  };
  std::mutex mu;
  std::size_t running = 0;
  std::optional<std::chrono::steady_clock::time_point> next_start;
  std::deque<Waiter> queue;
};

IndexSlot::IndexSlot(IndexSlot&& other) noexcept
    : scheduler_(other.scheduler_), gate_(std::move(other.gate_)) {
  other.gate_.reset();
}

// A unit already held is given back before the new one is taken over, so overwriting a slot does
// not leave its gate's count too high.
IndexSlot& IndexSlot::operator=(IndexSlot&& other) noexcept {
  if (this != &other) {
    release();
    scheduler_ = other.scheduler_;
    gate_ = std::move(other.gate_);
    other.gate_.reset();
  }
  return *this;
}

// `gate_` is emptied before the scheduler is called, so a repeated call finds nothing to return.
// The scheduler is a plain pointer and must outlive every held slot.
void IndexSlot::release() {
  if (!gate_) return;
  auto gate = std::move(gate_);
  gate_.reset();
  scheduler_->release(gate);
}

// Only marks the job. Its entry stays in the queue until `admit` finds it at the front, and
// `queued` leaves it out meanwhile.
bool QueuedIndexJob::cancel() {
  std::lock_guard lock(mu_);
  if (admitted_) return false;
  cancelled_ = true;
  return true;
}

KnowledgeIndexScheduler::KnowledgeIndexScheduler(Executor executor)
    : executor_(std::move(executor)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      timer_wanted_(true) {}

// `timer_wanted_` stays false here, so deadlines are recorded but no thread waits for them.
KnowledgeIndexScheduler::KnowledgeIndexScheduler(Executor executor, Clock clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

KnowledgeIndexScheduler::~KnowledgeIndexScheduler() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_cv_.notify_all();
    timer_.join();
  }
}

std::size_t KnowledgeIndexScheduler::clamp_limit(std::optional<std::int64_t> index_concurrency) {
  if (!index_concurrency) return 1;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*index_concurrency, 1, 10));
}

std::chrono::milliseconds KnowledgeIndexScheduler::spacing(
    std::optional<std::int64_t> index_interval_ms) {
  if (!index_interval_ms || *index_interval_ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(*index_interval_ms);
}

// Gates are made on first use, even by `running` and `queued`, and are not erased, so an id keeps
// the same gate for the scheduler's life.
std::shared_ptr<IndexGate> KnowledgeIndexScheduler::gate(const std::string& knowledge_base_id) {
  std::lock_guard lock(gates_mu_);
  auto& slot = gates_[knowledge_base_id];
  if (!slot) slot = std::make_shared<IndexGate>();
  return slot;
}

std::shared_ptr<QueuedIndexJob> KnowledgeIndexScheduler::submit(
    const std::string& knowledge_base_id, std::optional<std::int64_t> index_concurrency,
    std::optional<std::int64_t> index_interval_ms, Job job) {
  auto handle = std::make_shared<QueuedIndexJob>();
  auto g = gate(knowledge_base_id);
  {
    std::lock_guard lock(g->mu);
    g->queue.push_back(IndexGate::Waiter{handle, clamp_limit(index_concurrency),
                                         spacing(index_interval_ms), std::move(job)});
  }
  // `admit` locks the gate itself, so the lock above has to be gone by now.
  admit(g);
  return handle;
}

void KnowledgeIndexScheduler::release(const std::shared_ptr<IndexGate>& g) {
  {
    std::lock_guard lock(g->mu);
    // The count is unsigned: going below zero would wrap to a huge value and close the gate for
    // good.
    g->running = g->running > 0 ? g->running - 1 : 0;
  }
  admit(g);
}

void KnowledgeIndexScheduler::admit(const std::shared_ptr<IndexGate>& g) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(g->mu);
      // Jobs cancelled while queued leave without a slot.
      while (!g->queue.empty()) {
        std::lock_guard handle_lock(g->queue.front().handle->mu_);
        if (!g->queue.front().handle->cancelled_) break;
        g->queue.pop_front();
      }
      if (g->queue.empty()) return;
      auto& front = g->queue.front();
      // Only the front job is tested, which keeps the order of submission. With one job running, a
      // front limit of 1 also holds back a later job whose limit is 3.
      if (g->running >= front.limit) return;  // a release admits it
      const auto now = clock_();
      if (g->next_start && *g->next_start > now) {
        const auto deadline = *g->next_start;
        lock.unlock();
        note_deadline(deadline);
        return;
      }
      {
        std::lock_guard handle_lock(front.handle->mu_);
        front.handle->admitted_ = true;
      }
      g->running += 1;
      // Counted from this admission. With no spacing this equals `now`, which is not later than
      // `now`, so the next turn can admit another job at once.
      g->next_start = now + front.spacing;
      job = std::move(front.job);
      g->queue.pop_front();
    }
    // Shared because `std::function` needs a copyable callable and `IndexSlot` can only be moved.
    auto slot = std::make_shared<IndexSlot>(IndexSlot(this, g));
    auto task = [job = std::move(job), slot]() mutable {
      try {
        job(std::move(*slot));
      } catch (const std::exception& e) {
        base::log::error(kTarget, "Indexing job failed: {}", e.what());
      } catch (...) {
        base::log::error(kTarget, "Indexing job failed");
      }
      slot->release();
    };
    // On a refusal the unit returns when the last reference to `slot` goes, at the latest at the
    // end of this turn if the executor kept no copy. That release calls `admit` again for the jobs
    // behind.
    if (!executor_(std::move(task))) {
      base::log::warn(kTarget, "Indexing job dropped: the worker pool is shutting down");
    }
  }
}

void KnowledgeIndexScheduler::note_deadline(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(timer_mu_);
  if (!next_deadline_ || when < *next_deadline_) {
    next_deadline_ = when;
    timer_cv_.notify_all();
  }
  // The timer's thread, from the first deadline on.
  if (timer_wanted_ && !timer_.joinable())
    timer_ = std::jthread([this](std::stop_token stop) { timer_loop(stop); });
}

void KnowledgeIndexScheduler::admit_due_for_testing() { admit_all(); }

void KnowledgeIndexScheduler::admit_all() {
  {
    std::lock_guard lock(timer_mu_);
    // Cleared before the gates are visited: those still held back by their spacing note their
    // deadlines anew, and clearing later would lose them.
    next_deadline_.reset();
  }
  // The gates are copied so that `gates_mu_` is free while jobs run, as an inline job may call
  // `submit`.
  std::vector<std::shared_ptr<IndexGate>> all;
  {
    std::lock_guard lock(gates_mu_);
    for (auto& [id, g] : gates_) all.push_back(g);
  }
  for (auto& g : all) admit(g);
}

void KnowledgeIndexScheduler::timer_loop(std::stop_token stop) {
  std::unique_lock lock(timer_mu_);
  while (!stop.stop_requested()) {
    if (!next_deadline_) {
      timer_cv_.wait(lock, stop, [&] { return next_deadline_.has_value(); });
      continue;
    }
    const auto deadline = *next_deadline_;
    // False means the deadline passed or a stop was requested, which the next check tells apart.
    if (timer_cv_.wait_until(lock, stop, deadline,
                             [&] { return !next_deadline_ || *next_deadline_ < deadline; }))
      continue;  // an earlier deadline came in, or it was cleared
    if (stop.stop_requested()) break;
    // `admit_all` and `note_deadline` both take `timer_mu_`, so it cannot be held across the call.
    lock.unlock();
    admit_all();
    lock.lock();
  }
}

std::size_t KnowledgeIndexScheduler::running(const std::string& knowledge_base_id) {
  auto g = gate(knowledge_base_id);
  std::lock_guard lock(g->mu);
  return g->running;
}

std::size_t KnowledgeIndexScheduler::queued(const std::string& knowledge_base_id) {
  auto g = gate(knowledge_base_id);
  std::lock_guard lock(g->mu);
  std::size_t n = 0;
  for (auto& w : g->queue) {
    std::lock_guard handle_lock(w.handle->mu_);
    if (!w.handle->cancelled_) ++n;
  }
  return n;
}

}  // namespace tarsk::app
