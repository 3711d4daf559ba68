#include "fuzz/fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarsk::fuzz {

void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string_view> split_pieces(std::string_view data, bool keep_utf8) {
  // FNV-1a of the data seeds a xorshift generator.
  std::uint64_t state = 0xcbf29ce484222325ull;
  for (unsigned char c : data) state = (state ^ c) * 0x100000001b3ull;
  if (state == 0) state = 1;
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < data.size()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::size_t end = std::min(data.size(), pos + 1 + static_cast<std::size_t>(state % 64));
    if (keep_utf8) {
      while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
    }
    pieces.push_back(data.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

}  // namespace tarsk::fuzz
