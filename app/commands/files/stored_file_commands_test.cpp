/*
 * Drives the stored-file commands by name through the command fixture, with a real database and a
 * documents root beside it, and checks replies, exact error texts and the files left on disk. The
 * remote image tests fetch from a local HTTP server, which works only because the fixture replaces
 * the private-address check. That check, the time limit and the root override are process-wide, so
 * each test's tear-down resets them.
 */
#include "app/commands/files/stored_file_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/commands/files/remote_image.hpp"
#include "app/media_protocol/media_protocol.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/base64.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/media_sources.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

// The eight signature bytes followed by plain text. That is enough for the upload check and the
// media route, neither of which needs a picture that decodes.
const std::string kStoredPng = std::string("\x89PNG\r\n\x1a\n", 8) + "stored image";

class StoredFileCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Must come first, since root() is built from the database's directory. The macro lets a fatal
    // failure in the base set-up stop this one as well.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(stored_file_commands());
    core::set_documents_root_override(root());
  }
  void TearDown() override {
    core::set_documents_root_override(std::nullopt);
    set_private_image_address_check_for_testing({});
    set_remote_image_time_limit_for_testing(std::nullopt);
  }

  // Nothing creates this directory in the set-up; the first accepted upload does, and the refusal
  // test relies on that.
  fs::path root() const { return db_.dir() / "docs"; }
  Json upload(const std::string& bytes, const std::string& name = "photo.png",
              const std::string& mime = "image/png", Json conversation = nullptr) {
    Json args = {{"data", base::base64_encode(bytes)}, {"fileName", name}, {"mimeType", mime}};
    // A null conversation leaves the key out, so the upload belongs to no conversation.
    if (!conversation.is_null()) args["conversationId"] = conversation;
    return ok("upload_file", args);
  }
};

TEST_F(StoredFileCommandsTest, AnUploadedImageComesBackFromDownloadAndTheMediaRoute) {
  Json first = upload(kStoredPng);
  // The same bytes again: a new row with its own id, sharing the path and hash of the first.
  Json second = upload(kStoredPng);
  EXPECT_EQ(first["conversation_id"], nullptr);
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["storage_path"], second["storage_path"]);
  EXPECT_EQ(first["hash"], second["hash"]);
  EXPECT_EQ(first["size_bytes"], kStoredPng.size());
  EXPECT_TRUE(first["storage_path"].get<std::string>().starts_with("images/"));

  EXPECT_EQ(ok("download_file", {{"fileId", first["id"]}}), base::base64_encode(kStoredPng));
  const MediaResponse served = serve_media(
      {"GET", "tarsk-media://stored/" + first["id"].get<std::string>(), {}}, db_.pool());
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == kStoredPng);
  // Also fixes the position: Cache-Control must be the last header.
  EXPECT_EQ(served.headers.back(), (std::pair<std::string, std::string>{
                                       "Cache-Control", "private, max-age=31536000, immutable"}));

  EXPECT_EQ(error("download_file", {{"fileId", "nope"}}), "Not found: StoredFile nope");
  // The row stays while its file goes, so the next error has to come from the file store and names
  // the path instead of the id.
  fs::remove(root() / first["storage_path"].get<std::string>());
  EXPECT_EQ(error("download_file", {{"fileId", first["id"]}}),
            "Not found: File not found: " + first["storage_path"].get<std::string>());
}

TEST_F(StoredFileCommandsTest, UploadRefusalsComeBeforeAnythingIsWritten) {
  // The data is bad base64 as well, so the message shows that the metadata check runs first. The
  // upper-case type shows that the match ignores case.
  EXPECT_EQ(error("upload_file", {{"data", "not base64!"},
                                  {"fileName", "a.png"},
                                  {"mimeType", "DATA:IMAGE/PNG;BASE64"}}),
            "File metadata contains inline image data");
  // The marker is found in the middle of a name too, not only at its start.
  EXPECT_EQ(error("upload_file",
                  {{"data", "xdata:image/"}, {"fileName", "xdata:image/"}, {"mimeType", "t"}}),
            "File metadata contains inline image data");
  // Three characters where base64 needs four: "YWJ" lacks its closing "=".
  EXPECT_EQ(
      error("upload_file", {{"data", "YWJ"}, {"fileName", "a.txt"}, {"mimeType", "text/plain"}}),
      "Invalid base64: Invalid padding");
  // Images the media route would refuse: GIF bytes declared PNG, bytes of
  // no image, SVG (which the route never serves).
  const struct {
    std::string bytes;
    std::string mime;
  } refused[] = {
      {"GIF89a\x01\x00\x01\x00", "image/png"},
      {"random bytes, no image", "image/jpeg"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error("upload_file", {{"data", base::base64_encode(c.bytes)},
                                    {"fileName", "a.img"},
                                    {"mimeType", c.mime}}),
              "Validation error: Inline image bytes do not match declared MIME type " + c.mime)
        << c.mime;
  }
  // Not even the root exists, so each refusal above came before the directories were made.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(StoredFileCommandsTest, AFailedInsertRemovesOnlyAFileItWrote) {
  // Stored before the trigger exists, so this file has a row that the later clean-up must respect.
  Json kept = upload("kept bytes", "kept.txt", "text/plain");
  // Makes the insert fail after the bytes are on disk, the one point at which the clean-up has
  // work to do.
  db_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON stored_files "
      "BEGIN SELECT RAISE(ABORT, 'no more rows'); END");
  const Json args = {{"data", base::base64_encode(std::string("fresh"))},
                     {"fileName", "fresh.txt"},
                     {"mimeType", "text/plain"}};
  EXPECT_EQ(error("upload_file", args),
            "Failed to register stored file: Database error: no more rows; cleanup error: none");
  // "fresh" was written by the failed call and had no row, so it is gone; the one name left is the
  // kept file.
  EXPECT_EQ(tarsk::testing::names_in(root() / "files").size(), 1u);
  // The same bytes as the kept file: the store writes nothing new, so the clean-up does not touch
  // the file, and the error text is the same as before.
  EXPECT_EQ(error("upload_file", {{"data", base::base64_encode(std::string("kept bytes"))},
                                  {"fileName", "kept.txt"},
                                  {"mimeType", "text/plain"}}),
            "Failed to register stored file: Database error: no more rows; cleanup error: none");
  EXPECT_TRUE(fs::exists(root() / kept["storage_path"].get<std::string>()));
}

TEST_F(StoredFileCommandsTest, ListAndDeleteAgainstEveryReferenceSource) {
  // The uploads below name conversation c1, which must exist or upload_file refuses them.
  ASSERT_TRUE(core::media_testing::insert_media_parents(db_.conn()));
  EXPECT_EQ(ok("list_files", {{"conversationId", "c1"}}), Json::array());
  Json a = upload(kStoredPng, "a.png", "image/png", "c1");
  Json b = upload("other", "b.txt", "text/plain", "c1");
  // Belongs to no conversation and must stay out of the list, which is why two entries are
  // expected and not three.
  upload("loose", "c.txt", "text/plain");
  // Both uploads happen almost at once; moving a into the past makes "newest first" a fixed order,
  // b before a.
  db_.exec("UPDATE stored_files SET created_at = '2020-01-01 00:00:00' WHERE id = '" +
           a["id"].get<std::string>() + "'");
  Json listed = ok("list_files", {{"conversationId", "c1"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], b["id"]);
  EXPECT_EQ(listed[1]["id"], a["id"]);

  // A message refers to a; a malformed drawing job blocks every deletion.
  const std::string a_id = a["id"].get<std::string>();
  const std::string b_id = b["id"].get<std::string>();
  ASSERT_TRUE(core::media_testing::insert_message(db_.conn(), "m1",
                                                  "![x](tarsk-media://stored/" + a_id + ")"));
  // While this job's list cannot be parsed, nobody can tell which files it refers to, so even b,
  // which nothing mentions, may not be deleted.
  ASSERT_TRUE(core::media_testing::insert_drawing_job(db_.conn(), "g1", std::nullopt, "{oops"));
  const std::string blocked = error("delete_file", {{"fileId", b_id}});
  // Only the start and the end are compared, because the JSON parser's own message stands between
  // them.
  EXPECT_TRUE(blocked.starts_with("Failed to remove stored file reference " + b_id +
                                  ": Validation error: Invalid Drawing reference_file_ids_json "
                                  "while collecting media references: "))
      << blocked;
  EXPECT_TRUE(blocked.ends_with("; rollback error: none")) << blocked;
  // With the malformed job gone, the message's link to a is the only obstacle left.
  db_.exec("DELETE FROM drawing_generations WHERE id = 'g1'");

  // Without references, the row and the bytes both go.
  EXPECT_EQ(ok("delete_file", {{"fileId", b_id}}), nullptr);
  EXPECT_FALSE(fs::exists(root() / b["storage_path"].get<std::string>()));
  EXPECT_EQ(error("delete_file", {{"fileId", a_id}}),
            "Failed to remove stored file reference " + a_id + ": Validation error: Stored file " +
                a_id +
                " is still referenced by a message, ACP message, or Drawing resource; "
                "rollback error: none");
  // Deleting twice is an error, not a silent success, because the row is looked up again.
  EXPECT_EQ(error("delete_file", {{"fileId", b_id}}), "Failed to remove stored file reference " +
                                                          b_id + ": Not found: StoredFile " + b_id +
                                                          "; rollback error: none");
  // Only a is left: the refused deletion did not take its row.
  EXPECT_EQ(ok("list_files", {{"conversationId", "c1"}}).size(), 1u);
}

// ---- fetch_remote_image

class RemoteImageTest : public StoredFileCommandsTest {
 protected:
  void SetUp() override {
    StoredFileCommandsTest::SetUp();
    // The loopback server stands in for the web: only 127.0.0.1 is public.
    set_private_image_address_check_for_testing(
        [](const base::http::IpAddress& address) { return address.text() != "127.0.0.1"; });
  }
  std::string fetch_error(const std::string& url) {
    return error("fetch_remote_image", {{"url", url}});
  }
};

TEST(PrivateImageAddressTest, Ranges) {
  for (const char* text : {"0.0.0.0",
                           "0.1.2.3",
                           "10.1.2.3",
                           "100.64.0.1",
                           "100.127.255.255",
                           "127.0.0.1",
                           "127.255.0.9",
                           "169.254.1.1",
                           "172.16.0.1",
                           "172.31.0.1",
                           "192.168.1.1",
                           "::",
                           "::1",
                           "fd00::1",
                           "fc00::",
                           "fe80::1",
                           "febf::1",
                           "::ffff:127.0.0.1",
                           "::ffff:10.0.0.5",
                           "64:ff9b::a00:5"}) {
    EXPECT_TRUE(is_private_image_address(*base::http::parse_ip_address(text))) << text;
  }
  for (const char* text :
       {"1.1.1.1", "100.63.255.255", "100.128.0.0", "172.32.0.1", "172.15.0.1", "192.169.0.1",
        "169.253.0.1", "2001:db8::1", "fec0::1", "::2", "::ffff:8.8.8.8", "64:ff9b::808:808"}) {
    EXPECT_FALSE(is_private_image_address(*base::http::parse_ip_address(text))) << text;
  }
}

TEST_F(RemoteImageTest, TheProductRefusesThisMachineAndItsNetworks) {
  // Removes the fixture's replacement, so the cases meet the built-in rule, under which loopback
  // is private.
  set_private_image_address_check_for_testing({});
  static const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://example.com/a.png", "Unsupported image URL scheme: ftp"},
      {"file:///etc/passwd", "Unsupported image URL scheme: file"},
      {"data:image/png;base64,AAAA", "Unsupported image URL scheme: data"},
      {"example.com/a.png", "Invalid image URL: relative URL without a base"},
      {"http://", "Invalid image URL: invalid URL"},
      {"http://localhost:1/a.png", "Localhost image URLs are not supported"},
      {"http://LocalHost/a.png", "Localhost image URLs are not supported"},
      {"http://127.0.0.1:1/a.png", "Private network image URLs are not supported"},
      {"http://0x7f.1/a.png", "Private network image URLs are not supported"},
      {"http://10.1.2.3/a.png", "Private network image URLs are not supported"},
      {"http://172.31.0.1/a.png", "Private network image URLs are not supported"},
      {"http://192.168.1.1/a.png", "Private network image URLs are not supported"},
      {"http://169.254.1.1/a.png", "Private network image URLs are not supported"},
      {"http://0.0.0.0/a.png", "Private network image URLs are not supported"},
      {"http://100.64.1.1/a.png", "Private network image URLs are not supported"},
      {"http://[::1]/a.png", "Private network image URLs are not supported"},
      {"http://[fd00::1]/a.png", "Private network image URLs are not supported"},
      {"http://[fe80::1]/a.png", "Private network image URLs are not supported"},
      {"http://[::ffff:127.0.0.1]/a.png", "Private network image URLs are not supported"},
      // A host name that resolves to this machine.
      {"http://vm:1/a.png", "Private network image URLs are not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_error(c.url), c.error) << c.url;
}

TEST_F(RemoteImageTest, ImagesUpToTheLimitWithTheirNormalizedType) {
  // Exactly 25 MiB, the largest body that is accepted; the cases below go one byte over.
  const std::string exact(kMaxRemoteImageBytes, 'i');
  FakeHttpServer server([&](FakeConnection& connection) {
    auto request = connection.read_request();
    if (!request) return;
    if (request->target == "/exact") {
      // Spaces, capitals and a parameter around the type check its normalization: the reply must
      // say plain "image/png".
      connection.respond(200, exact, {{"Content-Type", " image/PNG ; charset=binary"}});
    } else if (request->target == "/declared") {
      // Declares one byte too many and sends no body, so the refusal can only come from the
      // header.
      connection.write_head(200, {{"Content-Type", "image/png"}, {"Content-Length", "26214401"}});
      connection.wait_for_disconnect();
    } else if (request->target == "/chunked") {
      // A chunked response declares no length, so only the running count can stop it: the limit
      // plus the final "!" makes 26,214,401 bytes.
      connection.write_chunked_head(200, {{"Content-Type", "image/png"}});
      connection.write_chunk(exact);
      connection.write_chunk("!");
      connection.end_chunks();
    } else if (request->target == "/html") {
      connection.respond(200, "<p>", {{"Content-Type", "Text/HTML; charset=utf-8"}});
    } else if (request->target == "/untyped") {
      connection.respond(200, kStoredPng);
    } else if (request->target == "/bad-type") {
      // A type with bytes outside ASCII is treated as if the header were absent.
      connection.respond(200, kStoredPng, {{"Content-Type", "image/p\xc3\xa9ng"}});
    } else {
      connection.respond(404, "no");
    }
  });
  Json image = ok("fetch_remote_image", {{"url", server.url("/exact")}});
  EXPECT_EQ(image["mimeType"], "image/png");
  // The first key in the reply must be data, so the order of keys is checked too.
  EXPECT_EQ(image.begin().key(), "data");
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print two strings of about 35
  // million characters on a mismatch.
  EXPECT_TRUE(image["data"].get<std::string>() == base::base64_encode(exact));
  EXPECT_EQ(server.requests().front().header("User-Agent"), "Tarsk/remote-image-fetch");

  EXPECT_EQ(fetch_error(server.url("/declared")), "Remote image is too large: 26214401 bytes");
  EXPECT_TRUE(fetch_error(server.url("/chunked")).starts_with("Remote image is too large: "));
  EXPECT_EQ(fetch_error(server.url("/html")), "Remote URL did not return an image: text/html");
  EXPECT_EQ(fetch_error(server.url("/untyped")), "Remote image response is missing Content-Type");
  EXPECT_EQ(fetch_error(server.url("/bad-type")), "Remote image response is missing Content-Type");
  EXPECT_EQ(fetch_error(server.url("/missing")), "Failed to download image: HTTP 404 Not Found");
}

TEST_F(RemoteImageTest, RedirectsAreFollowedByHandAndEachTargetIsChecked) {
  FakeHttpServer server([&](FakeConnection& connection) {
    // Loops so that one connection can serve several hops if the client keeps it open.
    while (auto request = connection.read_request()) {
      const std::string& target = request->target;
      if (target.starts_with("/hop/")) {
        // Drops the five characters of "/hop/"; the number left is how many redirects are still to
        // come.
        const int hop = std::stoi(target.substr(5));
        if (hop == 0) {
          connection.respond(200, kStoredPng, {{"Content-Type", "image/png"}});
        } else {
          // The Location is a bare path, so each hop also tests resolving against the current URL.
          connection.respond(302, "", {{"Location", "/hop/" + std::to_string(hop - 1)}});
        }
      } else if (target == "/private") {
        connection.respond(301, "", {{"Location", "http://127.0.0.2:1/x.png"}});
      } else if (target == "/ftp") {
        connection.respond(307, "", {{"Location", "ftp://example.com/x.png"}});
      }
    }
  });
  // Five redirects and then the image: the longest chain allowed.
  Json five = ok("fetch_remote_image", {{"url", server.url("/hop/5")}});
  EXPECT_EQ(base::base64_decode(five["data"].get<std::string>()).value().size(), kStoredPng.size());
  const std::size_t before = server.requests().size();
  EXPECT_TRUE(fetch_error(server.url("/hop/6"))
                  .starts_with("Failed to download image: too many "
                               "redirects"));
  // The requests are hops 6 down to 1. The answer to hop 1 is the sixth redirect and is refused,
  // so hop 0 is never asked for.
  EXPECT_EQ(server.requests().size() - before, 6u);
  EXPECT_EQ(fetch_error(server.url("/private")), "Private network image URLs are not supported");
  EXPECT_EQ(fetch_error(server.url("/ftp")), "Unsupported image URL scheme: ftp");
}

TEST_F(RemoteImageTest, TheConnectGuardCatchesANameThatResolvesDifferentlyLater) {
  FakeHttpServer server([&](FakeConnection& connection) {
    if (connection.read_request())
      connection.respond(200, kStoredPng, {{"Content-Type", "image/png"}});
  });
  // Public when the URL is checked (on this thread), private when the
  // transport connects (on the engine thread).
  const auto checking_thread = std::this_thread::get_id();
  // The answer depends on the calling thread, which imitates a name whose address changes between
  // the check and the connection. The thread id is captured by value because the check runs
  // elsewhere too.
  set_private_image_address_check_for_testing([checking_thread](const base::http::IpAddress&) {
    return std::this_thread::get_id() != checking_thread;
  });
  EXPECT_EQ(fetch_error("http://vm:" + std::to_string(server.port()) + "/a.png"),
            "Private network image URLs are not supported");
  // No connection reached the server, so the guard acts before connecting, not after.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(RemoteImageTest, TheWholeExchangeHasATimeLimit) {
  // Replaces the 20 seconds, so the test ends soon after 300 ms.
  set_remote_image_time_limit_for_testing(300ms);
  FakeHttpServer server([&](FakeConnection& connection) {
    // Reads the request and never answers, so only the time limit can end the exchange.
    if (connection.read_request()) connection.wait_for_disconnect();
  });
  const std::string failed = fetch_error(server.url("/slow.png"));
  // Just the prefix is fixed; the rest is the transport's own wording for a time-out.
  EXPECT_TRUE(failed.starts_with("Failed to download image: ")) << failed;
}

}  // namespace
}  // namespace tarsk::app
