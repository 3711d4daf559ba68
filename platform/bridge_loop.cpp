// The bridge's io loop: on a thread of its own, or on a worker pool, where
// one worker at a time runs it and hands it to an idle worker when it reads
// a task command, so that the worker that read the request runs it (see
// `run_here_once_the_loop_moves`).

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "platform/bridge_impl.hpp"
#include "platform/bridge_keep.hpp"
#include "platform/spin_wait.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::platform {

namespace bridge_detail {

// The bridge's loop as the workers that run it in turn see it: held by
// each lead task while it runs the loop; `impl` is null once the bridge
// stopped, so that a lead task that starts late finds nothing to run.
struct LoopLead {
  std::mutex mutex;
  Bridge::Impl* impl = nullptr;
};

namespace {

// The bridge whose loop this thread is running as a worker, if any.
thread_local Bridge::Impl* t_leading = nullptr;

// A lead task: runs the loop on this worker until it stops or moves on,
// then the work the move left for this thread.
void lead_loop(const std::shared_ptr<LoopLead>& lead) {
  std::function<void()> work;
  {
    std::lock_guard lock(lead->mutex);
    Bridge::Impl* impl = lead->impl;
    if (impl == nullptr) return;
    t_leading = impl;
    impl->run_io_guarded();
    t_leading = nullptr;
    impl->moving = false;
    work = std::move(impl->after_loop);
    impl->after_loop = nullptr;
  }
  // The next worker runs the loop from here on.
  if (work) work();
}

}  // namespace

}  // namespace bridge_detail

HostResult<void> Bridge::Impl::start_loop() {
  // The loop holds a worker for good: a pool of one would have none left
  // for the commands.
  if (options.loop_workers == nullptr || options.loop_workers->thread_count() < 2) {
    thread = std::thread([this] { run_io_guarded(); });
    return {};
  }
  loop_workers = options.loop_workers;
  lead = std::make_shared<bridge_detail::LoopLead>();
  lead->impl = this;
  if (auto made = make_keeper(); !made) return made;
  if (!loop_workers->spawn([lead = lead] { bridge_detail::lead_loop(lead); })) {
    return std::unexpected(std::string("the worker pool takes no more tasks"));
  }
  return {};
}

// Runs the io loop until it stops (or, on a worker, until it moves to
// another). After handling anything the thread polls for more for a moment
// before it sleeps in the reactor: a command's answer or the client's next
// request usually follows within microseconds.
void Bridge::Impl::run_io() {
  // Runs what is ready, the reactor's news included, one handler at a time
  // so that nothing more runs here once the loop is moving.
  auto run_ready = [this] {
    bool ran = false;
    while (!moving && ioc.poll_one() > 0) ran = true;
    return ran || moving || ioc.stopped();
  };
  while (!ioc.stopped() && !moving) {
    if (!spin_for(run_ready, kHandOffSpin)) ioc.run_one();
  }
}

void Bridge::Impl::run_io_guarded() {
  for (;;) {
    try {
      run_io();
      return;
    } catch (const std::exception& error) {
      base::log::error(bridge_detail::kBridgeTarget, "bridge loop caught: {}", error.what());
    }
  }
}

bool Bridge::Impl::loop_runs_here() const {
  if (lead != nullptr) return bridge_detail::t_leading == this;
  return thread.get_id() == std::this_thread::get_id();
}

void Bridge::Impl::release_workers(bool on_loop) {
  if (lead == nullptr) return;
  // Once the worker that runs the loop lets go of it, no lead task runs
  // it again. (On the loop itself, this thread holds it already.)
  std::unique_lock lock(lead->mutex, std::defer_lock);
  if (!on_loop) lock.lock();
  lead->impl = nullptr;
}

bool run_here_once_the_loop_moves(std::function<void()>& work) {
  // A worker that keeps a connection runs what it reads itself.
  switch (bridge_detail::take_kept_work(work)) {
    case bridge_detail::KeptWork::Taken:
      return true;
    case bridge_detail::KeptWork::Refused:
      return false;
    case bridge_detail::KeptWork::NotKept:
      break;
  }
  Bridge::Impl* impl = bridge_detail::t_leading;
  if (impl == nullptr || impl->moving || impl->stopped.load() || impl->ioc.stopped()) return false;
  WorkerPool::Task next = [lead = impl->lead] { bridge_detail::lead_loop(lead); };
  if (!impl->loop_workers->spawn_if_idle(next)) return false;
  impl->moving = true;
  impl->after_loop =
      impl->keeper ? bridge_detail::then_keep(impl->keeper, std::move(work)) : std::move(work);
  return true;
}

}  // namespace tarsk::platform
