/*
 * Queues tasks until the first answer or an explicit release, then runs them on the releasing
 * thread.
 */
#include "app/startup/first_answer_hold.hpp"

#include <memory>
#include <utility>

namespace tarsk::app {

void FirstAnswerHold::hold(Task task) {
  if (!task) return;
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that release takes, so no task can join the list after it was
    // emptied.
    if (!released_.load(std::memory_order_relaxed)) {
      held_.push_back(std::move(task));
      return;
    }
  }
  task();
}

void FirstAnswerHold::watch(platform::Invocation& invocation) {
  if (released() || !invocation.responder) return;
  invocation.responder = std::make_shared<platform::Responder>(
      [inner = std::move(invocation.responder),
       self = shared_from_this()](platform::InvokeAnswer answer) {
        inner->answer(std::move(answer));
        self->release();
      });
}

void FirstAnswerHold::release() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    if (released_.exchange(true, std::memory_order_acq_rel)) return;
    tasks.swap(held_);
  }
  // Run outside the lock, so a task may call hold itself.
  for (const auto& task : tasks) task();
}

}  // namespace tarsk::app
