#pragma once

// Whether a gateway runtime's I/O threads still take work from other
// threads. An answer, the arrival of a streamed chunk or a body read is
// handed to a connection by a post from whichever thread has it; once the
// runtime ends, its I/O context goes, and such a post is dropped instead.

#include <boost/asio/post.hpp>

#include <shared_mutex>
#include <utility>

namespace tarsk::gateway {

class IoGate {
 public:
  // Posts `work` to `executor` unless the gate is closed; false when it is
  // (the work is dropped).
  template <typename Executor, typename Work>
  bool post(const Executor& executor, Work&& work) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    boost::asio::post(executor, std::forward<Work>(work));
    return true;
  }
  // Waits for posts under way; none is made afterwards.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
};

}  // namespace tarsk::gateway
