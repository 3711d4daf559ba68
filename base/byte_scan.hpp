#pragma once

// Scans for the few bytes a text reader stops at, sixteen bytes at a time
// where the processor has SSE2 (every x86-64 one), a byte at a time
// elsewhere, noting on the way whether a byte of 0x80 or more (a part of a
// multibyte UTF-8 character, which the caller then validates) went by.
// Header-only: these sit in the innermost loops of the stream readers.

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarsk::base {

namespace byte_scan_detail {

// The offset of the first byte at or after `from` for which `stop(byte)`
// holds, or `text.size()`; `stops(block)` gives the mask of the stops among
// sixteen bytes.
template <typename Stops, typename Stop>
std::size_t scan(std::string_view text, std::size_t from, bool& non_ascii, Stops&& stops,
                 Stop&& stop) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t at = from;
#if defined(__SSE2__)
  // Thirty-two bytes a step while they last (one branch for both halves),
  // then sixteen.
  for (; at + 32 <= size; at += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16));
    const unsigned low_high = static_cast<unsigned>(_mm_movemask_epi8(low));
    const unsigned upper_high = static_cast<unsigned>(_mm_movemask_epi8(upper));
    const unsigned found = stops(low, low_high) | (stops(upper, upper_high) << 16);
    const unsigned high = low_high | (upper_high << 16);
    if (found != 0) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(found));
      if ((high & ((1u << first) - 1)) != 0) non_ascii = true;
      return at + first;
    }
    if (high != 0) non_ascii = true;
  }
  for (; at + 16 <= size; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(block));
    const unsigned found = stops(block, high);
    if (found != 0) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(found));
      if ((high & ((1u << first) - 1)) != 0) non_ascii = true;
      return at + first;
    }
    if (high != 0) non_ascii = true;
  }
#else
  (void)stops;
#endif
  for (; at < size; ++at) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (stop(c)) return at;
    if (c >= 0x80) non_ascii = true;
  }
  return size;
}

#if defined(__SSE2__)
inline unsigned mask_of(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }
#endif

}  // namespace byte_scan_detail

// The offset of the first CR or LF at or after `from` in `text`, or
// `text.size()` when there is none; `non_ascii` is set when a byte of 0x80
// or more lies between `from` and that offset (it is never cleared).
inline std::size_t find_line_end(std::string_view text, std::size_t from, bool& non_ascii) {
  return byte_scan_detail::scan(
      text, from, non_ascii,
#if defined(__SSE2__)
      [](__m128i block, unsigned) {
        return byte_scan_detail::mask_of(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                                      _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
      },
#else
      [] { return 0u; },
#endif
      [](unsigned char c) { return c == '\n' || c == '\r'; });
}

// The offset of the first byte at or after `from` in `text` that a JSON
// string cannot hold as it is (a quote, a backslash, a control character
// below 0x20), or `text.size()` when there is none; `non_ascii` as above.
inline std::size_t find_json_string_stop(std::string_view text, std::size_t from, bool& non_ascii) {
  return byte_scan_detail::scan(
      text, from, non_ascii,
#if defined(__SSE2__)
      [](__m128i block, unsigned high) {
        // Signed, the bytes below 0x20 are the control characters and those
        // of 0x80 or more.
        const unsigned controls =
            byte_scan_detail::mask_of(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20))) & ~high;
        return controls |
               byte_scan_detail::mask_of(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
      },
#else
      [] { return 0u; },
#endif
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

// How many bytes `a` and `b` have in common from their starts: the offset
// of the first byte where they differ, or the shorter one's size.
inline std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t size = a.size() < b.size() ? a.size() : b.size();
  std::size_t at = 0;
#if defined(__SSE2__)
  for (; at + 16 <= size; at += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + at));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + at));
    const unsigned same = byte_scan_detail::mask_of(_mm_cmpeq_epi8(x, y));
    if (same != 0xFFFFu) return at + static_cast<std::size_t>(__builtin_ctz(~same & 0xFFFFu));
  }
#endif
  while (at < size && a[at] == b[at]) ++at;
  return at;
}

}  // namespace tarsk::base
