// Stored images through the real program: uploaded with the stored-file
// commands, served back through the bridge's media route with curl, and
// every URL or stored path that leads outside the documents root's images
// folder refused (traversal targets are sent raw, as curl --path-as-is
// sends them).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The literal is exactly 8 bytes, so the explicit length takes in the whole PNG signature. With
// 2000 filler bytes the file is 2008 bytes long. Nothing after the signature is real image data,
// so the tests count on the upload being stored as given.
const std::string kMediaPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, '\x01');

// One parsed answer of curl. The status stays 0 when no status line was read, and headers keep
// their order and any duplicates.
struct CurlReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Gives the first value under a name, which must be passed in lower case because curl() lowers
  // the names it stores. An absent header is nullopt, which the checks tell apart from an empty
  // value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class MediaE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    ASSERT_NO_FATAL_FAILURE(start({{"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}));
  }
  // The folder whose images subfolder the program serves from. The symlink test writes into it
  // directly, so this path has to match the one the program derives from its HOME.
  fs::path documents() const { return home_.path() / "Documents" / "tarsk"; }

  // curl with the token (unless told otherwise), the target as written.
  CurlReply curl(const std::string& target, const std::string& extra = "", bool token = true) {
    const fs::path head = work_ / "head.txt";
    const fs::path body = work_ / "body.bin";
    // Both files are reused by every call. Removing them first keeps an answer without a body,
    // such as a 304, from being paired with the bytes of the call before.
    fs::remove(head);
    fs::remove(body);
    // `extra` goes into the shell line unquoted so that it can hold several options; callers quote
    // its parts themselves. There is no option that makes curl fail on HTTP errors, so a 401 or
    // 403 still exits with 0 and the exit code below only speaks of the transfer.
    std::string line = "curl -s --path-as-is -D " + testing::shell_quote(head.string()) + " -o " +
                       testing::shell_quote(body.string()) + " " + extra;
    if (token) line += " -H " + testing::shell_quote("Authorization: Bearer " + info_.token);
    line += " " + testing::shell_quote(info_.url + target);
    const auto done = testing::run_command(line);
    EXPECT_EQ(done.exit_code, 0) << line << "\n" << done.output;

    CurlReply reply;
    std::istringstream lines(testing::read_file(head));
    std::string text;
    // getline splits at the line feed, so the carriage return that ends each HTTP header line has
    // to be taken off by hand.
    while (std::getline(lines, text)) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.starts_with("HTTP/")) {
        // The three characters after the first space are the code: "HTTP/1.1 304 Not Modified"
        // gives 304. A further status line drops the headers gathered so far, so only the last
        // answer in the dump counts.
        reply.status = std::stoi(text.substr(text.find(' ') + 1, 3));
        reply.headers.clear();
      } else if (auto colon = text.find(':'); colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers.emplace_back(name, text.substr(text.find_first_not_of(' ', colon + 1)));
      }
    }
    reply.body = testing::read_file(body);
    return reply;
  }

  // A row written straight into the program's database.
  void insert_row(const std::string& id, const std::string& path, const std::string& hash) {
    // The values are pasted between single quotes, so none of them may contain one. Writing the
    // row here bypasses the upload command, which lets a test store a path of its own choosing.
    const std::string sql =
        "INSERT INTO stored_files (id, hash, original_name, mime_type, "
        "size_bytes, storage_path) VALUES ('" +
        id + "', '" + hash + "', 'x.png', 'image/png', 1, '" + path + "')";
    // The program has the database in use at the same time, so the command line tool waits up to
    // 5000 ms for a lock instead of failing at once.
    const auto done = testing::run_command(
        testing::shell_quote(testing::sqlite3_cli()) + " -cmd '.timeout 5000' " +
        testing::shell_quote((run_->data_dir() / "tarsk.db").string()) + " " +
        testing::shell_quote(sql));
    ASSERT_EQ(done.exit_code, 0) << done.output;
  }

  // Must stay above work_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  testing::TempDir work_dir_;
  fs::path work_ = work_dir_.path();
};

TEST_F(MediaE2eTest, AnUploadedImageComesBackByteForByteWithItsCacheHeaders) {
  const Json file = ok("upload_file", {{"data", base::base64_encode(kMediaPng)},
                                       {"fileName", "photo.png"},
                                       {"mimeType", "image/png"}});
  const std::string id = file["id"].get<std::string>();
  // The entity tag is the stored hash within double quotes, and the quotes are part of the header
  // value.
  const std::string etag = "\"" + file["hash"].get<std::string>() + "\"";

  // Four spellings reach the same image: the plain one, one with a capital and a trailing slash,
  // and two with a host name before "stored".
  for (const std::string& target : std::vector<std::string>{
           "/media/stored/" + id, "/media/Stored/" + id + "/",
           "/media/tarsk-media.localhost/stored/" + id, "/media/localhost/stored/" + id}) {
    const CurlReply got = curl(target);
    EXPECT_EQ(got.status, 200) << target;
    // Compared inside EXPECT_TRUE so that a mismatch prints the target and not two binary strings
    // of 2008 bytes.
    EXPECT_TRUE(got.body == kMediaPng) << target;
    EXPECT_EQ(got.header("content-type"), "image/png");
    EXPECT_EQ(got.header("etag"), etag);
    EXPECT_EQ(got.header("cache-control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    // The bridge lets no other origin read its answers.
    EXPECT_EQ(got.header("access-control-allow-origin"), std::nullopt);
  }

  const CurlReply head = curl("/media/stored/" + id, "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kMediaPng.size()));
  // curl -I writes the head where the body would go: no image bytes follow it.
  EXPECT_EQ(head.body.find("\x89PNG"), std::string::npos);

  // Sending back the tag from the first answer must yield 304 and no body.
  const CurlReply cached =
      curl("/media/stored/" + id, "-H " + testing::shell_quote("If-None-Match: " + etag));
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  EXPECT_EQ(curl("/media/stored/" + id, "", /*token=*/false).status, 401);
  EXPECT_EQ(curl("/media/stored/" + id, "-X POST").status, 405);
}

TEST_F(MediaE2eTest, EveryWayOutOfTheImagesFolderIsRefused) {
  // The symlink made further down needs this folder to exist; creating it again is harmless if it
  // is already there.
  fs::create_directories(documents() / "images");
  const Json file = ok("upload_file", {{"data", base::base64_encode(kMediaPng)},
                                       {"fileName", "photo.png"},
                                       {"mimeType", "image/png"}});
  const std::string hash = file["hash"].get<std::string>();

  // URLs: only the three forms with a plain id pass.
  for (const std::string& target : std::vector<std::string>{
           "/media/stored/../../bridge.json", "/media/stored/..%2f..%2fbridge.json",
           "/media/localhost/stored/../../../etc/passwd", "/media/localhost/images/x",
           "/media/stored/" + file["id"].get<std::string>() + "?v=1", "/media/stored/a/b",
           "/media/evil.example/stored/x", "/media/stored:80/x"}) {
    // The target with "?v=1" carries the id of an image that does exist, so its refusal can only
    // come from the query. The "%2f" target checks that encoded slashes fare no better than plain
    // ones.
    const CurlReply got = curl(target);
    EXPECT_EQ(got.status, 400) << target << " " << got.body;
    EXPECT_EQ(got.body, "invalid media URL") << target;
    EXPECT_EQ(got.header("cache-control"), "no-store") << target;
  }

  // Stored paths: rows that lead outside, and a link out of the folder.
  const fs::path outside = work_ / "outside.png";
  // The file behind the link has the same bytes as the upload, and its row gets the matching hash,
  // so only its location can be the reason for a refusal.
  testing::write_file(outside, kMediaPng);
  fs::create_symlink(outside, documents() / "images" / "link.png");
  // From the documents root this path climbs to the root's parent folder, where the test puts no
  // file. The expected answer is still 403 and not 404. The "files" row stays inside the root but
  // leaves the images folder.
  ASSERT_NO_FATAL_FAILURE(insert_row("up", "images/../../outside.png", hash));
  ASSERT_NO_FATAL_FAILURE(insert_row("abs", "/etc/passwd", hash));
  ASSERT_NO_FATAL_FAILURE(insert_row("files", "files/photo.png", hash));
  ASSERT_NO_FATAL_FAILURE(insert_row("link", "images/link.png", hash));
  for (const char* id : {"up", "abs", "files", "link"}) {
    const CurlReply got = curl(std::string("/media/stored/") + id);
    EXPECT_EQ(got.status, 403) << id;
    EXPECT_EQ(got.body, "media rejected") << id;
  }
  // An id without a row is told apart from a rejected path: 404 here, 403 above.
  EXPECT_EQ(curl("/media/stored/missing").status, 404);
}

}  // namespace
}  // namespace tarsk
