/*
 * Computes the CRC-32 of a byte range, continuing from an earlier value, by whichever of two
 * routes suits the length and the processor. On x86-64, a range of 64 bytes or more has its whole
 * 16-byte blocks folded with carry-less multiplication, and zlib takes the tail of at most 15
 * bytes. Shorter ranges, other processors and other architectures go through zlib alone. Both
 * routes work on the same running value, so a caller may split its data anywhere.
 */
#include "core/backup/zip_crc32.hpp"

#include <zlib.h>

#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarsk::core {
namespace {

// zlib takes at most a uInt a call.
std::uint32_t zlib_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // 1 GiB fits a 32-bit uInt, so the cast below loses nothing: 2.5 GiB takes three calls. A size
  // of 0 makes no call and returns crc unchanged.
  constexpr std::size_t kStep = 1u << 30;
  while (size > 0) {
    const std::size_t step = size < kStep ? size : kStep;
    crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(step)));
    data += step;
    size -= step;
  }
  return crc;
}

#if defined(__x86_64__)
// The folding of Intel's "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction", for the bit-reflected polynomial 0xEDB88320:
// four 128-bit lanes folded 64 bytes at a time, then into one, then reduced
// (Barrett) to 32 bits. `crc` is the register as it runs (not inverted
// before or after); `size` is a multiple of 16 of at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t folded_crc32(std::uint32_t crc,
                                                                    const std::uint8_t* data,
                                                                    std::size_t size) {
  // _mm_load_si128 faults on an address that is not 16-byte aligned, hence the alignas on these
  // tables. The input is read with the unaligned load instead, as data may start anywhere.
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  const auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };

  __m128i x1 = load(data);
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  // The running register enters through the first four bytes of the message, which is what lets a
  // CRC be continued.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  data += 64;
  size -= 64;
  // Each lane's low and high halves are multiplied separately and XORed together with the lane's
  // next 16 bytes. With 208 bytes, 64 are loaded above, two rounds take 128, and 16 remain for the
  // single-lane loop.
  while (size >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(data));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(data + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(data + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(data + 48));
    data += 64;
    size -= 64;
  }

  // The four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  // The lanes must be merged in message order, since each fold moves x1 forward by one 16-byte
  // block.
  for (const __m128i next : {x2, x3, x4}) {
    const __m128i low = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), low);
  }
  // At most three blocks are left here, because the loop above stops below 64 bytes.
  while (size >= 16) {
    const __m128i low = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, load(data)), low);
    data += 16;
    size -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  // Keeps the low 32 bits of each 64-bit half; the reduction below uses the same mask.
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The remainder ends up in the second 32-bit element, not the lowest.
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// The processor is asked once; the function-local static makes the first call thread-safe. Both
// features are needed, as folded_crc32 is compiled for both and would hit an illegal instruction
// without them.
bool can_fold() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
}
#endif

}  // namespace

std::uint32_t zip_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  if (size >= 64 && can_fold()) {
    // Rounds down to a multiple of 16: 100 bytes give 96 to fold and 4 for zlib. The complements
    // convert between zlib's value, which is inverted before and after, and the bare register
    // folded_crc32 works on.
    const std::size_t folded = size & ~static_cast<std::size_t>(15);
    crc = ~folded_crc32(~crc, data, folded);
    data += folded;
    size -= folded;
  }
#endif
  return zlib_crc32(crc, data, size);
}

}  // namespace tarsk::core
