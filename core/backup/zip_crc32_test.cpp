#include "core/backup/zip_crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace tarsk::core {
namespace {

// Every length around the folding's steps (16, 64) and its tail, from
// aligned and unaligned starts, continued from a running value as a copy
// block by block continues it: zlib's values throughout.
TEST(ZipCrc32Test, GivesZlibsValuesForEveryLengthStartAndSplit) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes((1 << 20) + 200);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  const auto zlib = [](std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
  };
  for (const std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 255, 256,
                                 1000, 4103, 65536, 1 << 20}) {
    for (const std::size_t start : {0, 1, 3, 8, 15}) {
      const std::uint8_t* data = bytes.data() + start;
      EXPECT_EQ(zip_crc32(0, data, size), zlib(0, data, size)) << size << " from " << start;
      const std::size_t split = size / 3;
      EXPECT_EQ(zip_crc32(zip_crc32(0, data, split), data + split, size - split),
                zlib(0, data, size))
          << size << " split at " << split;
    }
  }
  // All ones and all zeros, where a folding constant's fault shows first.
  for (const std::uint8_t fill : {0x00, 0xFF}) {
    const std::vector<std::uint8_t> same(4096, fill);
    EXPECT_EQ(zip_crc32(0, same.data(), same.size()), zlib(0, same.data(), same.size()));
  }
}

}  // namespace
}  // namespace tarsk::core
