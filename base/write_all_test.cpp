/*
 * Exercises write_all on a real file, a socket pair and a pipe, checking where the bytes land and
 * which errno value comes back.
 */
#include "base/write_all.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base {
namespace {

TEST(WriteAllTest, AtAnOffsetTheDescriptorsPositionStays) {
  testing::TempDir dir;
  const auto file = dir / "f";
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(write_all(fd.get(), "abcdef"));
  // Back at 0, the later "Z" shows whether the write at offset 2 moved the position: "abXYef"
  // becomes "ZbXYef" only if it did not.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  ASSERT_TRUE(write_all(fd.get(), "XY", {.at = 2}));
  ASSERT_TRUE(write_all(fd.get(), "Z"));
  EXPECT_EQ(testing::read_file(file), "ZbXYef");
}

TEST(WriteAllTest, ASocketWhosePeerWentAwayIsAnErrorNotTheEndOfTheProcess) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd mine(ends[0]);
  ::close(ends[1]);
  auto sent = write_all(mine.get(), "hello", {.socket = true});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value(), EPIPE);
}

TEST(WriteAllTest, AnErrorEndsTheWriteInsteadOfBeingTriedAgain) {
  int ends[2];
  // Without O_NONBLOCK the write would wait for ever on the full pipe.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  // The read end stays open, since writing to a pipe without a reader raises SIGPIPE.
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // A pipe that nobody reads fills: the write stops with EAGAIN.
  auto full = write_all(writer.get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().value(), EAGAIN);
}

}  // namespace
}  // namespace tarsk::base
