#pragma once

// SipHash-1-3 with both keys 0: a fast 64-bit hash for telling texts apart
// within one run (never for secrets).

#include <cstdint>
#include <string_view>

namespace tarsk::base {

// The hash of `bytes` followed by the one byte `terminator`.
std::uint64_t siphash13(std::string_view bytes, unsigned char terminator);

// The same hash over bytes given in pieces: `finish` gives what `siphash13`
// gives for the pieces joined.
class SipHash13 {
 public:
  SipHash13();
  void update(std::string_view bytes);
  std::uint64_t finish(unsigned char terminator) const;

 private:
  std::uint64_t v_[4];
  std::uint64_t pending_ = 0;  // the bytes of an unfinished block, low first
  unsigned pending_bytes_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tarsk::base
