#include "core/pending_restore/bundle_copy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/file_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What a reader of the copy sees at [offset, offset + length): read as the
// bytes become ready.
std::string read_copy(BundleCopy& copy, const fs::path& file, std::uint64_t offset,
                      std::size_t length) {
  std::ifstream in(file, std::ios::binary);
  std::string out;
  while (out.size() < length) {
    const std::size_t ready = copy.wait_for(offset + out.size(), length - out.size());
    if (ready == 0) break;
    std::string part(ready, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset + out.size()));
    in.read(part.data(), static_cast<std::streamsize>(ready));
    out += part;
  }
  return out;
}

// Readers of the copy as it is made get the source's bytes wherever they
// read, its end first as much as its start (copied ahead of the rest), each
// byte read from the source once; the copy and its digest are the source's.
TEST(BundleCopyTest, ReadersGetTheSourcesBytesWhileItIsCopied) {
  tarsk::testing::TempDir dir;
  const std::string bytes = random_bytes(40 << 20, 1);
  write_file(dir / "source", bytes);
  auto copy = BundleCopy::start(dir / "source", dir / "copy");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ((*copy)->size(), bytes.size());
  // The end first, as an archive's directory is read.
  const std::size_t tail = 70'000;
  EXPECT_EQ(read_copy(**copy, dir / "copy", bytes.size() - tail, tail),
            bytes.substr(bytes.size() - tail));
  std::vector<std::thread> readers;
  std::atomic<int> wrong = 0;
  for (unsigned r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(r);
      for (int i = 0; i < 20; ++i) {
        const std::uint64_t at = random() % bytes.size();
        const std::size_t length = std::min<std::size_t>(random() % (3 << 20), bytes.size() - at);
        if (read_copy(**copy, dir / "copy", at, length) != bytes.substr(at, length)) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  // Past the end: nothing.
  EXPECT_EQ((*copy)->wait_for(bytes.size(), 10), 0u);
  auto copied = (*copy)->finish();
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->size, bytes.size());
  EXPECT_EQ(copied->sha256, sha256_hex(bytes));
  EXPECT_EQ(read_file(dir / "copy"), bytes);
}

// A source that grows or shrinks while it is copied (once its end has
// been read through the copy), and a block whose write fails: the digest is
// that of the copy's bytes, which a grown source's copy holds to its new
// end and a shrunk one's to where its bytes ended (without what was copied
// ahead past it); a failure removes the copy.
fs::path source_path;
std::atomic<bool> tail_read = false;
std::atomic<bool> changed = false;
enum class Change { Grow, Shrink, Fail };
std::atomic<Change> change{Change::Grow};

int change_the_source(std::string_view step, const fs::path&) {
  if (step != "write" || changed) return 0;
  if (!tail_read) {
    // Slow enough for the end to be read before the copy reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }
  changed = true;
  switch (change.load()) {
    case Change::Grow:
      std::ofstream(source_path, std::ios::binary | std::ios::app) << "grown";
      return 0;
    case Change::Shrink:
      EXPECT_EQ(::truncate(source_path.c_str(), 3 << 20), 0);
      return 0;
    case Change::Fail:
      errno = EIO;
      return EIO;
  }
  return 0;
}

TEST(BundleCopyTest, TheDigestIsThatOfTheCopyWhateverTheSourceDoes) {
  tarsk::testing::TempDir dir;
  source_path = dir / "source";
  const std::string bytes = random_bytes(24 << 20, 2);
  set_restore_step_hook(change_the_source);
  for (const Change c : {Change::Grow, Change::Shrink, Change::Fail}) {
    SCOPED_TRACE(static_cast<int>(c));
    write_file(source_path, bytes);
    fs::remove(dir / "copy");
    tail_read = false;
    changed = false;
    change = c;
    auto copy = BundleCopy::start(source_path, dir / "copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_copy(**copy, dir / "copy", bytes.size() - 100, 100),
              bytes.substr(bytes.size() - 100));
    tail_read = true;
    auto copied = (*copy)->finish();
    EXPECT_TRUE(changed);
    if (c == Change::Fail) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().kind(), CoreError::Kind::Io);
      EXPECT_FALSE(fs::exists(dir / "copy"));
      continue;
    }
    ASSERT_TRUE(copied) << copied.error().display();
    const std::string held = read_file(dir / "copy");
    EXPECT_EQ(copied->size, held.size());
    EXPECT_EQ(copied->sha256, sha256_hex(held));
    if (c == Change::Grow) {
      EXPECT_EQ(held, bytes + "grown");
    } else {
      EXPECT_GE(held.size(), std::size_t{3} << 20);
      EXPECT_LT(held.size(), bytes.size());
      EXPECT_EQ(held, bytes.substr(0, held.size()));
    }
  }
  set_restore_step_hook(nullptr);
}

}  // namespace
}  // namespace tarsk::core::pending_restore
