#pragma once

// A short polling wait for threads that hand work to each other in quick
// succession (the bridge's io thread, the main loop, the worker pool). Going
// to sleep and being woken again costs each hand-off a system call on both
// sides and a trip through the scheduler, more than the work itself; a
// thread that has just finished something therefore polls for the next piece
// for a little while before it sleeps.
//
// The polling offers the CPU to others every few microseconds, so that on a
// busy machine it stands in the way of the thread it waits for only briefly;
// whoever hands work over wakes a sleeping receiver as usual, and a poller
// that the scheduler has set aside delays nothing. An idle program spends no
// CPU: the polling only follows activity.

#include <sched.h>

#include <chrono>

namespace tarsk::platform {

// How long a thread keeps polling after its last piece of work.
inline constexpr std::chrono::microseconds kHandOffSpin{200};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `ready` until it holds (true) or `window` has passed (false). The
// looks are a processor pause apart; every `kYieldEvery` the CPU is offered
// to whatever else wants it (a system call costs about as much as several
// hundred looks, so yielding between every two looks would make each
// hand-off wait for one).
inline constexpr std::chrono::microseconds kYieldEvery{10};

template <typename Ready>
bool spin_for(Ready&& ready, std::chrono::nanoseconds window) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + window;
  auto next_yield = start + kYieldEvery;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    const auto now = Clock::now();
    if (now >= end) return ready();
    if (now >= next_yield) {
      ::sched_yield();
      next_yield = now + kYieldEvery;
    }
  }
}

}  // namespace tarsk::platform
