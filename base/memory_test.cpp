#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarsk::base {
namespace {

// Notes where and whether the last of its moved-to copies was destroyed.
struct Watched {
  std::atomic<int>* destroyed;
  std::thread::id* where;
  bool owner = true;
  Watched(std::atomic<int>* d, std::thread::id* w) : destroyed(d), where(w) {}
  Watched(Watched&& other) noexcept
      : destroyed(other.destroyed), where(other.where), owner(std::exchange(other.owner, false)) {}
  ~Watched() {
    if (!owner) return;
    *where = std::this_thread::get_id();
    destroyed->fetch_add(1);
  }
};

TEST(FreedAsideTest, FreesOnAnotherThreadAndIsDoneWhenItGoes) {
  std::atomic<int> destroyed = 0;
  std::thread::id first, second;
  {
    FreedAside freeing;
    freeing.free(Watched(&destroyed, &first));
    freeing.free(Watched(&destroyed, &second));
    freeing.free(std::string(1 << 20, 'x'));
  }
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_NE(second, std::this_thread::get_id());

  // Moved, it still joins what it was given.
  std::thread::id moved;
  {
    FreedAside outer;
    {
      FreedAside inner;
      inner.free(Watched(&destroyed, &moved));
      outer = std::move(inner);
    }
  }
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_NE(moved, std::this_thread::get_id());
}

// The heap's size, every arena (the test's other threads are idle); the
// sanitizers' allocators keep their own, so nothing is measured there.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kHeapMeasured = true;
std::size_t heap_bytes() { return ::mallinfo2().arena; }
#else
constexpr bool kHeapMeasured = false;
std::size_t heap_bytes() { return 0; }
#endif

TEST(HeapReserveTest, HoldsRoomForAllocationsUntilItGoes) {
  // A thread of its own, so that its heap starts empty.
  std::thread([] {
    constexpr std::size_t kReserved = 16 << 20;
    constexpr std::size_t kSlack = 1 << 20;
    // (The list is made first, so that it does not hold the heap's top.)
    std::vector<std::unique_ptr<char[]>> pieces;
    pieces.reserve(kReserved / 2000);
    const std::size_t before = heap_bytes();
    const auto grown_by = [&](std::size_t at_least) {
      return !kHeapMeasured || heap_bytes() + kSlack >= before + at_least;
    };
    HeapReserve reserve(kReserved);
    const std::size_t reserved = heap_bytes();
    EXPECT_TRUE(grown_by(kReserved));

    // Small pieces and larger ones, within the room, grow it by little;
    // freed again, the room stays.
    for (std::size_t taken = 0; taken < kReserved * 3 / 4; taken += 4200) {
      pieces.emplace_back(new char[100]);
      pieces.emplace_back(new char[4000]);
    }
    EXPECT_LE(heap_bytes(), reserved + kSlack);
    pieces.clear();
    EXPECT_TRUE(grown_by(kReserved));

    // Moved, it is let go once; then the heap shrinks as before.
    HeapReserve moved = std::move(reserve);
    reserve = HeapReserve();
    EXPECT_TRUE(grown_by(kReserved));
    moved = HeapReserve();
    EXPECT_LE(heap_bytes(), before + kSlack);
  }).join();
}

}  // namespace
}  // namespace tarsk::base
