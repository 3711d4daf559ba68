/*
 * Hashes a text plus one terminator byte in 8-byte little-endian blocks, in one call or from
 * pieces. Both ways absorb the full blocks, then a last block with the leftover bytes and the
 * length, then run the closing rounds. The class carries the four state words and at most seven
 * leftover bytes between updates, so blocks fall where they would in the joined text.
 */
#include "base/siphash.hpp"

namespace tarsk::base {

namespace {

// `b` must lie in 1 to 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::string_view bytes, unsigned char terminator) {
  const std::uint64_t k0 = 0, k1 = 0;
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t total = bytes.size() + 1;
  auto byte_at = [&](std::size_t i) -> std::uint64_t {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : terminator;
  };
  // The terminator counts too: 7 bytes of text give total 8 and whole 8, so the `byte_at` loop
  // takes one block and the last block holds only the length.
  const std::size_t whole = total / 8 * 8;
  std::size_t i = 0;
  // Whole blocks inside the text first, without the terminator's branch.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    s.absorb(m);
  }
  for (; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= byte_at(i + b) << (8 * b);
    s.absorb(m);
  }
  // Ten bytes of text give total 11: bytes 8 and 9 and the terminator sit lowest, and 11 in the
  // top byte.
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xff) << 56;
  for (std::size_t k = whole; k < total; ++k) last |= byte_at(k) << (8 * (k - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipHash13::SipHash13()
    : v_{0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
         0x7465646279746573ULL} {}

void SipHash13::update(std::string_view bytes) {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  total_ += bytes.size();
  std::size_t i = 0;
  // Afterwards either nothing is pending or the input is used up, so the next loop starts on a
  // block boundary.
  while (pending_bytes_ != 0 && i < bytes.size()) {
    pending_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i++]))
                << (8 * pending_bytes_);
    if (++pending_bytes_ == 8) {
      s.absorb(pending_);
      pending_ = 0;
      pending_bytes_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    s.absorb(m);
  }
  for (; i < bytes.size(); ++i)
    pending_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]))
                << (8 * pending_bytes_++);
  v_[0] = s.v0;
  v_[1] = s.v1;
  v_[2] = s.v2;
  v_[3] = s.v3;
}

// Works on copies of the state, so it can be called again or followed by more updates.
std::uint64_t SipHash13::finish(unsigned char terminator) const {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  std::uint64_t block = pending_ | static_cast<std::uint64_t>(terminator) << (8 * pending_bytes_);
  unsigned filled = pending_bytes_ + 1;
  // Seven pending bytes and the terminator fill a block, leaving the length a block of its own.
  if (filled == 8) {
    s.absorb(block);
    block = 0;
    filled = 0;
  }
  s.absorb(block | static_cast<std::uint64_t>((total_ + 1) & 0xff) << 56);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarsk::base
