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

// An RGBA PNG of one grey: its pixels, its bytes and what its decode needs.
struct GreyPng {
  std::vector<std::uint8_t> pixels;
  std::string bytes;
  std::uint64_t need = 0;
};

GreyPng grey_png(std::uint32_t width, std::uint32_t height) {
  GreyPng out;
  out.pixels.assign(std::size_t{width} * height * 4, 0x7f);
  auto png = encode_png(out.pixels, width, height, 4);
  EXPECT_TRUE(png);
  if (png) out.bytes.assign(png->begin(), png->end());
  auto info = probe_image(out.bytes);
  EXPECT_TRUE(info);
  if (info) out.need = info->decode_bytes;
  return out;
}

class DecodeBudget : public ::testing::Test {
 protected:
  void TearDown() override {
    set_process_decode_budget_for_testing(kProcessDecodeBytes);
    set_decode_wait_limit_for_testing(kDecodeWaitLimit);
  }
};

// Decodes at once share the budget: with room for one and a half images,
// eight threads decoding together never hold more than the budget, and each
// decode ends with its image (the others waited for it).
TEST_F(DecodeBudget, ParallelDecodesStayWithinTheSharedBudget) {
  const auto [pixels, bytes, need] = grey_png(512, 512);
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

// A decode that finds the budget held by a decoded image waits until that
// image is dropped, and is refused with a text naming its need, the budget
// and the wait when the image outlives the wait.
TEST_F(DecodeBudget, ADecodeWaitsForTheMemoryOfAnotherImageOrIsRefused) {
  const auto [pixels, bytes, need] = grey_png(64, 48);
  set_process_decode_budget_for_testing(need * 3 / 2);

  auto first = decode_image(bytes);
  ASSERT_TRUE(first) << first.error();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    std::this_thread::sleep_for(50ms);
    dropped = true;
    *first = DecodedImage();
  });
  set_decode_wait_limit_for_testing(30s);
  auto second = decode_image(bytes);
  dropper.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(dropped.load());  // it could not have had the memory before
  EXPECT_EQ(second->pixels, pixels);

  for (const auto wait : {std::chrono::milliseconds(20), std::chrono::milliseconds(1000)}) {
    set_decode_wait_limit_for_testing(wait);
    auto refused = decode_image(bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Png image of 64 x 48 pixels needs " + std::to_string(need) +
                  " bytes to decode, and the other images being decoded held the rest of the "
                  "program's " +
                  std::to_string(need * 3 / 2) + " bytes for images for " +
                  (wait.count() == 20 ? "20 ms" : "1 s"));
  }
  second = DecodedImage();
  EXPECT_TRUE(decode_image(bytes));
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
