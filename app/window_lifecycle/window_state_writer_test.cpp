/*
 * Drives the writer mostly with a manual clock, so that the times of its writes can be checked to
 * the millisecond; the last two tests use the real timer thread. Many checks pair the write count
 * with what the file holds at that moment.
 */
#include "app/window_lifecycle/window_state_writer.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/window_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using window_testing::ManualTimerService;
using State = PersistedWindowState;

State at(double x) { return State{1000, 700, false, false, x, 10.0}; }

// Members are destroyed in reverse order, so the writer goes before the folder and its last flush
// still finds it.
struct WriterWorld {
  tarsk::testing::TempDir dir;
  std::shared_ptr<ManualTimerService> timers = std::make_shared<ManualTimerService>();
  WindowStateWriter writer{dir.path(), timers, {400ms, 2000ms}};

  std::optional<State> on_disk() { return load_persisted_window_state(dir.path()); }
};

TEST(WindowStateWriter, ADragIsWrittenOnceAfterItPauses) {
  WriterWorld w;
  // 100 move events, 10 ms apart.
  for (int i = 0; i < 100; ++i) {
    // Saves fall at 0, 10, … 990 ms and the loop ends at 1000 ms. The timer keeps re-arming
    // itself, so the write is due at 990 + 400 = 1390 ms.
    w.writer.save(at(i));
    w.timers->advance(10ms);
  }
  EXPECT_EQ(w.writer.writes_for_testing(), 0u);
  EXPECT_EQ(w.on_disk(), std::nullopt);
  // The newest state is what the next save starts from, written or not.
  EXPECT_EQ(w.writer.current(), at(99));

  w.timers->advance(389ms);  // 399 ms after the last event
  EXPECT_EQ(w.writer.writes_for_testing(), 0u);
  w.timers->advance(1ms);
  EXPECT_EQ(w.writer.writes_for_testing(), 1u);
  EXPECT_EQ(w.on_disk(), at(99));

  // Nothing more is pending.
  w.timers->advance(10s);
  EXPECT_EQ(w.writer.writes_for_testing(), 1u);
  EXPECT_EQ(w.timers->waiting(), 0u);
}

// The first unwritten state, at 0 ms, forces a write at 2000 ms; the save that follows at 2000 ms
// starts the next span, which ends at 4000 ms. The last save, at 343 × 16 = 5488 ms, is written
// after the pause at 5888 ms, before the next limit at 6000 ms.
TEST(WindowStateWriter, ALongDragIsSavedEveryMaxDelay) {
  WriterWorld w;
  // Five and a half seconds of moves every 16 ms.
  for (int i = 0; i < 344; ++i) {
    w.writer.save(at(i));
    w.timers->advance(16ms);
  }
  const auto during = w.writer.writes_for_testing();
  EXPECT_EQ(during, 2u);  // at 2 s and at 4 s
  ASSERT_TRUE(w.on_disk().has_value());
  EXPECT_LT(*w.on_disk()->x, 343.0);

  w.timers->advance(400ms);
  EXPECT_EQ(w.writer.writes_for_testing(), during + 1);
  EXPECT_EQ(w.on_disk(), at(343));
}

TEST(WindowStateWriter, FlushWritesAtOnceAndDestructionWritesWhatIsPending) {
  tarsk::testing::TempDir dir;
  auto timers = std::make_shared<ManualTimerService>();
  {
    WindowStateWriter writer(dir.path(), timers);
    writer.save(at(1));
    writer.flush();
    EXPECT_EQ(load_persisted_window_state(dir.path()), at(1));
    writer.flush();  // nothing pending: no second write
    EXPECT_EQ(writer.writes_for_testing(), 1u);
    // The clock has not moved, so only the destructor can write this state.
    writer.save(at(2));
  }
  EXPECT_EQ(load_persisted_window_state(dir.path()), at(2));
  // The timer of the destroyed writer fires into nothing.
  timers->advance(10s);
  EXPECT_EQ(load_persisted_window_state(dir.path()), at(2));
}

TEST(WindowStateWriter, CurrentFallsBackToTheFile) {
  tarsk::testing::TempDir dir;
  ASSERT_TRUE(save_persisted_window_state(dir.path(), at(7)).has_value());
  WindowStateWriter writer(dir.path(), std::make_shared<ManualTimerService>());
  EXPECT_EQ(writer.current(), at(7));
}

TEST(WindowStateWriter, RunsOnTheProgramTimerThread) {
  tarsk::testing::TempDir dir;
  WindowStateWriter writer(dir.path(), std::make_shared<ThreadTimerService>(), {20ms, 200ms});
  writer.save(at(1));
  writer.save(at(2));
  // Polls for about 200 × 5 ms = 1 s. The count rises after the file is saved, so once it is 1 the
  // file can be read.
  for (int i = 0; i < 200 && writer.writes_for_testing() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(writer.writes_for_testing(), 1u);
  EXPECT_EQ(load_persisted_window_state(dir.path()), at(2));
}

TEST(ThreadTimerService, RunsTasksInOrderOfTheirTime) {
  ThreadTimerService timers;
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  auto record = [&](int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  };
  // The tasks are added in the reverse of their due times, so the order checked below comes from
  // the heap and not from the calls.
  timers.run_after(60ms, [&] {
    record(3);
    done.set_value();
  });
  timers.run_after(30ms, [&] { record(2); });
  timers.run_after(0ms, [&] { record(1); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tarsk::app
