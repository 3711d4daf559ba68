/*
 * Runs a function on a pthread with a chosen stack size and turns its end into a std::expected.
 * The constructor starts the thread, thread_main records how the work ended, and wait joins before
 * it reads that record. The job sits on the heap, so the addresses the thread uses hold until the
 * join.
 */
#include "app/startup/app_context.hpp"

#include <pthread.h>

#include <exception>

namespace tarsk::app {

// What a large-stack thread runs and how it ended.
struct LargeStackWork {
  const std::function<void()>* work;
  std::string error;
  bool failed = false;
};

namespace {

// An exception leaving a thread's entry function would end the program, so both handlers turn it
// into data for wait.
void* thread_main(void* arg) {
  auto* job = static_cast<LargeStackWork*>(arg);
  try {
    (*job->work)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->error = e.what();
  } catch (...) {
    job->failed = true;
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

struct LargeStackRun::Job {
  std::function<void()> work;
  LargeStackWork outcome;
  pthread_t thread{};
  bool started = false;
  bool joined = false;
};

LargeStackRun::LargeStackRun(std::function<void()> work, std::size_t stack_bytes)
    : job_(std::make_unique<Job>()) {
  job_->work = std::move(work);
  job_->outcome = LargeStackWork{&job_->work, {}, false};
  pthread_attr_t attr;
  // Returning here leaves `started` false: wait then reports not_started and the destructor joins
  // nothing.
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, stack_bytes);
  job_->started = pthread_create(&job_->thread, &attr, thread_main, &job_->outcome) == 0;
  pthread_attr_destroy(&attr);
}

LargeStackRun::~LargeStackRun() {
  if (job_->started && !job_->joined) pthread_join(job_->thread, nullptr);
}

std::expected<void, LargeStackError> LargeStackRun::wait() {
  if (!job_->started)
    return std::unexpected(LargeStackError{true, "unable to create thread with 8MiB stack"});
  // A pthread may be joined only once; the flag lets a later wait read the same outcome again.
  if (!job_->joined) {
    pthread_join(job_->thread, nullptr);
    job_->joined = true;
  }
  if (job_->outcome.failed) return std::unexpected(LargeStackError{false, job_->outcome.error});
  return {};
}

std::expected<void, LargeStackError> run_on_large_stack(const std::function<void()>& work,
                                                        std::size_t stack_bytes) {
  return LargeStackRun(work, stack_bytes).wait();
}

}  // namespace tarsk::app
