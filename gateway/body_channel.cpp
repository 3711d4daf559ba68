/*
 * Hands chunks from a producer to a receiver through one bounded queue, with all changing state
 * under a single mutex. The closed, aborted and receiver-gone flags are set once and never
 * cleared. Blocking callers sleep on condition variables; the others leave a one-shot callback,
 * which the opposite side's next step runs through `fire`. Registering a callback tests the
 * condition under the same lock, so an event just before it is not lost.
 */
#include "gateway/body_channel.hpp"

#include <algorithm>
#include <utility>

namespace tarsk::gateway {

// A capacity of 0 becomes 1; otherwise no chunk would ever have room and `send` would wait until
// the receiver left.
BodyChannel::BodyChannel(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

// Runs a one-shot callback outside the lock, and lets go of it there too:
// what it holds (a producer it keeps alive) may end in its destructor and
// reach the channel.
void BodyChannel::fire(std::function<void()>& callback, std::unique_lock<std::mutex>& lock) {
  if (!callback) return;
  // The slot is emptied before the unlock, so no other thread runs the callback twice and the
  // callback may register its successor. Channel state may have changed once the lock is back.
  auto call = std::move(callback);
  callback = nullptr;
  lock.unlock();
  call();
  call = nullptr;
  lock.lock();
}

// True exactly when `try_receive` would return something other than Empty.
bool BodyChannel::ready_to_receive() const {
  return !chunks_.empty() || closed_ || aborted_ || receiver_gone_;
}

bool BodyChannel::send(std::string chunk) {
  // Without a deadline the wait cannot time out, so the optional always holds a value.
  return *send_until(std::move(chunk), std::chrono::steady_clock::time_point::max());
}

std::optional<bool> BodyChannel::send_until(std::string chunk,
                                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto has_room = [this] { return receiver_gone_ || chunks_.size() < capacity_; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    room_.wait(lock, has_room);
  } else if (!room_.wait_until(lock, deadline, has_room)) {
    return std::nullopt;
  }
  if (receiver_gone_ || closed_ || aborted_) return false;
  chunks_.push_back(std::move(chunk));
  fire(on_ready_, lock);
  return true;
}

BodyChannel::TrySend BodyChannel::try_send(std::string&& chunk) {
  std::unique_lock lock(mutex_);
  // Tested before the capacity, so a full channel that has ended answers Gone and the producer
  // does not wait for room.
  if (receiver_gone_ || closed_ || aborted_) return TrySend::Gone;
  if (chunks_.size() >= capacity_) return TrySend::Full;
  chunks_.push_back(std::move(chunk));
  fire(on_ready_, lock);
  return TrySend::Sent;
}

// A callback replaced goes once the lock is released (with `ready`).
void BodyChannel::on_room(std::function<void()> ready) {
  std::unique_lock lock(mutex_);
  std::swap(on_room_, ready);
  if (receiver_gone_ || chunks_.size() < capacity_) fire(on_room_, lock);
}

void BodyChannel::close() {
  std::unique_lock lock(mutex_);
  if (closed_ || aborted_) return;
  closed_ = true;
  fire(on_ready_, lock);
}

void BodyChannel::abort() {
  std::unique_lock lock(mutex_);
  if (closed_ || aborted_) return;
  aborted_ = true;
  fire(on_ready_, lock);
}

bool BodyChannel::receiver_gone() const {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

void BodyChannel::on_receiver_gone(std::function<void()> gone) {
  std::unique_lock lock(mutex_);
  std::swap(on_gone_, gone);
  if (receiver_gone_) fire(on_gone_, lock);
}

bool BodyChannel::wait_receiver_gone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return gone_.wait_until(lock, deadline, [this] { return receiver_gone_; });
}

BodyChannel::Next BodyChannel::try_receive(std::string& out) {
  std::unique_lock lock(mutex_);
  if (receiver_gone_) return Next::Aborted;
  // Queued chunks come before the end flags: two chunks and then a close or abort read as Chunk,
  // Chunk, then End or Aborted.
  if (!chunks_.empty()) {
    out = std::move(chunks_.front());
    chunks_.pop_front();
    if (stall_after.count() > 0) moved_ = std::chrono::steady_clock::now();
    room_.notify_one();
    fire(on_room_, lock);
    return Next::Chunk;
  }
  if (aborted_) return Next::Aborted;
  if (closed_) return Next::End;
  return Next::Empty;
}

void BodyChannel::notify_when_ready(std::function<void()> ready) {
  std::unique_lock lock(mutex_);
  std::swap(on_ready_, ready);
  if (ready_to_receive()) fire(on_ready_, lock);
}

void BodyChannel::receiver_done() {
  std::unique_lock lock(mutex_);
  if (receiver_gone_) return;
  receiver_gone_ = true;
  chunks_.clear();
  room_.notify_all();
  gone_.notify_all();
  std::function<void()> unused = std::move(on_ready_);
  on_ready_ = nullptr;
  std::function<void()> watch = std::move(on_stall_);
  on_stall_ = nullptr;
  std::function<void()> release = std::move(on_release_);
  on_release_ = nullptr;
  release_due_ = std::chrono::steady_clock::time_point::max();
  fire(on_room_, lock);
  fire(on_gone_, lock);
  // The callbacks moved out above are destroyed before `lock`, being declared after it. Unlocking
  // first lets their destructors reach the channel without deadlock.
  lock.unlock();
}

void BodyChannel::on_stall(std::function<void()> stalled) {
  std::unique_lock lock(mutex_);
  if (!receiver_gone_) std::swap(on_stall_, stalled);
}

std::string BodyChannel::idle_chunk() {
  std::function<void()> stalled;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (stall_after.count() > 0 && on_stall_ && now - moved_ >= stall_after) {
      // Restarts the measure: with `stall_after` at 60 s and a call every 15 s, the producer is
      // told at about 60 s, then 120 s. The callback is copied, not moved, to serve again.
      moved_ = now;
      stalled = on_stall_;
    }
  }
  if (stalled) stalled();
  return idle_comment.value_or(std::string());
}

// This spends the ready callback without queuing a chunk, so a woken receiver may read Empty and
// has to register again.
void BodyChannel::release_after(std::chrono::milliseconds after, std::function<void()> release) {
  std::unique_lock lock(mutex_);
  if (receiver_gone_) return;
  std::swap(on_release_, release);
  release_due_ = std::chrono::steady_clock::now() + after;
  // A receiver that waits learns of it and arms its timer.
  fire(on_ready_, lock);
}

std::chrono::steady_clock::time_point BodyChannel::release_due() const {
  std::lock_guard lock(mutex_);
  return release_due_;
}

void BodyChannel::release_if_due() {
  std::function<void()> release;
  {
    std::lock_guard lock(mutex_);
    if (!on_release_ || std::chrono::steady_clock::now() < release_due_) return;
    // Slot and due time are reset before the call, so a release that asks for another keeps its
    // new deadline.
    release = std::move(on_release_);
    on_release_ = nullptr;
    release_due_ = std::chrono::steady_clock::time_point::max();
  }
  release();
}

}  // namespace tarsk::gateway
