#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The allowed range of the second byte after `lead`, and the sequence's
// length; length 0 for a byte that cannot start a sequence.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::size_t append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const Lead lead = lead_of(b);
    if (lead.length == 1) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take the continuation bytes that fit; the maximal valid part of a
    // broken sequence becomes one replacement character.
    std::size_t taken = 1;
    bool broken = false;
    while (taken < static_cast<std::size_t>(lead.length)) {
      if (i + taken == bytes.size()) return bytes.size() - i;  // completed by the next chunk
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char low = taken == 1 ? lead.low : 0x80;
      const unsigned char high = taken == 1 ? lead.high : 0xBF;
      if (c < low || c > high) {
        broken = true;
        break;
      }
      ++taken;
    }
    if (broken) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(i, taken));
    }
    i += taken;
  }
  return 0;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  if (append_utf8_lossy(out, bytes) > 0) out.append(kReplacement);
  return out;
}

}  // namespace cadrel
