#include "app/startup/app_context.hpp"

#include <pthread.h>

#include <exception>

namespace tarsk::app {
namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::string error;
  bool failed = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadWork*>(arg);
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

std::expected<void, LargeStackError> run_on_large_stack(const std::function<void()>& work,
                                                        std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return std::unexpected(LargeStackError{true, "unable to create thread with 8MiB stack"});
  pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadWork job{&work, {}, false};
  pthread_t thread;
  int created = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (created != 0)
    return std::unexpected(LargeStackError{true, "unable to create thread with 8MiB stack"});
  pthread_join(thread, nullptr);
  if (job.failed) return std::unexpected(LargeStackError{false, job.error});
  return {};
}

}  // namespace tarsk::app
