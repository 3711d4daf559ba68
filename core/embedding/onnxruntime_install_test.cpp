/*
 * Checks the choice, verification, extraction and installation of the runtime library against
 * archives the tests write themselves and HTTP servers run in the test process. The first tests
 * call the entry filter, the platform lookup, the extraction and the digest check directly. The
 * OnnxRuntimeDownload tests go through install_onnxruntime_library, with a fresh home folder, a
 * small archive and a row whose digest matches it. Request counts and folder listings serve as
 * evidence there, since a returned path alone does not tell whether the network was used or what
 * was left behind.
 */
#include "core/embedding/onnxruntime_install.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/embedding/artifact.hpp"
#include "core/file_store.hpp"
#include "core/testing/archive_files.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using Member = testing::ArchiveMember;

// The versioned ".so.1.22.0" name passes because the filter looks at how a name begins and not at
// what follows ".so". The entry below Contents has an accepted name and is still refused, because
// a folder above it ends in ".dSYM". The two ".." rows differ in their slashes, so both separators
// have to be understood before components are compared.
TEST(OnnxRuntimeInstall, PicksRuntimeLibraryEntries) {
  const struct {
    std::string_view path;
    bool library;
  } cases[] = {
      {"onnxruntime-win-x64-1.22.0/lib/onnxruntime.dll", true},
      {"lib\\onnxruntime_providers_shared.dll", true},
      {"onnxruntime-linux-x64-1.22.0/lib/libonnxruntime.so.1.22.0", true},
      {"libonnxruntime.so", true},
      {"lib/onnxruntime.pdb", false},
      {"lib/onnxruntime.lib", false},
      {"lib/libonnxruntime.dylib.dSYM", false},
      {"lib/libonnxruntime.dylib.dSYM/Contents/libonnxruntime", false},
      {"onnxruntime/include/onnxruntime_c_api.h", false},
      {"x/lib/cmake/onnxruntime/onnxruntimeConfig.cmake", false},
      {"x/lib/pkgconfig/libonnxruntime.pc", false},
      {"include/onnxruntime_cxx_api.h", false},
      {"../libonnxruntime.so", false},
      {"lib\\..\\onnxruntime.dll", false},
      {"lib/README.md", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed path
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(is_runtime_library_entry(c.path), c.library) << c.path;
}

TEST(OnnxRuntimeInstall, FindsThePlatformRow) {
  auto windows = onnxruntime_target_for("windows", "x86_64");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->archive, "onnxruntime-win-x64-1.22.0.zip");
  EXPECT_EQ(windows->library, "onnxruntime.dll");
  EXPECT_EQ(windows->kind, ArchiveKind::Zip);
  auto linux_arm = onnxruntime_target_for("linux", "aarch64");
  ASSERT_TRUE(linux_arm);
  EXPECT_EQ(linux_arm->size_bytes, 6849865u);
  // A pair outside the table is an error that repeats both words as given, so the message shows
  // what was looked up.
  EXPECT_EQ(
      onnxruntime_target_for("freebsd", "riscv64").error().display(),
      R"({"code":"ONNXRUNTIME_UNSUPPORTED_TARGET","args":{"os":"freebsd","arch":"riscv64"}})");
  // The row without arguments depends on the build's platform, so this expectation holds on a
  // Linux build only.
  auto own = onnxruntime_target();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->os, "linux");
}

// A row for archives the tests make, with the digest of `archive`.
struct TestRow {
  // Declared before target because members are initialised in declaration order and target's
  // initialiser reads digest.
  std::string digest;
  OnnxRuntimeTarget target;
  // An archive that does not exist gives an empty digest, which by the contract of
  // ensure_onnxruntime_library matches no file. The archive name comes from the kind and not from
  // the path, so a row made for "a.tgz" still says "onnxruntime-linux-x64-1.22.0.tgz"; the request
  // paths and error texts below rely on that.
  TestRow(const std::filesystem::path& archive, ArchiveKind kind, std::string_view library)
      : digest(std::filesystem::exists(archive) ? *sha256_file_hex(archive) : std::string()),
        target{
            "linux",
            "x86_64",
            kind == ArchiveKind::Zip ? "onnxruntime-test.zip" : "onnxruntime-linux-x64-1.22.0.tgz",
            digest,
            library,
            0,
            kind} {}
};

// One accepted name, one link, headers, an escaping path and a folder share an archive, so the
// folder listing afterwards shows the filter and the entry-type check working together.
TEST(OnnxRuntimeInstall, ExtractsOnlyLibraryFilesFromTarAndZip) {
  tarsk::testing::TempDir dir;
  // With 120 characters this folder overflows the 100-byte name field of a tar header, so the
  // reader has to put the full path together from more than that field.
  const std::string long_dir(120, 'd');
  testing::write_tar_gz(
      dir / "a.tgz", {{"onnxruntime-linux-x64-1.22.0/lib/libonnxruntime.so.1.22.0", "ELF library"},
                      {"onnxruntime-linux-x64-1.22.0/lib/libonnxruntime.so",
                       "libonnxruntime.so.1.22.0", Member::Kind::Symlink},
                      {"onnxruntime-linux-x64-1.22.0/include/onnxruntime_c_api.h", "header"},
                      {"onnxruntime-linux-x64-1.22.0/lib/pkgconfig/libonnxruntime.pc", "pc"},
                      {"../libonnxruntime_escape.so", "outside"},
                      {long_dir + "/lib/libonnxruntime_providers_shared.so", "long name"},
                      {"onnxruntime-linux-x64-1.22.0/lib", "", Member::Kind::Directory}});
  const TestRow tar(dir / "a.tgz", ArchiveKind::TarGz, "libonnxruntime.so.1.22.0");
  ASSERT_TRUE(extract_onnxruntime_library(dir / "a.tgz", dir / "rt", tar.target));
  // The listing is exact: libonnxruntime.so has an accepted name but is a symlink, so it must be
  // absent. The two files come from different folders and land side by side, without their archive
  // paths.
  EXPECT_EQ(
      tarsk::testing::names_in(dir / "rt"),
      (std::vector<std::string>{"libonnxruntime.so.1.22.0", "libonnxruntime_providers_shared.so"}));
  EXPECT_EQ(tarsk::testing::read_file(dir / "rt/libonnxruntime.so.1.22.0"), "ELF library");
  // Joined to the target folder "rt", the "../" entry would land in dir itself, so that is the
  // place to look.
  EXPECT_FALSE(std::filesystem::exists(dir / "libonnxruntime_escape.so"));

  // The backslash entry must come out as "onnxruntime_providers_shared.dll". On Linux a backslash
  // is an ordinary file name character, so without its treatment as a slash the whole entry path
  // would become the name. The symlink's name passes the filter, which leaves its type as the
  // reason to skip it.
  testing::write_zip(dir / "w.zip",
                     {{"onnxruntime-win-x64-1.22.0/lib/onnxruntime.dll", "dll"},
                      {"onnxruntime-win-x64-1.22.0/lib/onnxruntime.pdb", "pdb"},
                      {"onnxruntime-win-x64-1.22.0/lib/onnxruntime.lib", "lib"},
                      {"lib\\onnxruntime_providers_shared.dll", "shared"},
                      {"include/onnxruntime_c_api.h", "h"},
                      {"lib/onnxruntime_link.dll", "onnxruntime.dll", Member::Kind::Symlink}});
  const TestRow zip(dir / "w.zip", ArchiveKind::Zip, "onnxruntime.dll");
  ASSERT_TRUE(extract_onnxruntime_library(dir / "w.zip", dir / "win", zip.target));
  EXPECT_EQ(tarsk::testing::names_in(dir / "win"),
            (std::vector<std::string>{"onnxruntime.dll", "onnxruntime_providers_shared.dll"}));
}

TEST(OnnxRuntimeInstall, ArchiveFailuresAreCoded) {
  tarsk::testing::TempDir dir;
  testing::write_tar_gz(dir / "nolib.tgz", {{"onnxruntime/lib/README", "no library here"}});
  // Made while the archive still exists, because the constructor hashes it; the last step of this
  // test deletes it.
  const TestRow row(dir / "nolib.tgz", ArchiveKind::TarGz, "libonnxruntime.so.1.22.0");
  EXPECT_EQ(
      extract_onnxruntime_library(dir / "nolib.tgz", dir / "rt", row.target).error().display(),
      R"({"code":"ONNXRUNTIME_EXTRACT_MISSING_LIB","args":{"expected":"libonnxruntime.so.1.22.0","dir":")" +
          (dir / "rt").string() + R"("}})");

  // Only the start of the error is compared, since the reason text comes from the archive reader.
  tarsk::testing::write_file(dir / "junk.tgz", "this is not gzip data at all");
  const auto junk = extract_onnxruntime_library(dir / "junk.tgz", dir / "rt", row.target);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(
      junk.error().display().starts_with(R"({"code":"ONNXRUNTIME_ARCHIVE_IO","args":{"reason":")"))
      << junk.error().display();

  // A digest that differs deletes the archive and names both.
  const std::string actual = *sha256_file_hex(dir / "nolib.tgz");
  const std::string zeros(64, '0');
  // Copies the row and changes only the digest, so the file itself is intact and the mismatch is
  // the sole cause. The real digest was taken above, before the call below deletes the archive.
  // The error names the row's archive, not "nolib.tgz".
  OnnxRuntimeTarget other = row.target;
  other.sha256 = zeros;
  EXPECT_EQ(ensure_onnxruntime_library(dir / "nolib.tgz", other).error().display(),
            R"({"code":"ONNXRUNTIME_ARCHIVE_HASH_MISMATCH","args":{"expected":")" +
                std::string(64, '0') + R"(","actual":")" + actual +
                R"(","archive":"onnxruntime-linux-x64-1.22.0.tgz"}})");
  EXPECT_FALSE(std::filesystem::exists(dir / "nolib.tgz"));
}

// home receives the installation and source holds the archive to serve, so listings of the install
// folder show only what the installer put there. row is a pointer because TestRow has no default
// constructor and its digest can be computed only after SetUp has written the archive.
class OnnxRuntimeDownload : public ::testing::Test {
 protected:
  tarsk::testing::TempDir home;
  tarsk::testing::TempDir source;
  // The body the servers send. It is read from the same file row was hashed from, so a complete
  // download passes the digest check.
  std::string archive_bytes;
  std::unique_ptr<TestRow> row;

  void SetUp() override {
    // The archive has to be written first: both the bytes and the digest below are taken from it.
    testing::write_tar_gz(source / "rt.tgz",
                          {{"onnxruntime-linux-x64-1.22.0/lib/libonnxruntime.so.1.22.0", "lib"}});
    archive_bytes = tarsk::testing::read_file(source / "rt.tgz");
    row = std::make_unique<TestRow>(source / "rt.tgz", ArchiveKind::TarGz,
                                    "libonnxruntime.so.1.22.0");
  }
  // No library override is set, so the call goes on to the folder and the downloads; a test that
  // needs an override sets it on the result. An empty address leaves that source out.
  OnnxRuntimeInstallOptions options(std::string release, std::string mirror) {
    return {.home = home.path(),
            .dylib_override = std::nullopt,
            .target = row->target,
            .release_url = std::move(release),
            .mirror_url = std::move(mirror)};
  }
  std::filesystem::path dir() { return onnxruntime_dir(home.path()); }
};

TEST_F(OnnxRuntimeDownload, FallsBackToTheMirrorAndInstallsTheLibrary) {
  // The loop answers further requests on the same connection, so a repeated attempt would be
  // recorded instead of failing on a closed connection.
  FakeHttpServer release([](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(404, "");
  });
  FakeHttpServer mirror([this](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(200, archive_bytes);
  });
  auto path = install_onnxruntime_library(options(release.url(""), mirror.url("")));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir() / "libonnxruntime.so.1.22.0");
  // An exact listing: the downloaded archive must be gone once the library is extracted.
  EXPECT_EQ(tarsk::testing::names_in(dir()), std::vector<std::string>{"libonnxruntime.so.1.22.0"});
  // One request shows that a 404 moves on to the mirror without a second try at the same source.
  ASSERT_EQ(release.requests().size(), 1u);
  EXPECT_EQ(release.requests()[0].target,
            "/microsoft/onnxruntime/releases/download/v1.22.0/onnxruntime-linux-x64-1.22.0.tgz");
  EXPECT_EQ(release.requests()[0].header("User-Agent"), "Tarsk/1.0");
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].target,
            "/binaries/onnxruntime/v1.22.0/onnxruntime-linux-x64-1.22.0.tgz");

  // Installed: no network from now on.
  EXPECT_TRUE(install_onnxruntime_library(options(release.url(""), mirror.url(""))));
  // The mirror would still answer with a valid archive, so only the unchanged count shows that
  // nothing was fetched.
  EXPECT_EQ(mirror.requests().size(), 1u);
}

TEST_F(OnnxRuntimeDownload, ReportsTheLastSourcesFailure) {
  FakeHttpServer release([](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(404, "");
  });
  FakeHttpServer mirror([](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(503, "");
  });
  // The first source fails with 404 and the second with 503; the reason must be that of the
  // second.
  EXPECT_EQ(
      install_onnxruntime_library(options(release.url(""), mirror.url(""))).error(),
      R"({"code":"ONNXRUNTIME_DOWNLOAD_FAILED","args":{"archive":"onnxruntime-linux-x64-1.22.0.tgz","reason":"HTTP 503 Service Unavailable"}})");
  // With both addresses empty there is no HTTP status to report, hence the separate reason
  // "no_url".
  EXPECT_EQ(
      install_onnxruntime_library(options("", "")).error(),
      R"({"code":"ONNXRUNTIME_DOWNLOAD_FAILED","args":{"archive":"onnxruntime-linux-x64-1.22.0.tgz","reason":"no_url"}})");
  EXPECT_TRUE(tarsk::testing::names_in(dir()).empty());

  // A download that does not match the recorded digest is refused and removed.
  FakeHttpServer wrong([](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(200, "not the archive");
  });
  // The server answers 200, so the transfer succeeds and it is the digest check that fails. With
  // no mirror given, that is the error returned.
  const auto refused = install_onnxruntime_library(options(wrong.url(""), ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(R"({"code":"ONNXRUNTIME_ARCHIVE_HASH_MISMATCH")"))
      << refused.error();
  EXPECT_TRUE(tarsk::testing::names_in(dir()).empty());
}

TEST_F(OnnxRuntimeDownload, UsesWhatIsOnDiskFirst) {
  // Nothing listens on this port, so a fetch could only fail, and a success below must come from
  // the disk.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tarsk::testing::unused_port());
  // An explicit library path wins and nothing is fetched.
  auto with_override = options(nowhere, "");
  // The override is a tar archive and still comes back unchanged: the path has to exist, but its
  // content is not examined.
  with_override.dylib_override = (source / "rt.tgz").string();
  EXPECT_EQ(*install_onnxruntime_library(with_override), source / "rt.tgz");
  // A missing override is an error of its own and does not fall back to the folder or a download.
  with_override.dylib_override = (source / "missing.so").string();
  EXPECT_EQ(install_onnxruntime_library(with_override).error(),
            R"({"code":"ONNXRUNTIME_DYLIB_MISSING","args":{"path":")" +
                (source / "missing.so").string() + R"("}})");

  // A verified archive left in the folder is extracted without a download,
  // also over an empty library file, and then deleted.
  tarsk::testing::write_file(dir() / "onnxruntime-linux-x64-1.22.0.tgz", archive_bytes);
  // An empty file must not count as an installed library; otherwise its path would be returned and
  // the archive ignored.
  tarsk::testing::write_file(dir() / "libonnxruntime.so.1.22.0", "");
  auto path = install_onnxruntime_library(options(nowhere, ""));
  ASSERT_TRUE(path) << path.error();
  // "lib" is the content packed in SetUp, so the empty file was replaced.
  EXPECT_EQ(tarsk::testing::read_file(*path), "lib");
  EXPECT_EQ(tarsk::testing::names_in(dir()), std::vector<std::string>{"libonnxruntime.so.1.22.0"});
}

TEST_F(OnnxRuntimeDownload, TwoCallersAtOnceGiveOneDownload) {
  FakeHttpServer release([this](FakeConnection& conn) {
    while (conn.read_request()) {
      // The delay keeps the first download open long enough for the other thread to arrive while
      // it runs.
      conn.sleep(100ms);
      conn.respond(200, archive_bytes);
    }
  });
  // Each thread writes its own result, and both are read only after the joins.
  std::expected<std::filesystem::path, std::string> first, second;
  std::thread a([&] { first = install_onnxruntime_library(options(release.url(""), "")); });
  std::thread b([&] { second = install_onnxruntime_library(options(release.url(""), "")); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Two successes and one request mean the later caller found the library the earlier one
  // installed.
  EXPECT_EQ(release.requests().size(), 1u);
}

}  // namespace
}  // namespace tarsk::core
