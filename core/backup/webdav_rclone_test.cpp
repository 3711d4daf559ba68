// The WebDAV client against a real server: `rclone serve webdav` on a
// temporary folder, with basic authentication, over HTTP and over TLS with
// a self-signed certificate.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/backup/webdav_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The members are destroyed in reverse order, so the server handle goes before the temporary
// folder it serves files from.
class WebDavRcloneTest : public ::testing::Test {
 protected:
  // A missing rclone fails the test instead of skipping it, and returns before the served folder
  // is made.
  void SetUp() override {
    if (tarsk::testing::rclone_program().empty())
      GTEST_FAIL() << "rclone is not installed (scripts/setup)";
    fs::create_directories(root());
  }

  fs::path root() const { return dir_ / "served"; }

  // Call it through ASSERT_NO_FATAL_FAILURE: an ASSERT in here merely returns from serve(), and
  // the test body would go on with a null server_. It has to come before config(), which reads the
  // port from server_ and the scheme set at the end.
  void serve(bool tls = false) {
    tarsk::testing::RcloneWebDavOptions options{root(), "backup-user", "p@ss word", {}, {}};
    if (tls) {
      options.cert = dir_ / "cert.pem";
      options.key = dir_ / "key.pem";
      const std::string command =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
          options.key.string() + "' -out '" + options.cert.string() + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    server_ = tarsk::testing::ProxyProcess::start_rclone_webdav(tarsk::testing::rclone_program(),
                                                                options);
    ASSERT_NE(server_, nullptr) << "rclone serve webdav did not come up";
    scheme_ = tls ? "https" : "http";
  }

  // The password holds a space and must equal the one given to the server in serve(). The default
  // path has two levels, neither of which exists when the server starts.
  WebDavConfig config(std::string path = "/backups/nightly/") const {
    return WebDavConfig{scheme_ + "://127.0.0.1:" + std::to_string(server_->port()), "backup-user",
                        "p@ss word", std::move(path), false};
  }
  WebDavClient client(WebDavConfig config) const {
    return *build_webdav_http_client(std::move(config));
  }

  tarsk::testing::TempDir dir_;
  std::unique_ptr<tarsk::testing::ProxyProcess> server_;
  std::string scheme_ = "http";
};

TEST_F(WebDavRcloneTest, EnsureMakesEveryLevelAndListsNothingYet) {
  ASSERT_NO_FATAL_FAILURE(serve());
  // No ensure call comes first: the listing alone has to create both missing levels and then find
  // them empty, which the directory check below confirms.
  auto listed = webdav_list_remote_backups(client(config()));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(fs::is_directory(root() / "backups" / "nightly"));
  // Once it exists the probe alone answers.
  EXPECT_TRUE(webdav_ensure_collection(client(config())));
}

TEST_F(WebDavRcloneTest, UploadListDownloadAndDeleteTheSameFile) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const WebDavClient dav = client(config());
  ASSERT_TRUE(webdav_ensure_collection(dav));
  std::string bytes(300'000, '\0');
  // 7 is odd, so the pattern passes through all 256 byte values before it repeats (i = 37 gives
  // 259, stored as 3). NUL and high bytes are thus part of the upload, and a text conversion or a
  // cut at NUL would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  tarsk::testing::write_file(dir_ / "bundle.zip", bytes);
  // A host part with a space and a non-ASCII letter travels escaped.
  const std::string odd = "tarsk-backup-20250301_081502.my pc é.zip";
  const std::string plain = "tarsk-backup-20250301_081503.desk.zip";
  ASSERT_TRUE(webdav_upload_file(dav, odd, dir_ / "bundle.zip"));
  ASSERT_TRUE(webdav_upload_file(dav, plain, dir_ / "bundle.zip"));
  // Two decoys the listing must leave out: a file whose name is not a backup's, and a folder whose
  // name is. The folder's stamp, 20250309, is later than both uploads.
  tarsk::testing::write_file(root() / "backups" / "nightly" / "notes.txt", "x");
  fs::create_directories(root() / "backups" / "nightly" / "tarsk-backup-20250309_000000.dir.zip");
  EXPECT_TRUE(tarsk::testing::read_file(root() / "backups" / "nightly" / odd) == bytes);

  auto listed = webdav_list_remote_backups(dav);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // The later stamp comes first: 081503 (plain) before 081502 (odd). The host is the part between
  // the stamp and ".zip", given back unescaped.
  EXPECT_EQ((*listed)[0].file_name, plain);
  EXPECT_EQ((*listed)[0].hostname, "desk");
  EXPECT_EQ((*listed)[1].file_name, odd);
  EXPECT_EQ((*listed)[1].hostname, "my pc é");
  EXPECT_EQ((*listed)[1].size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_THAT((*listed)[1].last_modified, ::testing::EndsWith("GMT"));

  // The download writes to a descriptor the caller opens and closes; here it is closed before the
  // result is compared.
  const int fd = ::open((dir_ / "got.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto got = webdav_download_file(dav, (*listed)[1].file_name, fd);
  ::close(fd);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(tarsk::testing::read_file(dir_ / "got.zip") == bytes);

  // The name goes back exactly as the listing gave it, so a listed entry can be deleted without
  // any conversion by the caller.
  ASSERT_TRUE(webdav_delete_file(dav, (*listed)[1].file_name));
  EXPECT_FALSE(fs::exists(root() / "backups" / "nightly" / odd));
  // Deleting what is gone already succeeds.
  EXPECT_TRUE(webdav_delete_file(dav, (*listed)[1].file_name));
  // By now the odd name is deleted, so the server answers 404 and the error has to carry that
  // status.
  const int missing_fd = ::open((dir_ / "none").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto missing = webdav_download_file(dav, odd, missing_fd);
  ::close(missing_fd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Gateway error: WebDAV download failed: HTTP 404 Not Found");
}

TEST_F(WebDavRcloneTest, WrongPasswordCreatesNothing) {
  ASSERT_NO_FATAL_FAILURE(serve());
  WebDavConfig wrong = config();
  wrong.password = "nope";
  auto ensured = webdav_ensure_collection(client(wrong));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().display(), "Gateway error: WebDAV authentication failed");
  // The served folder is looked at directly, so a collection made in spite of the reported error
  // would be noticed.
  EXPECT_FALSE(fs::exists(root() / "backups"));
}

TEST_F(WebDavRcloneTest, SelfSignedCertificateOnlyWhenAccepted) {
  ASSERT_NO_FATAL_FAILURE(serve(true));
  // config() leaves invalid certificates unaccepted, so the TLS handshake has to fail before any
  // request can create a folder.
  auto refused = webdav_ensure_collection(client(config()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(), StartsWith("Gateway error: WebDAV connection failed: "));
  EXPECT_FALSE(fs::exists(root() / "backups"));

  // Same server and same credentials; the flag is the one difference between the refused and the
  // accepted connection.
  WebDavConfig accepting = config();
  accepting.accept_invalid_certs = true;
  auto ensured = webdav_ensure_collection(client(accepting));
  ASSERT_TRUE(ensured) << ensured.error().display();
  EXPECT_TRUE(fs::is_directory(root() / "backups" / "nightly"));
}

}  // namespace
}  // namespace tarsk::core
