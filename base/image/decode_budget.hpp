#pragma once

// The memory every image decode of the process shares. One decode's own
// limit (kMaxDecodeBytes) bounds a single image; this bounds them together,
// so that eight uploads of a 20000 x 20000 PNG at once decode one or two at
// a time instead of holding 3 GB. A decode takes what its headers say it
// needs before any pixel buffer is allocated, and gives it back when its
// decoded image is dropped; one that finds the rest taken waits for it, up
// to `kDecodeWaitLimit`, and is refused after that.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarsk::base::image {

// What all decodes of the process may hold at once.
inline constexpr std::uint64_t kProcessDecodeBytes = std::uint64_t{640} << 20;
// How long a decode waits for others to give memory back.
inline constexpr std::chrono::seconds kDecodeWaitLimit{60};

// A share of the process's decode memory, given back when it is dropped.
class DecodeHold {
 public:
  DecodeHold() = default;
  ~DecodeHold();
  DecodeHold(DecodeHold&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  DecodeHold& operator=(DecodeHold&& other) noexcept;
  DecodeHold(const DecodeHold&) = delete;
  DecodeHold& operator=(const DecodeHold&) = delete;

  std::uint64_t bytes() const { return bytes_; }

 private:
  friend std::optional<DecodeHold> hold_decode_memory(std::uint64_t, std::chrono::milliseconds);
  explicit DecodeHold(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t bytes_ = 0;
};

// Takes `bytes` (at most the whole budget: more waits for all of it),
// waiting up to `wait` while other decodes hold too much; none when the wait
// ends first.
std::optional<DecodeHold> hold_decode_memory(std::uint64_t bytes, std::chrono::milliseconds wait);

// The budget's size (the process's when not set) and the most held at once
// since it was set, for tests.
void set_process_decode_budget_for_testing(std::uint64_t bytes);
std::uint64_t peak_decode_memory_for_testing();

}  // namespace tarsk::base::image
