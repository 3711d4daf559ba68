#include "core/backup/restore_space.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The room a restore needs grows with its payload, so that a small backup
// restores on a nearly full volume and a large one is refused up front with
// what it needs and what there is.
TEST(RestoreSpaceTest, TheNeedGrowsWithThePayload) {
  EXPECT_EQ(restore_space_needed(0), kRestoreSpareBytes);
  EXPECT_EQ(restore_space_needed(5 * kMiB), 26 * kMiB);
  EXPECT_EQ(restore_space_needed(std::numeric_limits<std::uint64_t>::max() / 2),
            std::numeric_limits<std::uint64_t>::max());

  static const struct {
    std::uint64_t payload, free;
    const char* error;  // "" when the restore fits
  } cases[] = {
      {1 * kMiB, 100 * kMiB, ""},
      {42 * kMiB, 100 * kMiB, ""},
      {43 * kMiB, 100 * kMiB,
       "Gateway error: Not enough free space to restore: 102.0 MiB needed, 100.0 MiB free"},
      {3 * 1024 * kMiB, 700,
       "Gateway error: Not enough free space to restore: 6.0 GiB needed, 700 "
       "bytes free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto checked = check_restore_space(restore_space_needed(c.payload), c.free);
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error);
  }
  EXPECT_EQ(format_byte_size(1023), "1023 bytes");
  EXPECT_EQ(format_byte_size(1536), "1.5 KiB");

  // The volume of a real folder: a small need fits, an impossible one does not.
  tarsk::testing::TempDir dir;
  EXPECT_TRUE(require_restore_space(dir.path(), kMiB));
  EXPECT_FALSE(require_restore_space(dir.path(), std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace tarsk::core
