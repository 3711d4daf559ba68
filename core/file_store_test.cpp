/*
 * Exercises naming, hashing, single stores and batched stores, with the disk tests working in real
 * folders under a temporary directory. The naming tests are pure table checks; the disk tests read
 * the folders back after a store, so an outcome is compared with what is really there, leftover
 * temporary files included. Many expected paths are built by hand from the first 12 digits of a
 * known digest, and two contents that share those digits stand in for a name clash. Batch tests
 * depend on call order: `settle` shows what the thread has done so far, and `publish` brings
 * everything into place.
 */
#include "core/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using testing::repeat;

// SHA-256 of "abc". Its first 12 digits, ba7816bf8f01, are the prefix in the expected paths below,
// so the tests that store "abc" can name the file in advance.
constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of no bytes at all; stored empty files therefore begin with e3b0c44298fc.
constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Two contents whose SHA-256 digests share their first 12 hexadecimal digits
// (07afc2c97a13) and differ after.
constexpr const char* kCollidingA = "collision-31148703";
constexpr const char* kCollidingB = "collision-40900435";

using tarsk::testing::read_file;
using tarsk::testing::write_file;

// Lists hidden files too, so a leftover ".….migrating" file makes a comparison with the expected
// names fail. The names are sorted because directory iteration has no defined order. A missing
// folder throws, unlike in `temporaries`.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The final path component, checked to be well-formed UTF-8.
std::string checked_file_name(const std::string& storage_path) {
  // Without a '/' `rfind` gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // name.
  std::string name = storage_path.substr(storage_path.rfind('/') + 1);
  for (std::size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    // The lead byte tells the length of the character: 0xE7, the first byte of 照, masked with 0xF0
    // gives 0xE0, so 3 bytes are expected.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    EXPECT_LE(i + len, name.size()) << "cut inside a character: " << name;
    // The second bound is needed because the EXPECT above does not stop the function: for a
    // character cut short, the loop must still end at the last byte of the name.
    for (std::size_t k = 1; k < len && i + k < name.size(); ++k) {
      // Continuation bytes have the form 10xxxxxx, so the top two bits must be 0x80.
      EXPECT_EQ(static_cast<unsigned char>(name[i + k]) & 0xC0, 0x80) << name;
    }
    i += len;
  }
  return name;
}

// The digits and '_' take 13 of the 255 bytes, which gives the cut lengths in the table. For the
// long 照 name, 255 - 13 - 4 for ".png" leaves 238 bytes, room for 79 characters of 3 bytes. With
// 300-byte stem and extension, 13 + 209 + 1 + 32 is exactly 255. The 229-byte stem with ".ext"
// comes to 246 and stays whole.
TEST(FileStoreNamesTest, StoragePathFor) {
  const std::string cjk_long = repeat("\xe7\x85\xa7", 120);             // 照 ×120
  // The single 'a' puts the 4-byte characters off any multiple of four: of the 242 bytes left
  // after the prefix, 1 + 60 × 4 = 241 are used, and a 61st character would not fit.
  const std::string wide_long = "a" + repeat("\xf0\xa0\x80\x80", 100);  // 𠀀 ×100 (4 bytes each)
  // The bucket is decided by both inputs: "picture.PNG" goes to images despite a generic MIME
  // type, while the backup marker wins over the ".png" extension.
  static const struct {
    std::string name;
    std::string mime;
    std::string hash;
    std::string expected;
  } cases[] = {
      {"My Photo (1).JPG", "", kAbcHash, "images/ba7816bf8f01_My_Photo_1.JPG"},
      {"archive.tar.gz", "application/gzip", kAbcHash, "files/ba7816bf8f01_archivetar.gz"},
      {".env", "text/plain", kAbcHash, "files/ba7816bf8f01_env"},
      {"", "", kAbcHash, "files/ba7816bf8f01_file"},
      {"()!.txt", "", kAbcHash, "files/ba7816bf8f01_file.txt"},
      {"photo.", "", kAbcHash, "files/ba7816bf8f01_photo."},
      {"\xe6\x88\x91\xe7\x9a\x84 \xe6\x96\x87\xe4\xbb\xb6.pdf", "application/pdf", kAbcHash,
       "files/ba7816bf8f01_\xe6\x88\x91\xe7\x9a\x84_\xe6\x96\x87\xe4\xbb\xb6.pdf"},
      {"picture.PNG", "application/octet-stream", kAbcHash, "images/ba7816bf8f01_picture.PNG"},
      {"picture.png", " BACKUP ", kAbcHash, "backups/ba7816bf8f01_picture.png"},
      {"notes.txt", "Image/PNG", kAbcHash, "images/ba7816bf8f01_notes.txt"},
      {"notes.txt", "image", kAbcHash, "files/ba7816bf8f01_notes.txt"},
      {"dir/sub/name.txt", "", kAbcHash, "files/ba7816bf8f01_name.txt"},
      {"dir/sub/./", "", kAbcHash, "files/ba7816bf8f01_sub"},
      {".", "", kAbcHash, "files/ba7816bf8f01_file"},
      {"a/..", "", kAbcHash, "files/ba7816bf8f01_file"},
      {"///", "", kAbcHash, "files/ba7816bf8f01_file"},
      {"..a", "", kAbcHash, "files/ba7816bf8f01_file.a"},
      // On Linux '\' is part of the name, not a separator.
      {"C:\\temp\\x.txt", "", kAbcHash, "files/ba7816bf8f01_Ctempx.txt"},
      {"tab\tname-v2_final.md", "", kAbcHash, "files/ba7816bf8f01_tabname-v2_final.md"},
      {"r\xc3\xa9sum\xc3\xa9 v\xc2\xb2 \xe2\x85\xab \xf0\x9f\x98\x80.doc", "", kAbcHash,
       "files/ba7816bf8f01_r\xc3\xa9sum\xc3\xa9_v\xc2\xb2_\xe2\x85\xab_.doc"},
      {"bad\xff\xfe.txt", "", kAbcHash, "files/ba7816bf8f01_bad.txt"},
      {"short.bin", "", "abc", "files/abc_short.bin"},
      // The extension is cleaned too; one made only of removable characters is dropped.
      {"x.t@r", "", kAbcHash, "files/ba7816bf8f01_x.tr"},
      {"x.$$", "", kAbcHash, "files/ba7816bf8f01_x"},
      {"x.a b", "", kAbcHash, "files/ba7816bf8f01_x.a_b"},
      {"evil.sh\n", "", kAbcHash, "files/ba7816bf8f01_evil.sh"},
      // Long names are cut on a character boundary to keep the file name
      // within 255 bytes.
      {cjk_long + " \xe7\x89\x87.png", "", kAbcHash,
       "images/ba7816bf8f01_" + repeat("\xe7\x85\xa7", 79) + ".png"},
      {wide_long, "", kAbcHash, "files/ba7816bf8f01_a" + repeat("\xf0\xa0\x80\x80", 60)},
      {"a." + std::string(300, 'x'), "", kAbcHash, "files/ba7816bf8f01_a." + std::string(240, 'x')},
      {std::string(300, 's') + "." + std::string(300, 'x'), "", kAbcHash,
       "files/ba7816bf8f01_" + std::string(209, 's') + "." + std::string(32, 'x')},
      {std::string(229, 's') + ".ext", "", kAbcHash,
       "files/ba7816bf8f01_" + std::string(229, 's') + ".ext"},
  };
  for (const auto& c : cases) {
    std::string path = storage_path_for(c.name, c.mime, c.hash);
    EXPECT_EQ(path, c.expected) << c.name << " / " << c.mime;
    // Checked for each row, short names included, so a new row also gets the UTF-8 and length
    // checks without further code.
    EXPECT_LE(checked_file_name(path).size(), kMaxStoredFileNameBytes) << c.name;
  }
}

// Only the last path component and its last dot count: "dir/b.c.Png" is a PNG, "a.png/x" has no
// extension. A leading dot alone starts a name rather than an extension, so ".png" gives none.
TEST(FileStoreNamesTest, MimeForExtension) {
  static const struct {
    const char* name;
    std::optional<std::string_view> mime;
  } cases[] = {
      {"a.png", "image/png"},    {"a.JPG", "image/jpeg"},      {"a.jpeg", "image/jpeg"},
      {"a.JFIF", "image/jpeg"},  {"a.gif", "image/gif"},       {"a.webp", "image/webp"},
      {"a.bmp", "image/bmp"},    {"a.ico", "image/x-icon"},    {"a.tif", "image/tiff"},
      {"a.TIFF", "image/tiff"},  {"a.svg", "image/svg+xml"},   {"a.apng", "image/apng"},
      {"a.avif", "image/avif"},  {"a.heic", "image/heic"},     {"a.heif", "image/heif"},
      {"a.jxl", "image/jxl"},    {"dir/b.c.Png", "image/png"}, {"a.txt", std::nullopt},
      {"png", std::nullopt},     {".png", std::nullopt},       {"a.", std::nullopt},
      {"a.png/x", std::nullopt}, {"a.pngx", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_extension(c.name), c.mime) << c.name;
}

// Runs both functions on the same text, since they must agree on images but differ on the marker:
// "backup" is no image yet has a bucket of its own. The marker must match as a whole, so "backups"
// falls through to "files", as does "image" without its slash.
TEST(FileStoreNamesTest, BucketChoice) {
  static const struct {
    const char* text;
    bool image;
    std::string_view bucket;
  } cases[] = {
      {"image/png", true, "images"},
      {" \tIMAGE/x-whatever\n", true, "images"},
      {"\xe3\x80\x80image/png\xc2\xa0", true, "images"},  // ideographic and no-break spaces
      {"Image/PNG", true, "images"},
      {"image", false, "files"},
      {"application/image/png", false, "files"},
      {"", false, "files"},
      {"backup", false, "backups"},
      {"  BACKUP  ", false, "backups"},
      {"BackUp", false, "backups"},
      {"backups", false, "files"},
      {"application/pdf", false, "files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_mime(c.text), c.image) << c.text;
    EXPECT_EQ(storage_subdir(c.text), c.bucket) << c.text;
  }
}

TEST(FileStoreHashTest, Sha256) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")), kAbcHash);
  EXPECT_EQ(sha256_hex(std::string_view()), kEmptyHash);

  testing::TempDir dir;
  // More than three 64 KiB chunks (196,608 bytes), so the file is read in several rounds and ends
  // with a partial chunk of 3,392 bytes.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(dir / "big.bin", big);
  // A result that holds an error compares unequal to a string, so this one check covers success
  // and digest together.
  EXPECT_EQ(sha256_file(dir / "big.bin"), sha256_hex(big));

  // The hash covers the file from its current position, and the file is closed.
  int fd = ::open((dir / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Leaves the second 100,000 bytes to be hashed, which is the part `substr` takes below.
  ASSERT_EQ(::lseek(fd, 100'000, SEEK_SET), 100'000);
  EXPECT_EQ(sha256_file(fd), sha256_hex(std::string_view(big).substr(100'000)));
  // F_GETFD answers -1 for a descriptor that is not open. The check must come before anything else
  // opens a file, as the kernel hands out the lowest free number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // A read error (a folder) is an Io error, and the file is still closed.
  fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // Opening a folder read-only succeeds on Linux and only the read fails, so the error comes from
  // the hashing itself and not from the open.
  ASSERT_GE(fd, 0);
  auto failed = sha256_file(fd);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // Here the open fails, before there is any descriptor to read or close.
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder, so the first store into it also has to make the
  // missing parents.
  fs::path root() const { return dir_.path() / "root"; }
  testing::TempDir dir_;
};

// The second call passes "image/jpeg" where the first passed no MIME type. The ".JPG" extension
// already leads to "images", so both calls arrive at one path and the second finds the first one's
// file.
TEST_F(FileStoreTest, StoresOnceAndDeduplicates) {
  auto first = store_file_bytes(root(), "abc", "My Photo (1).JPG", "");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, (StoreOutcome{kAbcHash, "images/ba7816bf8f01_My_Photo_1.JPG", 3, true}));
  const fs::path file = root() / first->storage_path;
  EXPECT_EQ(read_file(file), "abc");
  // The inode number identifies the file itself. A replacement written beside it and moved over it
  // would have the same name and bytes but another inode.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  auto second = store_file_bytes(root(), "abc", "My Photo (1).JPG", "image/jpeg");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(*second, (StoreOutcome{kAbcHash, first->storage_path, 3, false}));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(entries(root() / "images"), std::vector<std::string>{"ba7816bf8f01_My_Photo_1.JPG"});

  // The same bytes under another name are another file.
  auto renamed = store_file_bytes(root(), "abc", "other.jpg", "");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->storage_path, "images/ba7816bf8f01_other.jpg");
  EXPECT_TRUE(renamed->newly_written);
  EXPECT_EQ(entries(root() / "images").size(), 2u);
}

TEST_F(FileStoreTest, EmptyBytesStoreAnEmptyFile) {
  auto stored = store_file_bytes(root(), std::string_view(), "empty.txt", "text/plain");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (StoreOutcome{kEmptyHash, "files/e3b0c44298fc_empty.txt", 0, true}));
  EXPECT_EQ(fs::file_size(root() / stored->storage_path), 0u);
}

TEST_F(FileStoreTest, ExistingFileWithOtherContentIsAMismatch) {
  const fs::path file = root() / "files" / "ba7816bf8f01_notes.txt";
  // The name carries the digits of "abc" but the content does not match them, as if the file had
  // been changed after it was stored.
  write_file(file, "altered outside");
  auto stored = store_file_bytes(root(), "abc", "notes.txt", "text/plain");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(),
            CoreError::validation("Stored file hash mismatch at files/ba7816bf8f01_notes.txt"));
  EXPECT_EQ(read_file(file), "altered outside");
  EXPECT_EQ(entries(root() / "files"), std::vector<std::string>{"ba7816bf8f01_notes.txt"});
}

TEST_F(FileStoreTest, PrefixCollisionNeverReplacesTheStoredFile) {
  // Guards the constants: if their first 12 digits differed, the two stores would use different
  // paths, both would succeed, and the test would no longer reach the clash.
  ASSERT_EQ(sha256_hex(std::string_view(kCollidingA)).substr(0, 12),
            sha256_hex(std::string_view(kCollidingB)).substr(0, 12));
  ASSERT_NE(sha256_hex(std::string_view(kCollidingA)), sha256_hex(std::string_view(kCollidingB)));

  auto a = store_file_bytes(root(), kCollidingA, "note.txt", "text/plain");
  ASSERT_TRUE(a.has_value());
  auto b = store_file_bytes(root(), kCollidingB, "note.txt", "text/plain");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), CoreError::validation("Stored file hash mismatch at " + a->storage_path));
  EXPECT_EQ(read_file(root() / a->storage_path), kCollidingA);
  EXPECT_EQ(entries(root() / "files").size(), 1u);
}

TEST_F(FileStoreTest, RacingPrefixCollisionKeepsTheWinnersFile) {
  // Both stores pass the existence check before either file is in place; the
  // one that loses must not overwrite the winner's file and must not report
  // success for bytes that are not on disk.
  for (int round = 0; round < 100; ++round) {
    // A new root for each round, so neither thread finds a file from an earlier round and the race
    // starts from nothing.
    const fs::path round_root = root() / std::to_string(round);
    std::latch start(2);
    // Starting as errors, the slots cannot pass for a success if a thread does not get to write
    // its own.
    Result<StoreOutcome> results[2] = {std::unexpected(CoreError::io("not run")),
                                       std::unexpected(CoreError::io("not run"))};
    const char* contents[2] = {kCollidingA, kCollidingB};
    {
      // The threads are joined when this block ends, so the results are complete before they are
      // read. Each thread writes only its own slot, which is why `i` is captured by value.
      std::jthread threads[2];
      for (int i = 0; i < 2; ++i) {
        threads[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          results[i] = store_file_bytes(round_root, contents[i], "note.txt", "text/plain");
        });
      }
    }
    // Exactly one may succeed. Two successes would mean one caller was told its bytes are stored
    // when the other's are on disk; two failures would mean neither was kept.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    int winner = results[0].has_value() ? 0 : 1;
    EXPECT_TRUE(results[winner]->newly_written);
    // The loser must see a mismatch and not a file-system failure: finding the name taken at the
    // move leads to a comparison of hashes.
    EXPECT_EQ(results[1 - winner].error().kind(), CoreError::Kind::Validation);
    EXPECT_EQ(read_file(round_root / results[winner]->storage_path), contents[winner]);
    ASSERT_EQ(entries(round_root / "files").size(), 1u) << "round " << round;
  }
}

// With equal contents nobody loses: a writer that finds the name taken compares hashes and reports
// success with `newly_written` false.
TEST_F(FileStoreTest, ConcurrentWritersOfTheSameContent) {
  constexpr int kWriters = 8;
  const std::string bytes(100'000, 'z');
  for (int round = 0; round < 20; ++round) {
    const fs::path round_root = root() / std::to_string(round);
    std::latch start(kWriters);
    std::vector<Result<StoreOutcome>> results(kWriters, std::unexpected(CoreError::io("not run")));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = store_file_bytes(round_root, bytes, "same.bin", "");
        });
      }
    }
    int written = 0;
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->storage_path, results[0]->storage_path);
      EXPECT_EQ(result->hash, sha256_hex(bytes));
      written += result->newly_written ? 1 : 0;
    }
    // However the eight writers interleave, just one may claim the file, since only one move onto
    // a free name can succeed.
    EXPECT_EQ(written, 1) << "round " << round;
    EXPECT_EQ(read_file(round_root / results[0]->storage_path), bytes);
    // No temporary files are left behind.
    EXPECT_EQ(entries(round_root / "files").size(), 1u) << "round " << round;
  }
}

TEST_F(FileStoreTest, LongNamesStoreOnDisk) {
  // The stem alone is over 360 bytes, so the store has to cut it before the file system would
  // refuse the name.
  const std::string name = repeat("\xe7\x85\xa7", 120) + " \xe7\x89\x87.png";
  auto stored = store_file_bytes(root(), "pixels", name, "image/png");
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  std::string file_name = checked_file_name(stored->storage_path);
  EXPECT_LE(file_name.size(), kMaxStoredFileNameBytes);
  EXPECT_TRUE(file_name.ends_with(".png"));
  EXPECT_EQ(read_file(root() / stored->storage_path), "pixels");
  EXPECT_EQ(entries(root() / "images"), std::vector<std::string>{file_name});

  // A name at the limit still leaves room for the temporary file.
  const std::string longest(kMaxStoredFileNameBytes - 13, 'n');
  // 242 letters plus the 13-byte prefix make exactly 255. The temporary name adds a dot, an id and
  // ".migrating" to the final name, so using all of it would pass the file system's limit.
  auto at_limit = store_file_bytes(root(), "x", longest, "");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
  EXPECT_EQ(checked_file_name(at_limit->storage_path).size(), kMaxStoredFileNameBytes);
}

TEST_F(FileStoreTest, FileSystemFailuresAreIoErrors) {
  // A plain file where the bucket folder should be.
  write_file(root() / "files", "not a folder");
  // The bucket folder can be neither found nor created, so the store fails before it has anywhere
  // to put a temporary file.
  auto no_folder = store_file_bytes(root(), "abc", "a.txt", "");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind(), CoreError::Kind::Io);

  // A folder at the final path cannot be read back.
  fs::create_directories(root() / "images" / "ba7816bf8f01_a.png");
  // The name counts as taken, so the store tries to hash what is there; reading a folder fails,
  // which must come out as Io and not as a hash mismatch.
  auto folder_in_place = store_file_bytes(root(), "abc", "a.png", "");
  ASSERT_FALSE(folder_in_place.has_value());
  EXPECT_EQ(folder_in_place.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(entries(root() / "images"), std::vector<std::string>{"ba7816bf8f01_a.png"});
}

// The temporary files waiting in a folder (".…migrating").
std::size_t temporaries(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  // The error-code forms make a folder that does not exist count as zero instead of throwing, so
  // callers may ask about a bucket that was not created.
  for (fs::directory_iterator it(folder, ec), done; !ec && it != done; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    n += name.starts_with('.') && name.ends_with(".migrating") ? 1 : 0;
  }
  return n;
}

// A batch answers what one store after another answers, and puts nothing
// under a final name before it publishes: then every file is in place and
// no temporary is left. A file stored before is compared, not rewritten.
TEST_F(FileStoreTest, ABatchAnswersAsSingleStoresAndPublishesTogether) {
  // Stored outside the batch, so the batch later meets a file already under its final name and has
  // to compare it from disk.
  auto before = store_file_bytes(root(), "kept", "kept.txt", "text/plain");
  ASSERT_TRUE(before);
  std::vector<std::string> noted;
  StoredFileBatch batch(root(), [&](std::string_view path) {
    noted.emplace_back(path);
    return Result<void>();
  });
  auto first = batch.store("abc", "My Photo (1).JPG", "");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (StoreOutcome{kAbcHash, "images/ba7816bf8f01_My_Photo_1.JPG", 3, true}));
  // Nothing need be under the final name yet: the batch remembers the hash it handed over for this
  // path and answers from that.
  auto again = batch.store("abc", "My Photo (1).JPG", "image/jpeg");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (StoreOutcome{kAbcHash, first->storage_path, 3, false}));
  auto empty = batch.store(std::string_view(), "empty.txt", "text/plain");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (StoreOutcome{kEmptyHash, "files/e3b0c44298fc_empty.txt", 0, true}));
  auto kept = batch.store("kept", "kept.txt", "text/plain");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (StoreOutcome{before->hash, before->storage_path, 4, false}));
  // The hook hears of new files alone: neither the repeated "abc" nor the file stored beforehand
  // is announced, and the order is that of the `store` calls.
  EXPECT_EQ(noted, (std::vector<std::string>{first->storage_path, empty->storage_path}));

  // Written by the batch's thread, not yet in place.
  batch.settle();
  // `settle` waits for the writes but asks for no publishing, and two small files are far below
  // the limits at which the batch publishes by itself. Both must therefore still be temporary
  // files, one in each bucket.
  EXPECT_FALSE(fs::exists(root() / first->storage_path));
  EXPECT_FALSE(fs::exists(root() / empty->storage_path));
  EXPECT_EQ(temporaries(root() / "images") + temporaries(root() / "files"), 2u);

  ASSERT_TRUE(batch.publish());
  EXPECT_EQ(read_file(root() / first->storage_path), "abc");
  EXPECT_EQ(fs::file_size(root() / empty->storage_path), 0u);
  EXPECT_EQ(temporaries(root() / "images") + temporaries(root() / "files"), 0u);
  // `entries` sorts by name, so this order holds only while the digest of "kept" sorts before
  // e3b0c44298fc. Changing that content may swap the two.
  EXPECT_EQ(entries(root() / "files"),
            (std::vector<std::string>{fs::path(before->storage_path).filename().string(),
                                      "e3b0c44298fc_empty.txt"}));
  // Nothing waits any more.
  ASSERT_TRUE(batch.publish());
}

TEST_F(FileStoreTest, ABatchRefusesWhatOtherBytesHoldAndDropsWhatItDidNotPublish) {
  write_file(root() / "files" / "ba7816bf8f01_notes.txt", "altered outside");
  {
    // The inner scope matters: the batch is destroyed at its end without a `publish`, and the
    // folder is looked at only afterwards.
    StoredFileBatch batch(root());
    auto stored = batch.store("abc", "notes.txt", "text/plain");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              CoreError::validation("Stored file hash mismatch at files/ba7816bf8f01_notes.txt"));
    // Accepted, although nothing reaches its final name, so the clash that follows is found
    // against the batch's own record and not against a file on disk.
    ASSERT_TRUE(batch.store(kCollidingA, "note.txt", "text/plain"));
    // Another content whose name is the same waits in the batch already.
    auto colliding = batch.store(kCollidingB, "note.txt", "text/plain");
    ASSERT_FALSE(colliding);
    EXPECT_EQ(colliding.error().kind(), CoreError::Kind::Validation);
    ASSERT_TRUE(batch.store("dropped", "dropped.txt", "text/plain"));
  }  // never published
  // Neither the accepted files nor their temporary files may remain; the file that was there first
  // is all that is left.
  EXPECT_EQ(entries(root() / "files"), std::vector<std::string>{"ba7816bf8f01_notes.txt"});
  EXPECT_EQ(read_file(root() / "files" / "ba7816bf8f01_notes.txt"), "altered outside");

  // The before-write hook's failure writes nothing.
  StoredFileBatch refused(root(), [](std::string_view) -> Result<void> {
    return std::unexpected(CoreError::io("journal full"));
  });
  EXPECT_EQ(refused.store("x", "x.txt", "text/plain").error(), CoreError::io("journal full"));
  // The hook runs before the temporary file is made, so its refusal leaves the folder as it was.
  EXPECT_EQ(entries(root() / "files").size(), 1u);
}

// A file that comes under a final name between the store and the publish
// counts when it holds the same bytes; other bytes fail the publish, which
// then leaves them and removes the files it had not moved yet.
TEST_F(FileStoreTest, AFileThatAppearsBeforeThePublishIsComparedByHash) {
  StoredFileBatch same(root());
  auto a = same.store("same bytes", "a.txt", "text/plain");
  ASSERT_TRUE(a);
  // Placed after `store` has answered, so the batch believes the name is free and learns otherwise
  // only at the move.
  write_file(root() / a->storage_path, "same bytes");
  ASSERT_TRUE(same.publish());
  EXPECT_EQ(read_file(root() / a->storage_path), "same bytes");
  EXPECT_EQ(temporaries(root() / "files"), 0u);

  StoredFileBatch other(root());
  auto b = other.store("b bytes", "b.txt", "text/plain");
  auto c = other.store("c bytes", "c.txt", "text/plain");
  ASSERT_TRUE(b && c);
  // b is handed over before c, so the mismatch on b is met while c is still waiting. That is why c
  // must not appear below and its temporary file must go too.
  write_file(root() / b->storage_path, "someone else's");
  auto published = other.publish();
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(),
            CoreError::validation("Stored file hash mismatch at " + b->storage_path));
  EXPECT_EQ(read_file(root() / b->storage_path), "someone else's");
  EXPECT_FALSE(fs::exists(root() / c->storage_path));
  EXPECT_EQ(temporaries(root() / "files"), 0u);
}

// What waits is put in place on a thread while the caller stores more: a
// file stored again meanwhile is answered as stored, other bytes under its
// name as a mismatch, and `publish` waits for the thread and answers its
// failure; a batch dropped after `settle` leaves no temporary.
TEST_F(FileStoreTest, ABatchPutsWhatWaitsInPlaceMeanwhile) {
  {
    StoredFileBatch batch(root());
    auto a = batch.store("a bytes", "a.txt", "text/plain");
    auto b = batch.store("b bytes", "b.png", "image/png");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(batch.publish_meanwhile());
    // The thread may not have started, be halfway, or have moved the file by now; the answer has
    // to be the same in each case, so the test needs no waiting here.
    auto again = batch.store("a bytes", "a.txt", "text/plain");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->newly_written);
    EXPECT_EQ(again->storage_path, a->storage_path);
    // Handed over after the request to publish, so it may have missed that round; the `publish`
    // below has to bring it in.
    auto c = batch.store("c bytes", "c.txt", "text/plain");
    ASSERT_TRUE(c && c->newly_written);
    ASSERT_TRUE(batch.publish());
    EXPECT_EQ(read_file(root() / a->storage_path), "a bytes");
    EXPECT_EQ(read_file(root() / b->storage_path), "b bytes");
    EXPECT_EQ(read_file(root() / c->storage_path), "c bytes");
    EXPECT_EQ(temporaries(root() / "files") + temporaries(root() / "images"), 0u);
  }

  StoredFileBatch colliding(root());
  ASSERT_TRUE(colliding.store(kCollidingA, "note.txt", "text/plain"));
  ASSERT_TRUE(colliding.publish_meanwhile());
  auto other = colliding.store(kCollidingB, "note.txt", "text/plain");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), CoreError::Kind::Validation);
  // A refused `store` is answered to its caller alone. It does not count as a failure of the
  // batch, whose accepted file is still published.
  ASSERT_TRUE(colliding.publish());

  // Kept outside the block because the file is checked again after the batch is gone.
  std::string d_path;
  {
    StoredFileBatch failing(root());
    auto d = failing.store("d bytes", "d.txt", "text/plain");
    auto e = failing.store("e bytes", "e.txt", "text/plain");
    ASSERT_TRUE(d && e);
    d_path = d->storage_path;
    // Must be in place before `publish_meanwhile`, or the thread could move d to its free name and
    // no mismatch would arise.
    write_file(root() / d->storage_path, "someone else's");
    ASSERT_TRUE(failing.publish_meanwhile());
    failing.settle();
    // `settle` returns nothing, so the thread's failure has to be kept until this call reports it.
    auto published = failing.publish();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(),
              CoreError::validation("Stored file hash mismatch at " + d->storage_path));
    EXPECT_FALSE(fs::exists(root() / e->storage_path));
    // Reporting the failure also clears it: the batch takes new files again, and the next
    // `publish_meanwhile` no longer answers the old mismatch.
    ASSERT_TRUE(failing.store("f bytes", "f.txt", "text/plain"));
    ASSERT_TRUE(failing.publish_meanwhile());
    failing.settle();
  }
  EXPECT_EQ(read_file(root() / d_path), "someone else's");
  EXPECT_EQ(temporaries(root() / "files"), 0u);
}

// A file larger than the batch hands its thread is written from the
// caller's bytes, after what was handed before it, and published with the
// rest.
TEST_F(FileStoreTest, ABatchWritesAFileLargerThanItsQueueInTurn) {
  StoredFileBatch batch(root());
  auto small = batch.store("small bytes", "small.txt", "text/plain");
  // One byte over 32 MiB, so it can never fit in the queue and waiting for room would not end. It
  // stays below the 64 MiB at which waiting bytes are published, so the file still waits for
  // `publish`.
  const std::string large(StoredFileBatch::kMaxQueuedBytes + 1, 'L');
  auto big = batch.store(large, "large.txt", "text/plain");
  // Shows that the thread goes on taking files after one was written in turn from the caller's
  // bytes.
  auto after = batch.store("after bytes", "after.txt", "text/plain");
  ASSERT_TRUE(small && big && after);
  EXPECT_TRUE(big->newly_written);
  ASSERT_TRUE(batch.publish());
  EXPECT_EQ(read_file(root() / small->storage_path), "small bytes");
  EXPECT_EQ(read_file(root() / big->storage_path), large);
  EXPECT_EQ(read_file(root() / after->storage_path), "after bytes");
  EXPECT_EQ(temporaries(root() / "files"), 0u);
}

TEST_F(FileStoreTest, AFullBatchPublishesItself) {
  StoredFileBatch batch(root());
  for (std::size_t i = 0; i < StoredFileBatch::kMaxPendingFiles; ++i) {
    // Each content differs, so each digest prefix gives "f.txt" another stored name. The contents
    // add up to only a few kilobytes, so it is the file count and not the byte limit that fills
    // the batch.
    ASSERT_TRUE(batch.store("file " + std::to_string(i), "f.txt", "text/plain"));
  }
  batch.settle();
  // No `publish` was called: reaching 1,024 waiting files made the thread move them, and `settle`
  // only waited for that.
  EXPECT_EQ(entries(root() / "files").size(), StoredFileBatch::kMaxPendingFiles);
  EXPECT_EQ(temporaries(root() / "files"), 0u);
}

// Each file is made, flushed and moved once; each folder is flushed once
// for the whole run, at `publish`, however many times the batch filled up.
TEST_F(FileStoreTest, ABatchFlushesEachFolderOnceForAllItsFiles) {
  // The hook is a plain function pointer, so its lambda cannot capture; a static can be used
  // without capture. It keeps its value between runs in one process, hence the reset below.
  static int steps = 0;
  steps = 0;
  set_stored_file_batch_step_hook_for_testing([] {
    ++steps;
    return 0;
  });
  // Two full groups and one more, 2,049 files, so the batch publishes itself twice and still has a
  // file waiting.
  const std::size_t texts = 2 * StoredFileBatch::kMaxPendingFiles + 1;
  {
    StoredFileBatch batch(root());
    for (std::size_t i = 0; i < texts; ++i) {
      ASSERT_TRUE(batch.store("file " + std::to_string(i), "f.txt", "text/plain"));
    }
    ASSERT_TRUE(batch.store("abc", "a.png", "image/png"));
    batch.settle();
    // The 2,048 files of the two full groups took three steps each (made, flushed, moved), which
    // is 6,144. The last text and the image have only been made, adding 2 for 6,146. A folder
    // flushed with each group would push the count higher.
    EXPECT_EQ(steps, static_cast<int>(3 * 2 * StoredFileBatch::kMaxPendingFiles + 2));
    ASSERT_TRUE(batch.publish());
  }
  // The hook applies to every batch in the process, so it is removed before other tests make their
  // own.
  set_stored_file_batch_step_hook_for_testing(nullptr);
  // 2,050 files at three steps are 6,150, and one flush for each of "files" and "images" makes
  // 6,152. `publish` thus added six steps: two flushes, two moves and two folders.
  EXPECT_EQ(steps, static_cast<int>(3 * (texts + 1) + 2));
  EXPECT_EQ(entries(root() / "files").size(), texts);
  EXPECT_EQ(entries(root() / "images").size(), 1u);
}

}  // namespace
}  // namespace tarsk::core
