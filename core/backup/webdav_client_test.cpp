/*
 * Checks the WebDAV backup client from its pure helpers up to whole publish runs. The first tests
 * call the URL, file name and XML listing functions directly with tables of inputs. The later ones
 * start a scripted HTTP server inside the test, send one client call through it, and then compare
 * the result's displayed error text and the requests the server recorded. The publish test goes
 * furthest: its server keeps a small map of names and sizes as the folder, so one run can be
 * judged by its order of requests, by the upload ledger and by what is left in the folder. The
 * time limit tests run against the real clock, with servers that answer slowly or stop halfway.
 */
#include "core/backup/webdav_client.hpp"

#include "core/backup/remote_publish.hpp"
#include "core/backup/remote_stores.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http/status.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/testing/memory_upload_ledger.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bytes that differ from block to block, so a misplaced block shows.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The first term repeats after 256 bytes, so by itself it would make all 4096-byte blocks equal.
  // The second term shifts each block by its number: byte 0 is 0, while byte 4096 is 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

// The user and password are fixed, so the Authorization header that the folder probe test expects
// depends on them. A test that needs other credentials changes the returned config before it
// builds a client.
WebDavConfig config_for(std::string host, std::string path = "/tarsk/") {
  return WebDavConfig{std::move(host), "user", "secret", std::move(path), false};
}

// Slashes at the end of the host and around the path are reduced to single ones, while a doubled
// slash inside the path stays, as in "/a/b//c/". The host part is taken as already encoded
// ("J%20D" is left alone), but the path is plain text, so its "%" becomes "%25" and "%2F" becomes
// "%252F" rather than a separator.
TEST(WebDavUrls, JoinHostPathAndName) {
  static const struct {
    const char* host;
    const char* path;
    const char* folder;
  } cases[] = {
      {"https://dav.example", "/backups/", "https://dav.example/backups/"},
      {"https://dav.example///", "backups", "https://dav.example/backups/"},
      {"https://dav.example/", "/a/b//c/", "https://dav.example/a/b//c/"},
      {"https://dav.example", "", "https://dav.example/"},
      {"https://dav.example//", "////", "https://dav.example/"},
      // Each segment as the folder's name, never an escape of another.
      {"https://dav.example/", "/ünï %41/", "https://dav.example/%C3%BCn%C3%AF%20%2541/"},
      {"https://dav.example", "/100%/", "https://dav.example/100%25/"},
      {"https://dav.example", "/a%2Fb/c#d?/", "https://dav.example/a%252Fb/c%23d%3F/"},
      {"https://dav.example/remote.php/dav/files/J%20D", "x",
       "https://dav.example/remote.php/dav/files/J%20D/x/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webdav_base_url(config_for(c.host, c.path)), c.folder) << c.host << " " << c.path;
  }
  const WebDavConfig config = config_for("https://dav.example", "/tarsk/");
  // The folder's trailing slash joins the name directly. The name is encoded as one segment: "#"
  // and "?" would otherwise start a fragment or a query and cut the name short, and "é" is escaped
  // as its two UTF-8 bytes.
  EXPECT_EQ(webdav_file_url(config, "tarsk-backup-20250301_081502.pc.zip"),
            "https://dav.example/tarsk/tarsk-backup-20250301_081502.pc.zip");
  EXPECT_EQ(webdav_file_url(config, "a b#?é.zip"),
            "https://dav.example/tarsk/a%20b%23%3F%C3%A9.zip");
}

// The host is what follows the first dot after the timestamp, with any ".zip" endings removed, so
// a host may contain dots itself and "pc.zip.zip" still gives "pc". A name with no such dot or
// with another prefix gives "unknown". A dot with nothing behind it gives an empty host, which is
// a different answer from "unknown".
TEST(RemoteBackupNames, HostNameRule) {
  static const struct {
    const char* name;
    const char* host;
  } cases[] = {
      {"tarsk-backup-20250301_081502.laptop.zip", "laptop"},
      {"tarsk-backup-20250301_081502.host.example.org.zip", "host.example.org"},
      {"tarsk-backup-20250301_081502.zip", "unknown"},
      {"tarsk-backup-20250301_081502..zip", ""},
      {"tarsk-backup-20250301_081502.pc.zip.zip", "pc"},
      {"tarsk-backup-.zip", "unknown"},
      {"tarsk-backup", "unknown"},
      {"other-20250301.pc.zip", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostname_from_backup_name(c.name), c.host) << c.name;
}

// Spaces and non-ASCII letters are accepted. Refused are the empty name, the two dot names, both
// kinds of slash, and the characters ":", "%", "?" and "#". The error ends with the name exactly
// as it was given, so for the empty name the text stops after the colon and space.
TEST(RemoteBackupNames, PlainFileNamesOnly) {
  for (const char* good : {"tarsk-backup-20250301_081502.pc.zip", "a b.zip", "é"}) {
    EXPECT_TRUE(check_remote_backup_file_name(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "50%", "a?b", "a#b"}) {
    auto checked = check_remote_backup_file_name(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(),
              std::string("Validation error: Invalid backup file name: ") + bad);
  }
}

// Retention counts the bundles of one home only: those its owner markers
// name, whatever computer's name they carry; another home's and unmarked
// ones are never chosen.
// The next second's name keeps the form, the calendar carried over.
TEST(RemoteBackupNames, NextSecondOfTheSameForm) {
  // The two February rows differ only by year: 2024 is a leap year and goes on to the 29th, 2025
  // goes to March 1. The rows without a next name show that the digits must also form a real date
  // and time: February 30, month 00 and hour 24 are refused just like a missing digit or a dash in
  // place of the underscore.
  static const struct {
    const char* name;
    const char* next;  // none: not of the form
  } cases[] = {
      {"tarsk-backup-20250301_081502.pc.zip", "tarsk-backup-20250301_081503.pc.zip"},
      {"tarsk-backup-20250301_235959.a.b.zip", "tarsk-backup-20250302_000000.a.b.zip"},
      {"tarsk-backup-20241231_235959.pc.zip", "tarsk-backup-20250101_000000.pc.zip"},
      {"tarsk-backup-20240228_235959.pc.zip", "tarsk-backup-20240229_000000.pc.zip"},
      {"tarsk-backup-20250228_235959.pc.zip", "tarsk-backup-20250301_000000.pc.zip"},
      {"tarsk-backup-20250301_081502.zip", "tarsk-backup-20250301_081503.zip"},
      {"tarsk-backup-2025030_081502.pc.zip", nullptr},
      {"tarsk-backup-20250230_081502.pc.zip", nullptr},
      {"tarsk-backup-20250001_000000.pc.zip", nullptr},
      {"tarsk-backup-20250301_246000.pc.zip", nullptr},
      {"tarsk-backup-20250301-081502.pc.zip", nullptr},
      {"backup-20250301_081502.pc.zip", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto next = next_backup_file_name(c.name);
    if (c.next == nullptr) {
      EXPECT_FALSE(next);
    } else {
      // With a fallback text a missing value fails the comparison and prints "none", where
      // dereferencing it would be undefined.
      EXPECT_EQ(next.value_or("none"), c.next);
    }
  }
}

// Builds one entry of a listing. The prefix applies to the wrapping tags alone; the properties go
// in as given, so a caller that wants another prefix throughout has to write it in both places.
std::string response(std::string_view href, std::string_view props,
                     std::string_view prefix = "D:") {
  const std::string p(prefix);
  return "<" + p + "response><" + p + "href>" + std::string(href) + "</" + p + "href><" + p +
         "propstat><" + p + "prop>" + std::string(props) + "</" + p + "prop></" + p +
         "propstat></" + p + "response>";
}

// Declares the "D" prefix and no other. Entries that use "d:" or no prefix at all therefore also
// check that the parser goes by tag names and does not need a namespace declaration.
std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" +
         responses + "</D:multistatus>";
}

TEST(WebDavListing, ReadsBundlesOfAnyPrefixAndCase) {
  // Each entry tests one rule of the parser. The bundle names keep their case rule even though
  // tags do not: "Tarsk-backup-" and ".ZIP" are not bundles, while "<RESPONSE>" is still a
  // response.
  const std::string body = multistatus(
      response("/dav/tarsk/", "<D:resourcetype><D:collection/></D:resourcetype>") +
      response("/dav/tarsk/tarsk-backup-20250301_081502.pc.zip",
               "<D:getcontentlength>1234</D:getcontentlength>"
               "<D:getlastmodified> Sat, 01 Mar 2025 08:15:02 GMT </D:getlastmodified>"
               "<D:resourcetype/>") +
      // A folder named like a bundle, with another prefix and upper-case tags.
      "<LP1:RESPONSE xmlns:lp1=\"DAV:\"><LP1:HREF>/dav/tarsk/tarsk-backup-20250302_000000.pc.zip"
      "</LP1:HREF><lp1:ResourceType><LP1:Collection /></lp1:ResourceType></LP1:RESPONSE>" +
      response("/dav/tarsk/tarsk-backup-20250302_000000.x.zip/", "") +
      response("/dav/tarsk/tarsk-backup-20250303_000000.a%20b.%C3%A9.zip",
               "<d:getcontentlength>-5</d:getcontentlength>", "d:") +
      // Upper-case tags without a prefix; a size that is not a number.
      "<RESPONSE><HREF>tarsk-backup-20250304_000000.zip</HREF><GETCONTENTLENGTH>12a"
      "</GETCONTENTLENGTH></RESPONSE>" +
      response("/dav/tarsk/Tarsk-backup-20250305_000000.pc.zip", "") +
      response("/dav/tarsk/tarsk-backup-20250305_000000.pc.ZIP", "") +
      response("/dav/tarsk/notes.txt", "") + response("", "") +
      // Malformed escapes stay as they are.
      response("/dav/tarsk/tarsk-backup-20250306_000000.%zz%4.zip",
               "<D:getcontentlength></D:getcontentlength>") +
      response("/dav/tarsk/tarsk-backup-20250307_000000.big.zip",
               "<D:getcontentlength>99999999999999999999</D:getcontentlength>"));
  const auto listed = parse_webdav_listing(body);
  // The order is newest first by name. The 2nd is absent because one entry is a collection and the
  // other's href ends in a slash, and the 5th because its two names have the wrong case. A size
  // that is empty, "12a" or too large for the number becomes 0, yet the entry stays listed; "-5"
  // is a readable number and is kept. Escapes are decoded before the host is taken from the name,
  // hence "a b.é".
  EXPECT_THAT(
      listed,
      ElementsAre(RemoteBackupInfo{"tarsk-backup-20250307_000000.big.zip", 0, "", "big"},
                  RemoteBackupInfo{"tarsk-backup-20250306_000000.%zz%4.zip", 0, "", "%zz%4"},
                  RemoteBackupInfo{"tarsk-backup-20250304_000000.zip", 0, "", "unknown"},
                  RemoteBackupInfo{"tarsk-backup-20250303_000000.a b.é.zip", -5, "", "a b.é"},
                  RemoteBackupInfo{"tarsk-backup-20250301_081502.pc.zip", 1234,
                                   "Sat, 01 Mar 2025 08:15:02 GMT", "pc"}));
}

// The three hrefs lie in different folders, yet the first and third count as the same bundle
// because only the last part of the path is the name.
TEST(WebDavListing, SameSecondOrdersByHostDescendingAndTakesEachNameOnce) {
  const std::string body = multistatus(response("a/tarsk-backup-20250301_000000.alpha.zip",
                                                "<D:getcontentlength>1</D:getcontentlength>") +
                                       response("b/tarsk-backup-20250301_000000.zeta.zip", "") +
                                       response("c/tarsk-backup-20250301_000000.alpha.zip",
                                                "<D:getcontentlength>2</D:getcontentlength>"));
  // A server that repeats an entry: the first block says what it is.
  const auto listed = parse_webdav_listing(body);
  ASSERT_EQ(listed.size(), 2u);
  // With equal timestamps the host decides, in descending order, so "zeta" comes before "alpha".
  EXPECT_EQ(listed[0].hostname, "zeta");
  // The repeated "alpha" entry carries size 2; a 1 here shows that the later one did not replace
  // the first.
  EXPECT_EQ(listed[1].size, 1);
}

TEST(WebDavListing, ElementTextAndDecoding) {
  // The first element holds nothing but blanks and is passed over. The second matches in spite of
  // its upper case, other prefix and attribute, and its text comes back trimmed.
  EXPECT_EQ(xml_element_text("<a:href>  </a:href><A:HREF x=\"1\"> /x </A:HREF>", "HREF"), "/x");
  // The whole tag name has to match; "hrefx" merely begins with it.
  EXPECT_EQ(xml_element_text("<hrefx>a</hrefx>", "href"), std::nullopt);
  // Entities are returned as written, not turned into their characters.
  EXPECT_EQ(xml_element_text("<href>&amp;</href>", "href"), "&amp;");
  // Hex digits count in either case, and a "%" without two digits behind it stays a "%".
  EXPECT_EQ(percent_decode_name("a%20b%2f%2F%"), "a b//%");
  // A decoded byte that is not valid UTF-8 becomes the replacement character U+FFFD, whose three
  // bytes are expected here, so the result is still valid text.
  EXPECT_EQ(percent_decode_name("%ff"), "\xEF\xBF\xBD");
}

// A scripted WebDAV server: `answer` gives each request's status and body.
class FakeDav {
 public:
  using Answer = std::function<std::pair<int, std::string>(const RecordedRequest&)>;
  // The server calls its handler with a connection, and the loop answers request after request on
  // it until none is left to read, so a client may reuse the connection. The answer function is
  // copied into the handler, but locals it captures by reference are not: they have to be declared
  // before the FakeDav so that they outlive it.
  explicit FakeDav(Answer answer)
      : server_([answer](FakeConnection& conn) {
          while (auto request = conn.read_request()) {
            const auto [status, body] = answer(*request);
            conn.respond(status, body);
          }
        }) {}
  std::string host() const { return server_.url(""); }
  // Gives "METHOD target" for each recorded request, with the target still percent-encoded as it
  // was sent. Comparing the whole list checks the order and also that no further request was made.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests())
      out.push_back(request.method + " " + request.target);
    return out;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeHttpServer server_;
};

// Takes the address from the running server, so the FakeDav has to exist first. The two-level
// default path lets the tests see folders being made one at a time.
WebDavClient client_for(const FakeDav& dav, std::string path = "/a/b/") {
  return *build_webdav_http_client(config_for(dav.host(), std::move(path)));
}

// The probe accepts 200 and 207 alone; other success statuses such as 201 and 204 are errors, as
// they do not describe a folder. 401 and 403 share one message without the status. A 404 is
// missing from the table because it leads on to creating the folder, which the next tests cover.
TEST(WebDavEnsure, AnswersToTheFolderProbe) {
  static const struct {
    int status;
    const char* error;  // none: success
  } cases[] = {
      {200, nullptr},
      {207, nullptr},
      {401, "Gateway error: WebDAV authentication failed"},
      {403, "Gateway error: WebDAV authentication failed"},
      {201, "Gateway error: WebDAV error: HTTP 201 Created"},
      {204, "Gateway error: WebDAV error: HTTP 204 No Content"},
      {301, "Gateway error: WebDAV error: HTTP 301 Moved Permanently"},
      {599, "Gateway error: WebDAV error: HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    FakeDav dav([&](const RecordedRequest&) { return std::pair{c.status, std::string()}; });
    auto ensured = webdav_ensure_collection(client_for(dav));
    if (c.error == nullptr) {
      EXPECT_TRUE(ensured) << c.status;
    } else {
      ASSERT_FALSE(ensured) << c.status;
      EXPECT_EQ(ensured.error().display(), c.error);
    }
    // One line means that an answer other than 404 never leads to an attempt to create folders.
    EXPECT_THAT(dav.lines(), ElementsAre("PROPFIND /a/b/")) << c.status;
    const auto request = dav.requests().at(0);
    EXPECT_EQ(request.header("Depth"), "0");
    // The credentials go out with the very first request, without waiting for the server to ask
    // for them with a 401.
    EXPECT_EQ(request.header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(request.body, "");
  }
}

// After a 404 the path is split into its non-empty parts, and one MKCOL is sent for each level,
// parents first, since a server refuses to make a folder whose parent is missing. The doubled
// slash is kept in the probe's target but yields no level of its own.
TEST(WebDavEnsure, CreatesEveryLevelFromTheTop) {
  FakeDav dav([](const RecordedRequest& request) {
    if (request.method == "PROPFIND") return std::pair{404, std::string()};
    // 405 is the standard answer to MKCOL for a folder that already exists. It has to count as
    // success, or a path with an existing upper level could never be completed.
    return std::pair{request.target == "/a/" ? 405 : 201, std::string()};
  });
  ASSERT_TRUE(webdav_ensure_collection(client_for(dav, "//a//b/")));
  EXPECT_THAT(dav.lines(), ElementsAre("PROPFIND /a//b/", "MKCOL /a/", "MKCOL /a/b/"));

  // A path of slashes has no parts, so there is nothing to create: the 404 is followed by no MKCOL
  // and the call still succeeds.
  FakeDav empty([](const RecordedRequest&) { return std::pair{404, std::string()}; });
  ASSERT_TRUE(webdav_ensure_collection(client_for(empty, "///")));
  EXPECT_THAT(empty.lines(), ElementsAre("PROPFIND /"));
}

TEST(WebDavEnsure, StopsAtTheFirstRefusedLevel) {
  FakeDav dav([](const RecordedRequest& request) {
    if (request.method == "PROPFIND") return std::pair{404, std::string()};
    // 200 to a MKCOL counts as made, so the walk goes on from "/a/" to "/a/b/" and fails there.
    return std::pair{request.target == "/a/" ? 200 : 409, std::string()};
  });
  auto ensured = webdav_ensure_collection(client_for(dav, "a/b/c"));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().display(),
            "Gateway error: WebDAV mkdir failed for 'a/b': HTTP 409 Conflict");
  // "/a/b/c/" is never tried once its parent was refused. The error names the level that failed,
  // 'a/b', and not the whole path.
  EXPECT_THAT(dav.lines(), ElementsAre("PROPFIND /a/b/c/", "MKCOL /a/", "MKCOL /a/b/"));
}

TEST(WebDavEnsure, TransportFailures) {
  // Nothing listens on the port, so the failure happens before there is any HTTP status. The rest
  // of the message comes from the transport, so the check covers the fixed beginning alone.
  const WebDavClient closed = *build_webdav_http_client(
      config_for("http://127.0.0.1:" + std::to_string(tarsk::testing::unused_port())));
  auto ensured = webdav_ensure_collection(closed);
  ASSERT_FALSE(ensured);
  EXPECT_THAT(ensured.error().display(),
              ::testing::StartsWith("Gateway error: WebDAV connection failed: "));

  FakeDav dav([](const RecordedRequest& request) {
    return std::pair{request.method == "PROPFIND" ? 404 : 201, std::string()};
  });
  // A host that is not a URL fails when the request is sent.
  const WebDavClient bad = *build_webdav_http_client(config_for("not a url"));
  ensured = webdav_ensure_collection(bad);
  ASSERT_FALSE(ensured);
  EXPECT_THAT(ensured.error().display(),
              ::testing::StartsWith("Gateway error: WebDAV connection failed: "));
}

// An empty user name and password are still credentials: the header is sent rather than left out.
TEST(WebDavClient, EmptyCredentialsStillAuthenticate) {
  FakeDav dav([](const RecordedRequest&) { return std::pair{207, std::string()}; });
  WebDavConfig config = config_for(dav.host());
  config.username.clear();
  config.password.clear();
  ASSERT_TRUE(webdav_ensure_collection(*build_webdav_http_client(config)));
  EXPECT_EQ(dav.requests().at(0).header("Authorization"), "Basic Og==");
}

TEST(WebDavList, SendsTheFixedPropfindAndReadsTheAnswer) {
  const std::string answer = multistatus(response("/a/b/tarsk-backup-20250301_000000.pc.zip",
                                                  "<D:getcontentlength>7</D:getcontentlength>"));
  // Listing first makes sure of the folder with a Depth 0 probe and then asks for its content with
  // Depth 1. Giving the entry to Depth 1 alone shows that the result is read from the second
  // answer.
  FakeDav dav([&](const RecordedRequest& request) {
    return std::pair{207, request.header("Depth") == "1" ? answer : std::string()};
  });
  auto listed = webdav_list_remote_backups(client_for(dav));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_THAT(*listed,
              ElementsAre(RemoteBackupInfo{"tarsk-backup-20250301_000000.pc.zip", 7, "", "pc"}));
  const auto requests = dav.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PROPFIND");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/xml; charset=utf-8");
  // The length and the text are both compared, so a change in the request's layout, even in its
  // line breaks or indentation, fails here.
  EXPECT_EQ(requests[1].body.size(), 176u);
  EXPECT_EQ(
      requests[1].body,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propfind xmlns:D=\"DAV:\">\n  <D:prop>\n"
      "    <D:getcontentlength/>\n    <D:getlastmodified/>\n    <D:resourcetype/>\n"
      "  </D:prop>\n</D:propfind>");
}

TEST(WebDavList, RefusesOtherStatusesAndHugeAnswers) {
  FakeDav dav([](const RecordedRequest& request) {
    // The probe succeeds, so the 500 meets the listing itself and its own error text is the one
    // tested.
    return std::pair{request.header("Depth") == "1" ? 500 : 207, std::string()};
  });
  auto listed = webdav_list_remote_backups(client_for(dav));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "Gateway error: WebDAV list failed: HTTP 500 Internal Server Error");

  FakeHttpServer huge([](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      if (request->header("Depth") == "0") {
        conn.respond(207, "");
        continue;
      }
      // A chunked answer states no length in advance, so the client can find out that it is too
      // long only by counting the bytes as they arrive.
      conn.write_chunked_head(207);
      const std::string block(1 << 20, 'x');
      // 65 blocks of 1 MiB are 68157440 bytes, one block past the limit of 67108864 (64 MiB). The
      // loop also ends when a write fails, which happens once the client has given up and closed
      // the connection.
      for (int i = 0; i < 65 && conn.write_chunk(block); ++i) {
      }
      conn.end_chunks();
    }
  });
  listed = webdav_list_remote_backups(*build_webdav_http_client(config_for(huge.url(""))));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "Gateway error: Failed to read WebDAV response: response body exceeds 67108864 bytes");
}

// A 404 means the file is already absent, which is what the caller wants, so a repeated delete
// succeeds. A locked file (423) is still there and has to be reported.
TEST(WebDavDelete, GoneCountsAsDeleted) {
  static const struct {
    int status;
    const char* error;
  } cases[] = {
      {200, nullptr},
      {204, nullptr},
      {404, nullptr},
      {423, "Gateway error: WebDAV delete failed: HTTP 423 Locked"},
  };
  for (const auto& c : cases) {
    FakeDav dav([&](const RecordedRequest&) { return std::pair{c.status, std::string()}; });
    auto deleted = webdav_delete_file(client_for(dav), "tarsk-backup-x.a b.zip");
    if (c.error == nullptr) {
      EXPECT_TRUE(deleted) << c.status;
    } else {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error().display(), c.error);
    }
    EXPECT_THAT(dav.lines(), ElementsAre("DELETE /a/b/tarsk-backup-x.a%20b.zip"));
  }
}

TEST(WebDavUpload, StreamsTheFileAndAcceptsOnlyThreeStatuses) {
  tarsk::testing::TempDir dir;
  // 3 MiB, so that the body passes in many pieces and a lost or misplaced one changes the
  // comparison below.
  const std::string bytes = pattern_bytes(3 << 20);
  tarsk::testing::write_file(dir / "bundle.zip", bytes);
  // 202 tells that a request was accepted but not that it was carried out, so it cannot stand for
  // a stored bundle, although it is a success status.
  static const struct {
    int status;
    const char* error;
  } cases[] = {
      {200, nullptr},
      {201, nullptr},
      {204, nullptr},
      {202, "Gateway error: WebDAV upload failed: HTTP 202 Accepted"},
      {207, "Gateway error: WebDAV upload failed: HTTP 207 Multi-Status"},
      {507, "Gateway error: WebDAV upload failed: HTTP 507 Insufficient Storage"},
  };
  for (const auto& c : cases) {
    FakeDav dav([&](const RecordedRequest&) {
      // The answer has a body to show that its text gets into neither the success nor the error
      // message.
      return std::pair{c.status, std::string("ignored")};
    });
    auto sent = webdav_upload_file(client_for(dav), "tarsk-backup-1.pc.zip", dir / "bundle.zip");
    if (c.error == nullptr) {
      EXPECT_TRUE(sent) << c.status;
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().display(), c.error);
    }
    const auto request = dav.requests().at(0);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/a/b/tarsk-backup-1.pc.zip");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    // The size is announced in advance instead of sending the file in chunks of unknown total.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(bytes.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the status and not two texts of 3 MiB.
    EXPECT_TRUE(request.body == bytes) << c.status;
  }
  FakeDav dav([](const RecordedRequest&) { return std::pair{201, std::string()}; });
  // The file is opened before anything is sent: the failure leaves no request behind, so no empty
  // file can appear in the folder.
  auto missing = webdav_upload_file(client_for(dav), "x.zip", dir / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Gateway error: Failed to read file: No such file or directory (os error 2)");
  EXPECT_TRUE(dav.lines().empty());
}

TEST(WebDavDownload, WritesOnlyASuccessfulBody) {
  tarsk::testing::TempDir dir;
  const std::string bytes = pattern_bytes(2 << 20);
  FakeDav dav([&](const RecordedRequest& request) {
    if (request.target.ends_with("/missing.zip")) return std::pair{404, std::string("not here")};
    return std::pair{200, bytes};
  });
  const int fd = ::open((dir / "got").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(webdav_download_file(client_for(dav), "b.zip", fd));
  // Uses the same descriptor after the good download. If the body of the 404, "not here", were
  // written, the file would no longer equal the expected bytes. The descriptor stays open across
  // both calls and is closed by the test.
  auto refused = webdav_download_file(client_for(dav), "missing.zip", fd);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Gateway error: WebDAV download failed: HTTP 404 Not Found");
  EXPECT_TRUE(tarsk::testing::read_file(dir / "got") == bytes);
}

TEST(WebDavClient, AStopCancelsTheRequestUnderWay) {
  // Declared before the server, whose handler refers to it, so that it is destroyed after the
  // server.
  tarsk::testing::Signal arrived;
  FakeHttpServer stalled([&](FakeConnection& conn) {
    conn.read_request();
    arrived.notify();
    conn.wait_for_disconnect(std::chrono::seconds(30));
  });
  std::stop_source stop;
  const WebDavClient client =
      *build_webdav_http_client(config_for(stalled.url("")), stop.get_token());
  // Waits until the server has read the request, so the stop reaches a request that is under way
  // and not one still to be sent.
  std::thread stopper([&] {
    arrived.wait();
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto ensured = webdav_ensure_collection(client);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().display(),
            "Gateway error: WebDAV connection failed: request cancelled");
  // The server would hold the connection for 30 seconds. Ending before 20 shows that the stop
  // ended the request and not the server letting go.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A bundle published under the first free name: a name taken before is
// passed over, one taken at the move too (its upload's marker and record
// deleted); a failed step deletes the temporary, and the marker and record
// of an upload whose bundle cannot be there, but keeps those of one whose
// move had no answer that tells; a server that lets another file take the
// name, or another upload's marker name it as well, has the bundle sent
// again under the next name, and what is at the first name stays.
// The one publish protocol over the WebDAV folder.
Result<std::string> publish_to_dav(const WebDavClient& client, std::string_view name,
                                   const std::filesystem::path& bundle, std::string_view home,
                                   const std::filesystem::path& marker, UploadLedger& ledger) {
  // What webdav_backup_store returns is a temporary that lives to the end of this statement, so
  // the store is valid for the whole publish call.
  return publish_remote_bundle(*webdav_backup_store(client), name, bundle, home, marker, ledger);
}

// An undisturbed run probes the name, puts the owner marker, puts the bundle under a temporary
// name, then probes again and lists the folder for rival markers just before the move. After the
// move it probes and lists once more, to see whether the file at the name is its own and whether a
// rival has come. Each case disturbs one of these steps and states the requests and ledger entries
// that have to follow.
TEST(WebDavPublish, TakesAFreeNameAndLeavesNothingItCannotJudge) {
  tarsk::testing::TempDir dir;
  // These are 12 bytes, the size the markers carry and the folder model gives its files. The
  // checks for an own marker and for a replaced file rest on it.
  tarsk::testing::write_file(dir / "bundle.zip", "bundle bytes");
  tarsk::testing::write_file(dir / "marker", "home\n");
  const std::string home = "11111111-2222-4333-8444-555555555555";
  // The last second of a day, so the next free name also has to move on to the following date.
  const std::string first = "tarsk-backup-20250301_235959.pc.zip";
  const std::string second = "tarsk-backup-20250302_000000.pc.zip";
  // The two rival ids lie at the lowest and the highest end, so one sorts before and the other
  // after practically any id the upload under test draws for itself.
  const std::string rival_first = remote_upload_marker(
      first, "99999999-8888-4777-8666-555555555555", "00000000-0000-4000-8000-000000000000", 12);
  const std::string rival_after = remote_upload_marker(
      first, "99999999-8888-4777-8666-555555555555", "ffffffff-ffff-4fff-bfff-ffffffffffff", 12);
  static const struct {
    const char* label;
    std::vector<std::string> held;  // "first", "rival first", "rival after": what the folder holds
    // The status for uploads under the temporary name; markers are accepted in each case.
    int put;
    // The status for the first MOVE alone; later ones succeed, so a run that was turned away can
    // finish under the next name.
    int first_move;
    bool replaced_at_move;  // another file takes the name right after the first move
    bool rival_at_move;     // another upload's marker that goes first comes with it
    const char* error;      // none: success, under `name`
    const char* name;
    // The expected requests, with names written as "first", "second", "temp", "folder" or
    // "marker:" and the bundle's short name.
    std::vector<std::string> lines;
    // The entries left in the ledger, as the bundle's short name and state: "kept" after a
    // finished publish, "sending" where it is still open what became of the upload.
    std::vector<std::string> ledger;
  } cases[] = {
      {"free",
       {},
       201,
       201,
       false,
       false,
       nullptr,
       "first",
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "PROPFIND first", "PROPFIND folder"},
       {"first kept"}},
      {"taken before",
       {"first"},
       201,
       201,
       false,
       false,
       nullptr,
       "second",
       {"PROPFIND first", "PROPFIND second", "PUT marker:second", "PUT temp", "PROPFIND second",
        "PROPFIND folder", "MOVE temp", "PROPFIND second", "PROPFIND folder"},
       {"second kept"}},
      {"taken at the move",
       {},
       201,
       412,
       false,
       false,
       nullptr,
       "second",
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "DELETE marker:first", "PROPFIND second", "PUT marker:second",
        "PROPFIND second", "PROPFIND folder", "MOVE temp", "PROPFIND second", "PROPFIND folder"},
       {"second kept"}},
      {"refused upload",
       {},
       507,
       201,
       false,
       false,
       "Gateway error: WebDAV upload failed: HTTP 507 Insufficient Storage",
       nullptr,
       {"PROPFIND first", "PUT marker:first", "PUT temp", "DELETE temp", "DELETE marker:first"},
       {}},
      {"refused move",
       {},
       201,
       403,
       false,
       false,
       "Gateway error: WebDAV move failed: HTTP 403 Forbidden",
       nullptr,
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "DELETE temp", "DELETE marker:first"},
       {}},
      {"move without an answer that tells",
       {},
       201,
       502,
       false,
       false,
       "Gateway error: WebDAV move failed: HTTP 502 Bad Gateway",
       nullptr,
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "DELETE temp"},
       {"first sending"}},
      {"another file takes the name",
       {},
       201,
       201,
       true,
       false,
       nullptr,
       "second",
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "PROPFIND first", "DELETE marker:first", "PROPFIND temp", "PROPFIND second",
        "PUT marker:second", "PUT temp", "PROPFIND second", "PROPFIND folder", "MOVE temp",
        "PROPFIND second", "PROPFIND folder"},
       {"second kept"}},
      // Another upload that took the name at once (a server that ignores
      // "Overwrite: F"): the one whose id goes first keeps it, the other
      // gives way before its move, or after it (keeping its marker and
      // record for a later run to judge) and sends again.
      {"another upload's marker that goes first",
       {"rival first"},
       201,
       201,
       false,
       false,
       nullptr,
       "second",
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "DELETE marker:first", "PROPFIND second", "PUT marker:second", "PROPFIND second",
        "PROPFIND folder", "MOVE temp", "PROPFIND second", "PROPFIND folder"},
       {"second kept"}},
      {"another upload's marker that goes after",
       {"rival after"},
       201,
       201,
       false,
       false,
       nullptr,
       "first",
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "PROPFIND first", "PROPFIND folder"},
       {"first kept"}},
      {"another upload's marker that goes first, at the move",
       {},
       201,
       201,
       false,
       true,
       nullptr,
       "second",
       {"PROPFIND first", "PUT marker:first", "PUT temp", "PROPFIND first", "PROPFIND folder",
        "MOVE temp", "PROPFIND first", "PROPFIND folder", "PROPFIND second", "PUT marker:second",
        "PUT temp", "PROPFIND second", "PROPFIND folder", "MOVE temp", "PROPFIND second",
        "PROPFIND folder"},
       {"first sending", "second kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::size_t> files;  // name -> size
    for (const std::string& held : c.held)
      files[held == "first" ? first : held == "rival first" ? rival_first : rival_after] = 12;
    int moves = 0;
    // Guards the folder map and the move counter, since the answers run on the server's side and
    // not in the test's own flow.
    std::mutex mutex;
    FakeDav dav([&](const RecordedRequest& request) {
      const std::lock_guard lock(mutex);
      // Removes the folder part of the target. A request for the folder itself leaves an empty
      // name, which the listing branch below relies on.
      const std::string name = request.target.substr(std::string("/a/b/").size());
      if (request.method == "PUT") {
        if (name.starts_with(".tarsk-upload-") && c.put != 201)
          return std::pair{c.put, std::string()};
        files[name] = request.body.size();
        return std::pair{201, std::string()};
      }
      if (request.method == "MOVE") {
        // The counter rises even when the move is refused, so the second MOVE gets through. In the
        // 412 case the temporary is still in the folder then, which is why its expected lines
        // contain a single "PUT temp".
        if (moves++ == 0 && c.first_move != 201) return std::pair{c.first_move, std::string()};
        // The Destination header is a full URL. Cutting the host and the 5 characters of "/a/b/"
        // leaves the file name.
        const std::string to = request.header("Destination")->substr(dav.host().size() + 5);
        files[to] = files[name];
        files.erase(name);
        // The size 99 in place of 12 is how the probe after the move can tell that the name now
        // holds another file.
        if (moves == 1 && c.replaced_at_move) files[to] = 99;
        if (moves == 1 && c.rival_at_move) files[rival_first] = 12;
        return std::pair{201, std::string()};
      }
      if (request.method == "DELETE")
        return std::pair{files.erase(name) ? 204 : 404, std::string()};
      // One branch serves both uses: a named file yields its own entry and the folder yields the
      // entries of all files held.
      if (request.method == "PROPFIND") {
        std::string body;
        for (const auto& [held, size] : files) {
          if (!name.empty() && held != name) continue;
          body += "<D:response><D:href>/a/b/" + held +
                  "</D:href><D:propstat><D:prop><D:getcontentlength>" + std::to_string(size) +
                  "</D:getcontentlength></D:prop></D:propstat></D:response>";
        }
        // A missing file is a 404, which marks a name as free. An empty folder still answers 207,
        // with no entries.
        if (!name.empty() && body.empty()) return std::pair{404, std::string()};
        return std::pair{207, "<D:multistatus xmlns:D=\"DAV:\">" + body + "</D:multistatus>"};
      }
      return std::pair{204, std::string()};
    });
    testing::MemoryUploadLedger ledger;
    const auto published =
        publish_to_dav(client_for(dav), first, dir / "bundle.zip", home, dir / "marker", ledger);
    if (c.error == nullptr) {
      ASSERT_TRUE(published) << published.error().display();
      // The returned name is the one the bundle ended up under, which differs from the requested
      // one when that was taken.
      EXPECT_EQ(*published, std::string(c.name) == "first" ? first : second);
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().display(), c.error);
    }
    // What is at the first name is never deleted.
    if (c.replaced_at_move) {
      EXPECT_EQ(files[first], 99u);
    }
    // Each line with its names shown by their parts.
    const auto requests = dav.requests();
    std::string temporary;
    std::vector<std::string> lines;
    for (const auto& request : requests) {
      std::string name = request.target.substr(std::string("/a/b/").size());
      if (name.starts_with(".tarsk-upload-")) {
        EXPECT_THAT(name,
                    ::testing::MatchesRegex("\\.tarsk-upload-" + home + "\\.[-0-9a-f]{36}\\.zip"));
        if (temporary.empty()) temporary = name;
        // One run keeps the same temporary name through all its tries, even when the bundle has to
        // be sent a second time.
        EXPECT_EQ(name, temporary);
        if (request.method == "PUT") {
          EXPECT_EQ(request.body, "bundle bytes");
        }
        name = "temp";
      }
      if (name.empty()) name = "folder";
      for (const auto& [full, shown] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
        if (name == full) name = shown;
        // A marker gets its short form only if bundle, home and size all agree. One with a wrong
        // part keeps its raw name and so fails the comparison of the lines.
        const auto marker = parse_remote_backup_owner_marker(name);
        if (marker && marker->bundle == full && marker->home_id == home && marker->size == 12)
          name = std::string("marker:") + shown;
      }
      lines.push_back(request.method + " " + name);
      if (request.method == "MOVE") {
        // "F" asks the server to answer 412 instead of replacing a file at the destination.
        EXPECT_EQ(request.header("Overwrite"), "F");
      }
    }
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> states;
    for (std::string state : ledger.states()) {
      for (const auto& [full, shown] : {std::pair{first, "first"}, std::pair{second, "second"}})
        if (state.starts_with(full + " ")) state = shown + state.substr(full.size());
      states.push_back(state);
    }
    // Sorted so that the comparison does not depend on the order in which the ledger gives its
    // entries.
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, c.ledger);
    // A marker and a temporary left on the server are the record's.
    for (const auto& [held, size] : files) {
      // Whatever this home leaves in the folder has to be named by a ledger entry, or nothing
      // could find it later. Rival markers belong to another home and are passed over.
      if (const auto marker = parse_remote_backup_owner_marker(held);
          marker && marker->home_id == home) {
        EXPECT_TRUE(ledger.entries().contains(*marker->upload_id)) << held;
      }
      if (const auto id = remote_upload_temporary_id(held, home)) {
        EXPECT_TRUE(ledger.entries().contains(*id)) << held;
      }
    }
  }
  // Every name of the minute after it taken as well: refused, nothing put.
  FakeDav full([&](const RecordedRequest& request) {
    return std::pair{request.method == "PROPFIND" ? 207 : 201, std::string()};
  });
  testing::MemoryUploadLedger ledger;
  const auto refused =
      publish_to_dav(client_for(full), first, dir / "bundle.zip", home, dir / "marker", ledger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Gateway error: A backup named " + first + " is already in the WebDAV folder");
  // One probe for each name tried and no PUT: the run gives up after the fixed number of names,
  // and its error speaks of the name first asked for.
  EXPECT_EQ(full.requests().size(), static_cast<std::size_t>(kBackupNameAttempts));
  EXPECT_TRUE(ledger.entries().empty());

  // The record cannot be written: nothing goes up, since nothing of an
  // upload may reach the folder before the home's record names it.
  FakeDav free_name([&](const RecordedRequest& request) {
    return std::pair{request.method == "PROPFIND" ? 404 : 201, std::string()};
  });
  testing::MemoryUploadLedger unwritable;
  unwritable.refuse_sending = CoreError::database("database is locked");
  const auto unrecorded = publish_to_dav(client_for(free_name), first, dir / "bundle.zip", home,
                                         dir / "marker", unwritable);
  ASSERT_FALSE(unrecorded);
  // The ledger's own error comes back unchanged, without a "Gateway error" put before it, since
  // the server was not at fault.
  EXPECT_EQ(unrecorded.error(), *unwritable.refuse_sending);
  ASSERT_EQ(free_name.requests().size(), 1u);
  EXPECT_EQ(free_name.requests()[0].method, "PROPFIND");
}

// A PUT answered with success whose answer's body then stalls has not
// told whether the file is whole: the stall is the upload's failure.
TEST(WebDavUpload, AnAnswerThatStallsAfterItsStatusFailsTheUpload) {
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir / "bundle.zip", "bundle bytes");
  FakeHttpServer server([&](FakeConnection& conn) {
    if (!conn.read_request()) return;
    // Promises 10 bytes but sends 2, so the answer stays incomplete although its status says
    // success.
    conn.write_head(200, {{"Content-Length", "10"}});
    conn.write("ok");
    conn.wait_for_disconnect(std::chrono::seconds(20));
  });
  WebDavTimeLimits limits;
  // Much shorter than the 20 seconds the server holds on, so it is the stall window that ends the
  // request.
  limits.stall_window = std::chrono::milliseconds(300);
  const WebDavClient client(config_for(server.url("")), {}, limits);
  const auto sent = webdav_upload_file(client, "x.zip", dir / "bundle.zip");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "Gateway error: WebDAV upload failed: Operation too slow. Less than 1 bytes/sec "
            "transferred the last 0.3 seconds");
}

// A bundle's PUT or GET runs past the request limit while its bytes keep
// moving, and fails once they stop for the stall window; a listing keeps
// its bound however its bytes move.
TEST(WebDavClient, TransfersHaveAStallWindowAndAnswersABound) {
  constexpr auto kPiece = std::chrono::milliseconds(100);
  constexpr int kPieces = 20;  // 2 s, past the request limit below
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // The folder probe is answered at once. The listing that follows it is slow, so the time
      // limit is used up there and not in the probe.
      if (request->method == "PROPFIND" && request->header("Depth") == "0") {
        conn.respond(207, "");
        continue;
      }
      const bool stalls = request->target.ends_with("/stalls.zip");
      conn.write_head(request->method == "PROPFIND" ? 207 : 200,
                      {{"Content-Length", std::to_string(kPieces)}});
      for (int i = 0; i < kPieces; ++i) {
        // A failed write means the client has gone, as after a stall or a passed limit, and ends
        // the handler early.
        if (!conn.write("x")) return;
        // The stalling file pauses after its second byte for 6 seconds, twice the stall window.
        // Otherwise the gaps are 100 ms, far inside it.
        conn.sleep(stalls && i == 1 ? std::chrono::milliseconds(6000) : kPiece);
      }
    }
  });
  WebDavTimeLimits limits;
  // The three values fit together: a moving transfer takes 20 times 100 ms, about 2 seconds, which
  // is past the request limit of 1 second, yet no gap in it comes near the window of 3 seconds.
  limits.request_limit = std::chrono::milliseconds(1000);
  limits.stall_window = std::chrono::milliseconds(3000);
  const WebDavClient client(config_for(server.url("")), {}, limits);
  tarsk::testing::TempDir dir;
  const int fd = ::open((dir / "got").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto got = webdav_download_file(client, "moving.zip", fd);
  EXPECT_TRUE(got) << got.error().display();
  const auto stalled = webdav_download_file(client, "stalls.zip", fd);
  ::close(fd);
  // Compares the first 20 bytes alone, because the stalled download shares the descriptor and may
  // have added its own bytes behind them.
  EXPECT_EQ(tarsk::testing::read_file(dir / "got").substr(0, kPieces), std::string(kPieces, 'x'));
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().display(),
              ::testing::StartsWith("Gateway error: Failed to read WebDAV download: "));
  // The listing's bytes arrive at the same pace as those of the download that succeeded, but here
  // the 1 second limit applies to the whole answer. The error is one of reading, as the status had
  // already arrived.
  const auto listed = webdav_list_remote_backups(client);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().display(),
              ::testing::StartsWith("Gateway error: Failed to read WebDAV response: "));
}

}  // namespace
}  // namespace tarsk::core
