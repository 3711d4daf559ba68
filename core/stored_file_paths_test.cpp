/*
 * Runs the stored-path functions and the image signature check against tables and small file
 * trees. The documents root is the folder "docs" inside a temporary folder, so a test can put
 * files beside the root and point links at them. Path rules are tested first on files that do not
 * exist, then links, then reading and deleting, which show the same refusals as the resolver.
 * Errors are compared whole, so a changed message text fails a test too.
 */
#include "core/stored_file_paths.hpp"

#include <gtest/gtest.h>

#include "core/image_signature.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

constexpr const char* kDirectChild = "Stored file path must be a direct child of images/ or files/";

class StoredFilePathsTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "docs"; }
  // Only images/ is made. The resolver table thus shows that "files/report.pdf" resolves with no
  // files/ folder on disk, and the link test can create files/ itself as a link, which would fail
  // if the folder were already there.
  void SetUp() override { fs::create_directories(root() / "images"); }

  testing::TempDir dir_;
};

// No file named here exists, so the containment check plays no part and only the text rules
// decide. "images//photo.png/" loses its empty components and leaves "images" and "photo.png",
// which is accepted. One leading separator gives the direct-child error, while two, like a drive
// followed by a separator, give the "must be relative" error.
TEST_F(StoredFilePathsTest, ResolvesTwoComponentPathsUnderTheBuckets) {
  static const struct {
    const char* path;
    const char* expected;  // relative to the root, or null when refused
    const char* error;
  } cases[] = {
      {"images/photo.png", "images/photo.png", nullptr},
      {"files/report.pdf", "files/report.pdf", nullptr},
      {"images\\photo.png", "images/photo.png", nullptr},
      {"images/./photo.png", "images/photo.png", nullptr},
      {"images//photo.png/", "images/photo.png", nullptr},
      {"Images/photo.png", nullptr, kDirectChild},
      {"backups/x.zip", nullptr, kDirectChild},
      {"images", nullptr, kDirectChild},
      {"images/a/b.png", nullptr, kDirectChild},
      {"./images/a.png", nullptr, kDirectChild},
      {"/images/a.png", nullptr, kDirectChild},
      {"\\images\\a.png", nullptr, kDirectChild},
      {"images/../files/a", nullptr, kDirectChild},
      {"images/..", nullptr, kDirectChild},
      {"C:images/a.png", nullptr, kDirectChild},
      {"", nullptr, kDirectChild},
      {"C:\\data\\a.png", nullptr, "Stored file path must be relative"},
      {"c:/data/a.png", nullptr, "Stored file path must be relative"},
      {"\\\\server\\share\\a.png", nullptr, "Stored file path must be relative"},
      {"//images/a.png", nullptr, "Stored file path must be relative"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_stored_file_path(root(), c.path);
    // The ASSERT forms stop the test at the first wrong outcome, because reading the value of a
    // refusal, or the error of a success, is not valid. The text after << is evaluated only on
    // failure, so error() is not called on a good result.
    if (c.expected != nullptr) {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().display();
      EXPECT_EQ(*resolved, root() / c.expected) << c.path;
    } else {
      ASSERT_FALSE(resolved) << c.path;
      EXPECT_EQ(resolved.error(), CoreError::validation(c.error)) << c.path;
    }
  }
}

// Covers both places where a link can lead out, the file itself and its bucket folder, and then
// the two cases that must still work.
TEST_F(StoredFilePathsTest, LinksLeadingOutOfTheRootAreRefusedOnlyWhenTheFileExists) {
  const fs::path outside = dir_ / "outside";
  write_file(outside / "secret.png", "secret");
  // A file that is a link out of the root.
  fs::create_symlink(outside / "secret.png", root() / "images" / "link.png");
  // A bucket folder that is a link out of the root.
  fs::create_directory_symlink(outside, root() / "files");
  // A link that stays inside the root is fine.
  write_file(root() / "images" / "real.png", "real");
  fs::create_symlink(root() / "images" / "real.png", root() / "images" / "alias.png");

  const CoreError escapes = CoreError::validation("Stored file path escapes the documents root");
  EXPECT_EQ(resolve_stored_file_path(root(), "images/link.png").error(), escapes);
  // Here "secret.png" is an ordinary file and the link is one level up, so a check of the last
  // component alone would miss it.
  EXPECT_EQ(resolve_stored_file_path(root(), "files/secret.png").error(), escapes);
  EXPECT_EQ(read_stored_file_bytes(root(), "files/secret.png").error(), escapes);
  EXPECT_EQ(delete_stored_file_bytes(root(), "images/link.png").error(), escapes);
  // The refused delete must leave the link's target in place.
  EXPECT_TRUE(fs::exists(outside / "secret.png"));
  // Nothing to contain yet: a missing file behind the linked bucket resolves.
  EXPECT_EQ(resolve_stored_file_path(root(), "files/missing.png").value(),
            root() / "files" / "missing.png");
  // A link as such is no reason to refuse: alias.png has its target inside the root, so the read
  // follows it and returns the bytes of real.png.
  EXPECT_EQ(read_stored_file_bytes(root(), "images/alias.png").value(), "real");
}

TEST_F(StoredFilePathsTest, ReadAndDeleteOfMissingAndPresentFiles) {
  // The message repeats the path with its backslash as the caller wrote it, although resolving
  // treats that backslash as a separator.
  EXPECT_EQ(read_stored_file_bytes(root(), "images\\gone.png").error(),
            CoreError::not_found("File not found: images\\gone.png"));
  EXPECT_TRUE(delete_stored_file_bytes(root(), "images/gone.png"));

  // The length 4 is needed because of the embedded zero byte; without it the string would end
  // after "a". The zero and 0xff also show that content passes through as raw bytes, not as text.
  const std::string bytes("a\0b\xff", 4);
  write_file(root() / "files" / "x.bin", bytes);
  EXPECT_EQ(read_stored_file_bytes(root(), "files/x.bin").value(), bytes);
  EXPECT_TRUE(delete_stored_file_bytes(root(), "files/x.bin"));
  EXPECT_FALSE(fs::exists(root() / "files" / "x.bin"));
  // An absolute path is refused by the resolver before anything is opened, so the caller gets the
  // validation error and not a NotFound or the file's content.
  EXPECT_EQ(read_stored_file_bytes(root(), "/etc/passwd").error(),
            CoreError::validation(kDirectChild));
}

// This check is stricter than the resolver in one way and looser in another: ".." inside a name
// such as "a..b.png" is refused, while a drive path passes.
TEST(RejectParentComponentsTest, Texts) {
  static const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"", "path must not be empty"},
      {"/images/a.png", "path must not be absolute"},
      {"\\images\\a.png", "path must not be absolute"},
      {"images/../a.png", "path must not contain '..' traversal"},
      {"images/a..b.png", "path must not contain '..' traversal"},
      {"images/a.png", nullptr},
      {"C:\\images\\a.png", nullptr},  // drive letters are not looked at
  };
  for (const auto& c : cases) {
    auto error = reject_parent_components(c.path);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << c.path << ": " << *error;
    } else {
      // When no error comes back, "passed" stands in for it, so the mismatch is reported as
      // readable text instead of reading an empty optional.
      EXPECT_EQ(error.value_or("passed"), c.error) << c.path;
    }
  }
}

// The rows pin the exact limits: seven of the eight PNG bytes are too few, the MIME type is
// compared with case, and bytes after the signature are allowed ("GIF89a!"). For WebP the four
// bytes between "RIFF" and "WEBP" may hold other values than a true length. SVG has no accepted
// signature, so it is refused whatever its bytes.
TEST(ImageSignatureTest, EachTypeNeedsItsOwnSignature) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  static const struct {
    const char* mime;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"image/png", png, true},
      {"image/png", png.substr(0, 7), false},
      {"image/PNG", png, false},
      {"image/gif", "GIF87a", true},
      {"image/gif", "GIF89a!", true},
      {"image/gif", "GIF88a", false},
      {"image/jpeg", "\xff\xd8\xff", true},
      {"image/jpeg", png, false},
      {"image/webp", "RIFF\x01\x02\x03\x04WEBP", true},
      {"image/webp", "RIFF\x01\x02\x03\x04WEB", false},
      {"image/svg+xml", "<svg/>", false},
  };
  for (const auto& c : cases) {
    auto checked = check_image_bytes_match_mime(c.mime, c.bytes);
    EXPECT_EQ(checked.has_value(), c.ok) << c.mime;
    if (!c.ok) {
      EXPECT_EQ(checked.error(),
                CoreError::validation(std::string("Inline image bytes do not match declared MIME "
                                                  "type ") +
                                      c.mime));
    }
  }
}

}  // namespace
}  // namespace tarsk::core
