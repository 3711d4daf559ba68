/*
 * Checks rotation on real files in a temporary folder, and the rule for blank environment values.
 * The files are told apart by their first byte, so a test can see which one ended up under which
 * name.
 */
#include "app/startup_diagnostics/diagnostic_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

class DiagnosticLogTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "tarsk.log";

  void write(const std::filesystem::path& path, std::size_t size, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
  }
  std::filesystem::path copy(int n) const { return log_.string() + "." + std::to_string(n); }
  // For a missing or empty file get() returns end-of-file, and the resulting character matches
  // none of the expected letters or digits.
  std::string first_byte(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(1, static_cast<char>(in.get()));
  }
};

TEST_F(DiagnosticLogTest, RotatesFromFiveMebibytesOn) {
  // One byte under the limit leaves the file alone; exactly the limit, below, moves it.
  write(log_, kDiagnosticLogRotateBytes - 1);
  ASSERT_TRUE(rotate_diagnostic_log(log_).has_value());
  EXPECT_TRUE(std::filesystem::exists(log_));
  EXPECT_FALSE(std::filesystem::exists(copy(1)));

  write(log_, kDiagnosticLogRotateBytes);
  ASSERT_TRUE(rotate_diagnostic_log(log_).has_value());
  EXPECT_FALSE(std::filesystem::exists(log_));
  EXPECT_EQ(std::filesystem::file_size(copy(1)), kDiagnosticLogRotateBytes);
}

TEST_F(DiagnosticLogTest, CopiesMoveAlongAndTheOldestGoes) {
  write(log_, kDiagnosticLogRotateBytes, 'L');
  // Each copy holds its own number as a digit, so after the shift copy 2 must read "1", and the
  // old "4" must be gone.
  for (int n = 1; n <= 4; ++n) write(copy(n), 1, static_cast<char>('0' + n));
  ASSERT_TRUE(rotate_diagnostic_log(log_).has_value());
  EXPECT_EQ(first_byte(copy(1)), "L");
  EXPECT_EQ(first_byte(copy(2)), "1");
  EXPECT_EQ(first_byte(copy(3)), "2");
  EXPECT_EQ(first_byte(copy(4)), "3");
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(DiagnosticLogTest, MissingCopiesAreSkipped) {
  write(log_, kDiagnosticLogRotateBytes, 'L');
  // With only copy 2 present, the steps for n = 4 and n = 2 find no source. Copy 2 still moves to
  // 3 and the log to 1, so the gap moves along with the copies.
  write(copy(2), 1, '2');
  ASSERT_TRUE(rotate_diagnostic_log(log_).has_value());
  EXPECT_EQ(first_byte(copy(1)), "L");
  EXPECT_FALSE(std::filesystem::exists(copy(2)));
  EXPECT_EQ(first_byte(copy(3)), "2");
}

TEST_F(DiagnosticLogTest, AFailedMoveStopsTheRotationWithItsText) {
  write(log_, kDiagnosticLogRotateBytes, 'L');
  write(copy(3), 1, '3');
  // A copy that cannot be replaced: a non-empty folder in its place.
  std::filesystem::create_directories(copy(4) / "keep");
  auto rotated = rotate_diagnostic_log(log_);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_TRUE(rotated.error().starts_with("failed to rotate Tarsk diagnostic log '" +
                                          log_.string() + "': "))
      << rotated.error();
  // The step for n = 4 runs first and fails, so nothing has moved yet: copy 3 and the log keep
  // their contents.
  EXPECT_EQ(first_byte(copy(3)), "3");
  EXPECT_EQ(first_byte(log_), "L");
}

TEST(DiagnosticLogPathTest, BlankValuesFallBackAndOthersAreUsedVerbatim) {
  EXPECT_EQ(non_blank_env_var(nullptr), std::nullopt);
  EXPECT_EQ(non_blank_env_var(""), std::nullopt);
  EXPECT_EQ(non_blank_env_var("  \t "), std::nullopt);
  EXPECT_EQ(non_blank_env_var(" a.log "), " a.log ");
}

}  // namespace
}  // namespace tarsk::app
