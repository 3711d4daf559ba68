#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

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

}  // namespace
}  // namespace tarsk::base
