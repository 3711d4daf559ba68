#include "base/image/decode_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/image/image.hpp"
#include "base/image/png_writer.hpp"

namespace tarsk::base::image {
namespace {

using namespace std::chrono_literals;

class DecodeBudget : public ::testing::Test {
 protected:
  void TearDown() override { set_process_decode_budget_for_testing(kProcessDecodeBytes); }
};

// Decodes at once share the budget: with room for one and a half images,
// eight threads decoding together never hold more than the budget, and each
// decode ends with its image (the others waited for it).
TEST_F(DecodeBudget, ParallelDecodesStayWithinTheSharedBudget) {
  const std::vector<std::uint8_t> pixels(512 * 512 * 4, 0x7f);
  auto png = encode_png(pixels, 512, 512, 4);
  ASSERT_TRUE(png);
  const std::string bytes(png->begin(), png->end());
  auto info = probe_image(bytes);
  ASSERT_TRUE(info);
  const std::uint64_t need = info->decode_bytes;
  ASSERT_GT(need, 512u * 512 * 4 - 1);
  set_process_decode_budget_for_testing(need * 3 / 2);

  std::atomic<int> decoded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        auto image = decode_image(bytes);
        if (image && image->pixels.size() == pixels.size()) ++decoded;
        std::this_thread::sleep_for(1ms);  // held while it is used
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded.load(), 24);
  EXPECT_EQ(peak_decode_memory_for_testing(), need);
  // Every share was given back.
  EXPECT_TRUE(hold_decode_memory(need * 3 / 2, 0ms));
}

// A share is kept while its image lives and moves with it; a request that
// finds too little waits, and is refused when its wait ends first.
TEST_F(DecodeBudget, WaitsThenRefuses) {
  set_process_decode_budget_for_testing(100);
  auto first = hold_decode_memory(80, 0ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(hold_decode_memory(30, 20ms));
  std::thread giver([held = std::move(*first)]() mutable {
    std::this_thread::sleep_for(30ms);
    held = DecodeHold();
  });
  auto second = hold_decode_memory(30, 10s);
  giver.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes(), 30u);
  // More than the whole budget waits for all of it.
  EXPECT_FALSE(hold_decode_memory(500, 0ms));
  second = DecodeHold();
  auto all = hold_decode_memory(500, 0ms);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->bytes(), 100u);
}

}  // namespace
}  // namespace tarsk::base::image
