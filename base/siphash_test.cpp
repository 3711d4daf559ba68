#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::base {
namespace {

// The pieces' hash is the whole text's, wherever the text is cut and
// whatever its length against the 8-byte blocks (the terminator alone
// completing a block among them).
TEST(SipHash13, PiecesHashAsTheWholeText) {
  std::string text;
  for (int length = 0; length <= 40; ++length) {
    const std::uint64_t whole = siphash13(text, 0xff);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      for (std::size_t second = cut; second <= text.size(); second += 3) {
        SipHash13 hasher;
        hasher.update(std::string_view(text).substr(0, cut));
        hasher.update(std::string_view(text).substr(cut, second - cut));
        hasher.update(std::string_view(text).substr(second));
        ASSERT_EQ(hasher.finish(0xff), whole) << length << " cut at " << cut << ", " << second;
      }
    }
    text += static_cast<char>(0x80 + length * 7);
  }
  EXPECT_NE(siphash13("a", 0xff), siphash13("a", 0xfe));
}

}  // namespace
}  // namespace tarsk::base
