/*
 * Drives the media handler end to end against a migrated test database and a temporary documents
 * root. The fixture stores one good image and a set of records that each break a rule; a table
 * then compares status, body and the exact header sequence for each request. A second test
 * captures the log to show which outcomes write to it. Requests go through the overload that takes
 * a root, so the machine's own documents folder is not used.
 */
#include "app/media_protocol/media_protocol.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "core/file_store.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::write_file;

// 8 signature bytes and 992 filler bytes, which is where the expected Content-Length of "1000"
// comes from.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(992, 'p');  // 1000 bytes
// Begins with the JPEG signature, so it fails the type check when its row says image/png.
const std::string kJpeg = "\xff\xd8\xff jpeg bytes";
const std::string kId = "0b9f6a52-6f0e-4d1e-9a43-5c1d0c1d2e3f";

// Database and folder are members, so each test starts from its own fresh pair and may delete
// files freely.
class MediaProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    fs::create_directories(root() / "images");
    // The image the URL forms ask for, and records for each refusal.
    add(kId, "images/photo.png", "image/png", kPng);
    // The two rows with other types have matching files under images/, which leaves the type as
    // the reason for refusal.
    add("svg", "images/a.svg", "image/svg+xml", "<svg/>");
    add("pdf", "images/a.pdf", "application/pdf", "%PDF");
    // Type, bytes and hash are all right here; the folder "files" is what gets it refused.
    add("in-files", "files/b.png", "image/png", kPng);
    // The row holds the hash of the 1000 bytes while the disk has 1001, as if the file had been
    // altered after it was stored.
    add("changed", "images/changed.png", "image/png", kPng, kPng + "!");
    // Row and disk agree on the hash, so this record passes that check and reaches the signature
    // check.
    add("jpeg-as-png", "images/j.png", "image/png", kJpeg);
    // The empty last argument writes no file: the row exists, the path does not resolve, and the
    // result is a 500 and not a 404.
    add("gone", "images/gone.png", "image/png", kPng, "");
    // Would resolve to the existing photo.png, so the refusal has to come from the ".." in the
    // stored text.
    add("dotdot", "images/../images/photo.png", "image/png", kPng, "");
    // Once '\' is read as a separator the path starts at a root, and its first component is empty
    // instead of "images".
    add("backslash-root", "\\images\\photo.png", "image/png", kPng, "");
    // A good image one folder deeper. The checks written out in load_servable let it through, so
    // the expected 403 rests on the core calls it makes.
    add("deep", "images/sub/d.png", "image/png", kPng);
    // The row comes first without a file, because the link made below takes that place. Its target
    // has the recorded bytes, so only the resolved location is wrong.
    add("link-out", "images/link.png", "image/png", kPng, "");
    write_file(dir_ / "outside.png", kPng);
    fs::create_symlink(dir_ / "outside.png", root() / "images" / "link.png");
    // A directory named like an image: it resolves inside images/ but is not a regular file.
    add("folder", "images/folder.png", "image/png", kPng, "");
    fs::create_directories(root() / "images" / "folder.png");
  }
  // Drops the sink the logging test installs, whose lambda refers to locals of that test and must
  // not be called by later ones.
  void TearDown() override { base::log::set_sink_for_testing({}); }

  fs::path root() const { return dir_ / "docs"; }
  // A record whose hash is that of `recorded`; the file holds `on_disk`
  // (none written when empty).
  void add(const std::string& id, const std::string& path, const std::string& mime,
           const std::string& recorded, std::optional<std::string> on_disk = std::nullopt) {
    // ASSERT_TRUE returns from the function on failure, so `add` has to return void.
    ASSERT_TRUE(core::media_testing::insert_stored_file_row(
        db_.conn(), id, path, mime, core::sha256_hex(recorded),
        static_cast<std::int64_t>(recorded.size())));
    // No `on_disk` means the file holds the recorded bytes; an empty string means a row without a
    // file.
    const std::string bytes = on_disk.value_or(recorded);
    if (!bytes.empty()) write_file(root() / path, bytes);
  }
  MediaResponse get(const std::string& uri, MediaHeaders headers = {},
                    const std::string& method = "GET") {
    return serve_media({method, uri, std::move(headers)}, db_.pool(), root());
  }

  core::db_testing::TestDatabase db_;
  tarsk::testing::TempDir dir_;
};

// Compared as a sequence, so the order of the headers counts as well as their values.
const MediaHeaders kRefusalHeaders = {{"Access-Control-Allow-Origin", "*"},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Content-Type", "text/plain; charset=utf-8"},
                                      {"Cache-Control", "no-store"}};

TEST_F(MediaProtocolTest, EveryOutcome) {
  const std::string hash = core::sha256_hex(kPng);
  const std::string etag = "\"" + hash + "\"";
  const MediaHeaders served = {{"Access-Control-Allow-Origin", "*"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Content-Type", "image/png"},
                               {"Content-Length", "1000"},
                               {"ETag", etag},
                               {"Cache-Control", "private, max-age=31536000, immutable"}};
  // A 304 carries the tag but no content headers and no Cache-Control.
  const MediaHeaders not_modified = {
      {"Access-Control-Allow-Origin", "*"}, {"X-Content-Type-Options", "nosniff"}, {"ETag", etag}};
  const std::string canonical = "tarsk-media://stored/" + kId;
  // One character over the limit, hence a 400. The 128-character id in the table is valid and gets
  // a 404 from the database instead.
  const std::string long_id(129, 'a');

  const struct {
    std::string method;
    std::string uri;
    MediaHeaders headers;
    int status;
    std::string body;
    MediaHeaders response_headers;
  } cases[] = {
      // The URL forms.
      {"GET", canonical, {}, 200, kPng, served},
      {"GET", "tarsk-media://Stored/" + kId + "/", {}, 200, kPng, served},
      {"GET", "http://tarsk-media.localhost/stored/" + kId, {}, 200, kPng, served},
      {"GET", "tarsk-media://LOCALHOST/stored/" + kId, {}, 200, kPng, served},
      {"GET", canonical, {{"Range", "bytes=0-1"}}, 200, kPng, served},
      {"HEAD", canonical, {}, 200, "", served},
      {"GET",
       "tarsk-media://localhost/images/" + kId,
       {},
       400,
       "invalid media URL",
       kRefusalHeaders},
      {"GET", canonical + "?", {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", canonical + "?v=1", {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media://stored/" + long_id, {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media://stored:80/" + kId, {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media://u@stored/" + kId, {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media:stored/" + kId, {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media://stored/a%2e", {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media://stored/../x", {}, 400, "invalid media URL", kRefusalHeaders},
      {"GET", "tarsk-media://stored/", {}, 400, "invalid media URL", kRefusalHeaders},
      // Method first, before the URL.
      {"POST",
       "bad",
       {},
       405,
       "method not allowed",
       {{"Access-Control-Allow-Origin", "*"},
        {"X-Content-Type-Options", "nosniff"},
        {"Allow", "GET, HEAD"}}},
      {"get",
       canonical,
       {},
       405,
       "method not allowed",
       {{"Access-Control-Allow-Origin", "*"},
        {"X-Content-Type-Options", "nosniff"},
        {"Allow", "GET, HEAD"}}},
      // Records.
      {"GET",
       "tarsk-media://stored/" + std::string(128, 'z'),
       {},
       404,
       "media not found",
       kRefusalHeaders},
      {"GET", "tarsk-media://stored/svg", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/pdf", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/in-files", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/changed", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/jpeg-as-png", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/dotdot", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/backslash-root", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/deep", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/link-out", {}, 403, "media rejected", kRefusalHeaders},
      {"GET", "tarsk-media://stored/folder", {}, 403, "media rejected", kRefusalHeaders},
      {"HEAD", "tarsk-media://stored/gone", {}, 500, "media unavailable", kRefusalHeaders},
      // Validators.
      {"GET", canonical, {{"if-none-match", etag}}, 304, "", not_modified},
      {"HEAD", canonical, {{"If-None-Match", etag}}, 304, "", not_modified},
      {"GET", canonical, {{"If-None-Match", "W/" + etag}}, 200, kPng, served},
      {"GET", canonical, {{"If-None-Match", etag + ", \"x\""}}, 200, kPng, served},
      {"GET", canonical, {{"If-None-Match", "*"}}, 200, kPng, served},
      {"GET", canonical, {{"If-None-Match", hash}}, 200, kPng, served},
  };
  for (const auto& c : cases) {
    const MediaResponse response = get(c.uri, c.headers, c.method);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.uri;
    // Compared inside EXPECT_TRUE so that a failure prints at most 40 bytes of the body, not a
    // kilobyte of image data.
    EXPECT_TRUE(response.body == c.body)
        << c.method << " " << c.uri << ": " << response.body.substr(0, 40);
    EXPECT_EQ(response.headers, c.response_headers) << c.method << " " << c.uri;
  }
}

// A refusal and a missing row come before the failure, so the single expected line also proves
// that 403 and 404 stay silent.
TEST_F(MediaProtocolTest, OnlyFailuresAreLoggedWithTheIdAndTheError) {
  std::mutex mutex;
  std::vector<std::string> lines;
  base::log::set_sink_for_testing(
      [&](base::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(base::log::level_name(level)) + " " + std::string(target) +
                        " " + std::string(message));
      });
  EXPECT_EQ(get("tarsk-media://stored/changed").status, 403);
  EXPECT_EQ(get("tarsk-media://stored/nope").status, 404);
  EXPECT_EQ(get("tarsk-media://stored/gone").status, 500);
  {
    std::lock_guard lock(mutex);
    // Fatal on purpose: the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, because the text after "IO error: " comes from the system.
    EXPECT_TRUE(
        lines[0].starts_with("ERROR tarsk_lib::media_protocol Failed to serve stored media "
                             "stored_file_id=\"gone\" error=\"IO error: "))
        << lines[0];
  }

  // Without an images folder nothing can be served.
  fs::remove_all(root() / "images");
  // The row is still good, but the images folder itself no longer resolves, which counts as a
  // failure and not as a refusal.
  EXPECT_EQ(get("tarsk-media://stored/" + kId).status, 500);
}

}  // namespace
}  // namespace tarsk::app
