/*
 * Checks the S3 client from two sides: pure helpers (key building, listing parsing, time
 * formatting, error wording) against tables, and the client's requests against a server on the
 * loopback address. A wire test gives the server a handler that plays the service, builds a client
 * on its URL, calls one operation, then reads back the recorded requests, the error text and the
 * back-off waits. Handlers run beside the test's thread, so the counters and flags they share with
 * it are atomic. The back-off hook records a wait instead of sleeping, which lets retry tests pin
 * exact delays without spending them.
 */
#include "core/backup/s3_client.hpp"

#include "core/backup/remote_publish.hpp"
#include "core/backup/remote_stores.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/aws/retry.hpp"
#include "base/aws/sigv4.hpp"
#include "core/backup/s3_xml.hpp"
#include "core/testing/memory_upload_ledger.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throttled_relay.hpp"

namespace tarsk::core {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The padded bucket, region and keys make each wire test a check of trimming too: a value left
// untrimmed would show up in the expected targets or in the Credential text. Path style keeps the
// endpoint's host as it is, so the requests reach the loopback server whatever the bucket is
// called.
S3Config s3_config_for(std::string endpoint, std::string prefix = "tarsk/") {
  S3Config config;
  config.bucket = " backups ";
  config.region = " us-east-1 ";
  config.prefix = std::move(prefix);
  config.endpoint_url = std::move(endpoint);
  config.force_path_style = true;
  config.access_key_id = " AKID ";
  config.secret_access_key = " secret ";
  return config;
}

// A tuning whose back-off takes no time and is recorded.
struct RecordedBackoff {
  // Taken by the recording hook alone. The tests read and clear `waits` without it, so they may do
  // so only after the client's call has returned.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
};

// The hook holds its own reference to `backoff`, so the record lives as long as the client that
// carries the tuning, while the test keeps the other reference to read it.
S3ClientTuning quick_tuning(const std::shared_ptr<RecordedBackoff>& backoff) {
  S3ClientTuning tuning;
  // Also the stall window. The number appears in expected messages ("no answer within 300 ms",
  // "the last 0.3 seconds"), so a change here has to be carried over to those texts.
  tuning.first_byte_timeout = std::chrono::milliseconds(300);
  // A fixed draw near the top of [0, 1) makes the waits exact: 0.999 of 1 s is 999 ms, 0.999 of 2
  // s is 1998 ms.
  tuning.random = [] { return 0.999; };
  tuning.sleep = [backoff](std::chrono::milliseconds wait, const std::stop_token&) {
    std::lock_guard lock(backoff->mutex);
    backoff->waits.push_back(wait);
    // True means the wait ran to its end, so the client goes on to its next attempt; false would
    // tell it that a stop came first.
    return true;
  };
  return tuning;
}

// The `{}` is a default stop token, which can never be stopped, so a client from here ends a call
// only by an answer, a failure or its time limits.
S3BackupClient s3_client_for(const FakeHttpServer& server,
                             const std::shared_ptr<RecordedBackoff>& backoff,
                             std::string prefix = "tarsk/") {
  auto client =
      build_s3_client(s3_config_for(server.url(""), std::move(prefix)), {}, quick_tuning(backoff));
  EXPECT_TRUE(client) << client.error().display();
  return std::move(*client);
}

// Both arguments go into the XML unescaped, so a key with `&` or `<` would have to come already
// escaped. `contents` and `tail` are simply put one after the other; a caller may pass the whole
// page in the first and leave the second empty.
std::string s3_listing(std::string_view contents, std::string_view tail) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
         "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>backups</Name>" +
         std::string(contents) + std::string(tail) + "</ListBucketResult>";
}

// With the defaults, every object has the same size and time, so a test that lists several of them
// tells them apart by key alone.
std::string s3_object(std::string_view key, std::string_view size = "10",
                      std::string_view modified = "2025-01-02T08:00:00.000Z") {
  return "<Contents><Key>" + std::string(key) + "</Key><LastModified>" + std::string(modified) +
         "</LastModified><Size>" + std::string(size) + "</Size></Contents>";
}

// The first two rows leave later fields blank as well, so they pin which check speaks first: with
// bucket, region and keys all blank, the bucket is the one reported. The fifth row has blank keys
// and still builds, because the default chain switches both key checks off.
TEST(S3ClientBuild, ChecksInOrder) {
  static const struct {
    const char* bucket;
    const char* region;
    bool default_chain;
    const char* key;
    const char* secret;
    const char* error;  // nullptr: builds
  } cases[] = {
      {" ", "  ", false, "", "", "S3 bucket is required"},
      {"b", " \t", false, "", "", "S3 region is required"},
      {"b", "r", false, "  ", "s", "S3 access key ID is required"},
      {"b", "r", false, "k", " ", "S3 secret access key is required"},
      {"b", "r", true, "", "", nullptr},
      {"b", "r", false, "k", "s", nullptr},
  };
  for (const auto& c : cases) {
    S3Config config;
    config.bucket = c.bucket;
    config.region = c.region;
    config.use_default_credentials = c.default_chain;
    config.access_key_id = c.key;
    config.secret_access_key = c.secret;
    // Passes a copy, so `config` is still whole for the comparison below.
    auto built = build_s3_client(config);
    if (c.error == nullptr) {
      ASSERT_TRUE(built) << built.error().display();
      EXPECT_EQ(built->config(), config);  // kept as given
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().display(), std::string("Gateway error: ") + c.error);
    }
  }
}

// Blanks and slashes at both ends of the prefix go, as do the slashes that lead the name, and one
// slash joins the two: "/backups/" with "//tarsk-backup-1.zip" gives "backups/tarsk-backup-1.zip".
// A prefix with nothing left adds no slash, since a key beginning with one would be a different
// key. The space in "a b" stays, as a key is percent-encoded only when it goes into a request
// target.
TEST(S3Keys, PrefixAndKeyRules) {
  static const struct {
    const char* prefix;
    const char* name;
    const char* key;
  } cases[] = {
      {"", "tarsk-backup-1.zip", "tarsk-backup-1.zip"},
      {"/", "tarsk-backup-1.zip", "tarsk-backup-1.zip"},
      {"   ", "tarsk-backup-1.zip", "tarsk-backup-1.zip"},
      {"///", "tarsk-backup-1.zip", "tarsk-backup-1.zip"},
      {"backups", "tarsk-backup-1.zip", "backups/tarsk-backup-1.zip"},
      {"/backups/", "//tarsk-backup-1.zip", "backups/tarsk-backup-1.zip"},
      {"  /backups/daily/ ", "a b", "backups/daily/a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3_object_key(c.prefix, c.name), c.key) << c.prefix;
}

TEST(S3Listing, PageRulesAndTimes) {
  // Of the seven entries two are backups. The others drop out because the key lies one level
  // deeper, ends in ".ZIP" (the suffix is case-sensitive), is no bundle, is the prefix itself, or
  // is absent. A bundle without Size or LastModified is still listed, with size 0 and an empty
  // time.
  const auto page = parse_list_objects_v2(s3_listing(
      s3_object("backups/tarsk-backup-1.zip", "7", "2025-01-02T08:00:00.120Z") +
          s3_object("backups/old/tarsk-backup-1.zip") + s3_object("backups/tarsk-backup-1.ZIP") +
          s3_object("backups/notes.txt") + s3_object("backups/") +
          "<Contents><Key>backups/tarsk-backup-20250101_230000.zip</Key></Contents>" +
          "<Contents><Size>3</Size></Contents>",
      "<IsTruncated>false</IsTruncated>"));
  ASSERT_TRUE(page) << page.error().display();
  const auto backups = s3_page_backups(*page, "backups/");
  ASSERT_EQ(backups.size(), 2u);
  // The fraction ".120" loses its trailing zero and is shown as ".12".
  EXPECT_EQ(backups[0],
            (RemoteBackupInfo{"tarsk-backup-1.zip", 7, "2025-01-02T08:00:00.12Z", "unknown"}));
  EXPECT_EQ(backups[1], (RemoteBackupInfo{"tarsk-backup-20250101_230000.zip", 0, "", "unknown"}));

  // Times come out in UTC with at most six fraction digits, the rest cut off rather than rounded,
  // and no fraction at all when it is zero. 10:00 at +02:00 becomes 08:00Z. The year 0 is shown as
  // seconds from 1970 instead: 719,376 days before it, times 86,400, gives -62154086400. Text that
  // is no time gives an empty string rather than an error.
  static const struct {
    const char* sent;
    const char* shown;
  } times[] = {
      {"2025-01-02T08:00:00.000Z", "2025-01-02T08:00:00Z"},
      {"2025-01-02T08:00:00.5Z", "2025-01-02T08:00:00.5Z"},
      {"2025-01-02T08:00:00.123456789Z", "2025-01-02T08:00:00.123456Z"},
      {"2025-01-02T10:00:00+02:00", "2025-01-02T08:00:00Z"},
      {"0000-06-01T00:00:00Z", "-62154086400"},
      {"not a time", ""},
  };
  for (const auto& t : times) EXPECT_EQ(format_s3_last_modified(t.sent), t.shown) << t.sent;

  // Text that is not well-formed XML fails, and so does well-formed XML with another root. An
  // error document therefore cannot pass for an empty listing.
  EXPECT_FALSE(parse_list_objects_v2("<html>"));
  EXPECT_FALSE(parse_list_objects_v2("<Error/>"));
}

TEST(S3Errors, DescribedInTheirFourForms) {
  S3Failure service;
  service.kind = S3Failure::Kind::Service;
  service.own_text = "HTTP 404 Not Found";
  service.chain = {"HTTP 404 Not Found"};
  // Each call starts from a fresh copy of `service`, so a code or message set for one expectation
  // does not leak into the next.
  const auto with = [&](std::optional<std::string> code, std::optional<std::string> message) {
    S3Failure failure = service;
    failure.code = std::move(code);
    failure.message = std::move(message);
    return describe_s3_error("download", failure);
  };
  EXPECT_EQ(with("NoSuchKey", "The key is gone"), "S3 download failed: NoSuchKey: The key is gone");
  // A message of blanks counts as none, so no dangling ": " follows the code.
  EXPECT_EQ(with("NoSuchKey", "  "), "S3 download failed: NoSuchKey");
  EXPECT_EQ(with(std::nullopt, "Gone"), "S3 download failed: Gone");
  // With neither code nor message the failure's own text is used, which is the case of a HEAD
  // answer, where no body can carry them.
  EXPECT_EQ(with(std::nullopt, std::nullopt), "S3 download failed: HTTP 404 Not Found");

  S3Failure network;
  network.kind = S3Failure::Kind::Network;
  network.network_kind = "I/O";
  network.chain = {"outer", "inner"};
  // The chain is joined outermost first, "outer: inner", and the kind in brackets is the
  // `network_kind` as the caller set it.
  EXPECT_EQ(describe_s3_error("list backups", network),
            "S3 list backups failed: network request failed (I/O). Check S3 endpoint, proxy, "
            "DNS, and network connectivity. Details: outer: inner");
  S3Failure timed_out;
  timed_out.kind = S3Failure::Kind::TimedOut;
  timed_out.chain = {"took too long"};
  EXPECT_EQ(describe_s3_error("upload", timed_out),
            "S3 upload failed: request timed out. Details: took too long");
  // This kind has no wording of its own: the chain follows the operation directly.
  EXPECT_EQ(describe_s3_error("delete", S3Failure{.kind = S3Failure::Kind::Other,
                                                  .network_kind = "",
                                                  .chain = {"bad"},
                                                  .code = {},
                                                  .message = {},
                                                  .own_text = ""}),
            "S3 delete failed: bad");

  using Kind = base::http::HttpError::Kind;
  // One kind for each of the four words. A refused connection counts as "I/O" together with one
  // that broke midway, and a kind with no word of its own, such as Shutdown, falls to "transport".
  EXPECT_EQ(s3_network_kind(Kind::Timeout), "timeout");
  EXPECT_EQ(s3_network_kind(Kind::Connect), "I/O");
  EXPECT_EQ(s3_network_kind(Kind::InvalidRequest), "request");
  EXPECT_EQ(s3_network_kind(Kind::Shutdown), "transport");
}

TEST(S3ClientWire, ListingFollowsPagesAndGoesOnAfterAPageWithoutAToken) {
  auto backoff = std::make_shared<RecordedBackoff>();
  // Counted across connections, not within one, so the pages still go out in turn if the client
  // reconnects between them.
  std::atomic<int> pages{0};
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      const int page = pages++;
      if (page == 0) {
        connection.respond(200,
                           s3_listing(s3_object("tarsk/tarsk-backup-20250101_230000.a.zip") +
                                          s3_object("tarsk/tarsk-backup-20250102_080000.a.zip"),
                                      "<IsTruncated>true</IsTruncated><NextContinuationToken>"
                                      "tok/1=</NextContinuationToken>"));
      } else if (page == 1) {
        // Truncated, but no token: the listing goes on after its last key.
        connection.respond(200, s3_listing(s3_object("tarsk/tarsk-backup-20250103_080000.b.zip"),
                                           "<IsTruncated>true</IsTruncated>"));
      } else {
        connection.respond(200, s3_listing(s3_object("tarsk/tarsk-backup-20250104_080000.b.zip"),
                                           "<IsTruncated>false</IsTruncated>"));
      }
    }
  });
  const S3BackupClient client = s3_client_for(server, backoff);
  auto listed = s3_list_backup_objects(client);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& b : *listed) names.push_back(b.file_name);
  // The four objects share one LastModified, so that field cannot produce this order. It is the
  // reverse of the order in which the service sent the keys, across the page borders.
  EXPECT_THAT(
      names,
      ElementsAre("tarsk-backup-20250104_080000.b.zip", "tarsk-backup-20250103_080000.b.zip",
                  "tarsk-backup-20250102_080000.a.zip", "tarsk-backup-20250101_230000.a.zip"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The parameters stand in sorted order here and in the two targets below, the order in which
  // Signature Version 4 signs them. "/" in a value is sent as %2F.
  EXPECT_EQ(requests[0].target, "/backups?list-type=2&prefix=tarsk%2F");
  // The token is opaque and goes back encoded: "tok/1=" becomes "tok%2F1%3D". Sent raw, its "="
  // and "/" would not match the encoded form that the signature covers.
  EXPECT_EQ(requests[1].target,
            "/backups?continuation-token=tok%2F1%3D&list-type=2&prefix=tarsk%2F");
  // Without a token the greatest key of the page before takes its place as `start-after`; the old
  // token is not sent again, as it would fetch page two once more.
  EXPECT_EQ(requests[2].target,
            "/backups?list-type=2&prefix=tarsk%2F&start-after=tarsk%2Ftarsk-backup-20250103_080000"
            ".b.zip");
  // The port belongs in the Host header. `host` is a signed header, so the value signed and the
  // value sent must be the same text.
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The configured key is " AKID ", so this also shows that it was trimmed before signing.
  EXPECT_THAT(*requests[0].header("Authorization"),
              StartsWith("AWS4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_THAT(*requests[0].header("Authorization"),
              HasSubstr("/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                        "x-amz-date, Signature="));
  // A GET has no body, so the header carries the SHA-256 of zero bytes, the same for every
  // listing.
  EXPECT_EQ(requests[0].header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // No session token is configured, so the header is absent, in line with the SignedHeaders list
  // above, which does not name it.
  EXPECT_FALSE(requests[0].header("x-amz-security-token"));
}

// A service that misbehaves, one quirk at a time: keys repeated within and
// across pages are listed once; a continuation token sent again, or a
// truncated page that adds nothing, ends the listing with a clear error
// within a few pages, never after 100,000.
TEST(S3ClientWire, ListingsAServiceCannotMakeLie) {
  const std::string a = s3_object("tarsk/tarsk-backup-20250101_230000.a.zip");
  const std::string b = s3_object("tarsk/tarsk-backup-20250102_230000.a.zip");
  const std::string more = "<IsTruncated>true</IsTruncated>";
  // The second case sends t1 twice while its second page does add a key, so only the token check
  // can end it. The third sends a fresh token t2 with keys already listed, so only the check for
  // new keys can. The fourth has no token at all: the client asks again with `start-after`, gets
  // an empty page that still says it is truncated, and stops there.
  static const struct {
    const char* label;
    std::vector<std::string> pages;  // the answers in turn, the last one again after them
    std::size_t listed;              // bundles listed; 0: the listing fails
    const char* error;
  } cases[] = {
      {"keys repeated",
       {a + a + b + more + "<NextContinuationToken>t1</NextContinuationToken>",
        b + a + "<IsTruncated>false</IsTruncated>"},
       2,
       nullptr},
      {"a token repeated",
       {a + more + "<NextContinuationToken>t1</NextContinuationToken>",
        b + more + "<NextContinuationToken>t1</NextContinuationToken>"},
       0,
       "Gateway error: S3 list backups failed: the listing sent a continuation token it had sent "
       "before"},
      {"a page that adds nothing",
       {a + b + more + "<NextContinuationToken>t1</NextContinuationToken>",
        b + a + more + "<NextContinuationToken>t2</NextContinuationToken>"},
       0,
       "Gateway error: S3 list backups failed: page 2 of the listing says more follows but adds "
       "no key it had not listed"},
      {"truncated without a token, and nothing after",
       {a + more, more},
       0,
       "Gateway error: S3 list backups failed: page 2 of the listing says more follows but adds "
       "no key it had not listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto backoff = std::make_shared<RecordedBackoff>();
    std::atomic<std::size_t> answered{0};
    FakeHttpServer server([&](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        // Clamped to the last page, so a client that never stopped asking would go on getting that
        // answer rather than run past the end: with two pages, requests 0, 1, 2, 3 get pages 0, 1,
        // 1, 1.
        const std::size_t page = std::min(answered++, c.pages.size() - 1);
        // The tail is empty because each page above already brings its own IsTruncated and token.
        connection.respond(200, s3_listing(c.pages[page], ""));
      }
    });
    const auto listed = s3_list_backup_objects(s3_client_for(server, backoff));
    if (c.error != nullptr) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().display(), c.error);
    } else {
      ASSERT_TRUE(listed) << listed.error().display();
      EXPECT_EQ(listed->size(), c.listed);
    }
    // The bound is what shows that a listing ended by itself instead of after a long run of
    // repeated pages.
    EXPECT_LE(answered.load(), 3u);
  }
}

TEST(S3ClientWire, RetriesServerErrorsWithTheStandardBackoff) {
  auto backoff = std::make_shared<RecordedBackoff>();
  std::atomic<int> seen{0};
  std::atomic<int> failures_left{2};
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      ++seen;
      // Compares before it decrements: with 2 left, the first two requests fail and the third
      // succeeds. Later requests take the count below zero and succeed as well.
      if (failures_left-- > 0) {
        connection.respond(
            503, "<Error><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>");
      } else {
        connection.respond(204, "");
      }
    }
  });
  const S3BackupClient client = s3_client_for(server, backoff);
  EXPECT_TRUE(s3_delete_backup_object(client, "tarsk-backup-1.zip"));
  EXPECT_EQ(seen.load(), 3);
  // Two failures, two waits: 0.999 of 1 s, then of 2 s. No wait follows the attempt that succeeds.
  EXPECT_THAT(backoff->waits,
              ElementsAre(std::chrono::milliseconds(999), std::chrono::milliseconds(1998)));

  // Five failures: five attempts, the last failure reported, back-offs
  // doubling and capped at 20 s.
  seen = 0;
  // More than the client will ever use up, so each of its attempts fails.
  failures_left = 100;
  backoff->waits.clear();
  // The same client again: its waits start over at 999 ms, so no back-off carries over from one
  // call to the next.
  auto deleted = s3_delete_backup_object(client, "tarsk-backup-1.zip");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(),
            "Gateway error: S3 delete failed: SlowDown: Reduce your rate");
  EXPECT_EQ(seen.load(), 5);
  // Four waits lie between five attempts; after the fifth failure the call returns at once.
  EXPECT_THAT(backoff->waits,
              ElementsAre(std::chrono::milliseconds(999), std::chrono::milliseconds(1998),
                          std::chrono::milliseconds(3996), std::chrono::milliseconds(7992)));
  // Five attempts never reach the cap, so the delay function is asked directly. The result is
  // 20000 ms and not 19980, which shows that the cap is applied after the jitter.
  EXPECT_EQ(base::aws::standard_retry_delay(6, 0.999), std::chrono::milliseconds(20000));
}

TEST(S3ClientWire, ClientErrorsAreNotRetriedAndHeadAnswersHaveNoBody) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->method == "HEAD") {
        // An answer to HEAD has no body, so there is no error document to read a code from and the
        // message falls back to the status line, "HTTP 403 Forbidden".
        connection.write_head(403, {{"Content-Length", "0"}});
      } else {
        connection.respond(404,
                           "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code>"
                           "<Message>The specified key does not exist.</Message></Error>");
      }
    }
  });
  const S3BackupClient client = s3_client_for(server, backoff);
  auto head = s3_check_bucket(client);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().display(), "Gateway error: S3 connection failed: HTTP 403 Forbidden");
  EXPECT_EQ(s3_check_bucket(client, "HeadBucket").error().display(),
            "Gateway error: S3 HeadBucket failed: HTTP 403 Forbidden");
  tarsk::testing::TempDir dir;
  // The test opens and closes the descriptor itself; the client is only given it to write to.
  const int fd = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  auto got = s3_download_backup_object(client, "gone.zip", fd);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "Gateway error: S3 download failed: NoSuchKey: The specified key does not exist.");
  EXPECT_EQ(tarsk::testing::read_file(dir.path() / "out"), "");  // an error's body never lands
  // Two HEADs and one GET, each sent once: neither 403 nor 404 is retried.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(backoff->waits.empty());
}

TEST(S3ClientWire, AStallPastTheFirstByteLimitIsANetworkTimeout) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) {
      // Takes the request and says nothing until the client gives up. The return then ends this
      // connection, so the next attempt arrives on a new one.
      connection.wait_for_disconnect(std::chrono::seconds(10));
      return;
    }
  });
  const S3BackupClient client = s3_client_for(server, backoff);
  const auto started = std::chrono::steady_clock::now();
  auto head = s3_check_bucket(client);
  ASSERT_FALSE(head);
  // Our first-byte deadline and the engine's stall window have the same
  // length; on a loaded machine either may see the silence first.
  const std::string network =
      "Gateway error: S3 connection failed: network request failed (timeout). "
      "Check S3 endpoint, proxy, DNS, and network connectivity. Details: ";
  EXPECT_THAT(head.error().display(),
              ::testing::AnyOf(StartsWith(network + "no answer within 300 ms"),
                               StartsWith(network + "the request stalled: Operation too slow")));
  // Silence is retried like any other transport failure, so all five attempts are used.
  EXPECT_EQ(server.requests().size(), 5u);
  // Five windows of 300 ms make about 1.5 s. The bound stays below the 10 s for which the server
  // would hold a connection, so it is the client's own limit that ends the attempts.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(S3ClientWire, AClosedPortIsANetworkFailure) {
  auto backoff = std::make_shared<RecordedBackoff>();
  const std::uint16_t port = tarsk::testing::unused_port();
  auto client = build_s3_client(s3_config_for("http://127.0.0.1:" + std::to_string(port)), {},
                                quick_tuning(backoff));
  ASSERT_TRUE(client);
  auto listed = s3_list_backup_objects(*client);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().display(),
              StartsWith("Gateway error: S3 list backups failed: network request failed (I/O). "
                         "Check S3 endpoint, proxy, DNS, and network connectivity. Details: "));
  // No server is there to count requests, so the waits stand in for them: four waits mean five
  // attempts.
  EXPECT_EQ(backoff->waits.size(), 4u);
}

TEST(S3ClientWire, UploadStreamsTheFileWithItsHashAndDownloadWritesTheBody) {
  auto backoff = std::make_shared<RecordedBackoff>();
  std::string bytes(3 << 20, '\0');
  // 131 is odd, so each run of 256 bytes goes through every byte value, zero included. The second
  // term raises the pattern by one per 4 KiB block (byte 0 is 0, byte 4096 is 1), so a block lost,
  // repeated or swapped with its neighbour changes the content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
  std::atomic<int> puts{0};
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->method == "PUT") {
        // The first attempt fails: the body is sent again from the file.
        connection.respond(puts++ == 0 ? 500 : 200, "");
      } else {
        connection.respond(200, bytes);
      }
    }
  });
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir.path() / "bundle.zip", bytes);
  // The prefix has slashes at both ends and the name below begins with one, yet the expected
  // target has single slashes throughout.
  S3Config config = s3_config_for(server.url(""), "/team/");
  config.session_token = "  token ";
  // The first-byte wait is also every request's stall window: a machine slow
  // enough to leave a 3 MiB body unmoved for the quick tuning's 300 ms would
  // send it a third time. Only the server's 500 is to be retried here.
  S3ClientTuning tuning = quick_tuning(backoff);
  tuning.first_byte_timeout = std::chrono::seconds(30);
  auto client = build_s3_client(config, {}, std::move(tuning));
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      s3_upload_backup_object(*client, dir.path() / "bundle.zip", "/tarsk-backup-1.a b.zip"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both attempts are held to the same standard. The second having the full body shows that the
  // file was read again from its start, not from where the failed attempt left off.
  for (const RecordedRequest& put : requests) {
    EXPECT_EQ(put.target, "/backups/team/tarsk-backup-1.a%20b.zip");
    EXPECT_EQ(put.body, bytes);
    EXPECT_EQ(put.header("Content-Length"), std::to_string(bytes.size()));
    // The hash of the whole file stands in a header, so it had to be known before the first body
    // byte went out.
    EXPECT_EQ(put.header("x-amz-content-sha256"), base::aws::sha256_hex(bytes));
    EXPECT_EQ(put.header("x-amz-security-token"), "token");
    EXPECT_FALSE(put.header("Content-Type"));
  }

  const int fd = ::open((dir.path() / "down.zip").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(s3_download_backup_object(*client, "tarsk-backup-1.a b.zip", fd));
  ::close(fd);
  EXPECT_EQ(tarsk::testing::read_file(dir.path() / "down.zip"), bytes);

  // A file that cannot be opened is a local failure: it is reported without the "S3 upload failed"
  // wording, and no request is made.
  auto missing = s3_upload_backup_object(*client, dir.path() / "none.zip", "x.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().display(),
      "Gateway error: Failed to read file for S3 upload: No such file or directory (os error 2)");
  // Still the two PUTs and the one GET from before.
  EXPECT_EQ(server.requests().size(), 3u);
}

// An upload (taken at 256 KiB/s, through buffers as the system sets them,
// which hold the whole body long before the server has it) and a download
// (a byte every 100 ms) run past the attempt's and the call's limits and
// many stall windows while their bytes move, each sent once; a listing that
// dribbles as slowly keeps the attempt's bound.
TEST(S3ClientWire, TransfersRunPastTheAttemptAndCallLimitsWhileTheyMove) {
  auto backoff = std::make_shared<RecordedBackoff>();
  // At 100 ms apiece the body takes 2.5 s, well past the attempt limit of 600 ms and the call
  // limit of 1200 ms set below.
  constexpr int kPieces = 25;
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->method == "PUT") {
        connection.respond(200, "");
        continue;
      }
      connection.write_head(200, {{"Content-Length", std::to_string(kPieces)}});
      for (int i = 0; i < kPieces; ++i) {
        // A failed write means that the client has hung up, as it does when the listing runs out
        // of time.
        if (!connection.write("x")) return;
        // Ten bytes a second is below the default `rate_floor` of 4096, but that average is taken
        // over 600 s, so it does not end a transfer this short. The 100 ms gap is a tenth of the
        // stall window.
        connection.sleep(std::chrono::milliseconds(100));
      }
    }
  });
  constexpr std::size_t kPace = 256 << 10;
  tarsk::testing::ThrottledRelay relay(server.port(), kPace, tarsk::testing::RelayBuffers::System);
  S3ClientTuning tuning = quick_tuning(backoff);
  tuning.first_byte_timeout = std::chrono::milliseconds(1000);
  tuning.attempt_timeout = std::chrono::milliseconds(600);
  tuning.call_timeout = std::chrono::milliseconds(1200);
  // With a single attempt, success cannot come from a resend, and the attempt limit is the one
  // that ends the listing.
  tuning.max_attempts = 1;
  auto client = build_s3_client(s3_config_for("http://127.0.0.1:" + std::to_string(relay.port())),
                                {}, tuning);
  ASSERT_TRUE(client);

  tarsk::testing::TempDir dir;
  const std::string bytes(5 * kPace, 'b');  // five seconds of the pace
  tarsk::testing::write_file(dir.path() / "bundle.zip", bytes);
  const auto started = std::chrono::steady_clock::now();
  const auto sent = s3_upload_backup_object(*client, dir.path() / "bundle.zip", "b.zip");
  EXPECT_TRUE(sent) << sent.error().display();
  // At the relay's pace the body needs five seconds, so more than four stall windows must pass. A
  // faster finish would mean that the throttling had not taken hold and the limits were never
  // tested.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 4 * tuning.first_byte_timeout);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), bytes.size());
  // One connection through the relay: the upload was not cut and begun again.
  EXPECT_EQ(relay.accepted(), 1u);

  const int fd = ::open((dir.path() / "down.zip").c_str(), O_WRONLY | O_CREAT, 0600);
  const auto got = s3_download_backup_object(*client, "b.zip", fd);
  ::close(fd);
  EXPECT_TRUE(got) << got.error().display();
  EXPECT_EQ(tarsk::testing::read_file(dir.path() / "down.zip"), std::string(kPieces, 'x'));

  // The server dribbles this answer exactly as it did the download, but a listing keeps the
  // attempt limit. The failure is therefore "request timed out" and not the "network request
  // failed (timeout)" of a stall.
  const auto listed = s3_list_backup_objects(*client);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().display(),
              StartsWith("Gateway error: S3 list backups failed: request timed out."));
}

// A server that stops reading an upload: each attempt ends once nothing has
// moved for the stall window and the upload is sent again, as many times as
// the client allows; the call then fails with the stall named.
TEST(S3ClientWire, AStalledUploadIsTriedAsOftenAsTheClientAllowsAndNamedAStall) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    // The long wait keeps the server from giving up on the half-sent request before the client
    // does.
    while (auto request = connection.read_request(std::chrono::seconds(60)))
      connection.respond(200, "");
  });
  tarsk::testing::ThrottledRelay relay(server.port(), 1 << 20,
                                       tarsk::testing::RelayBuffers::System);
  S3ClientTuning tuning = quick_tuning(backoff);
  tuning.max_attempts = 3;
  auto client = build_s3_client(s3_config_for("http://127.0.0.1:" + std::to_string(relay.port())),
                                {}, tuning);
  ASSERT_TRUE(client);
  tarsk::testing::TempDir dir;
  // At 1 MiB a second this would take 32 s, so the client still has plenty to send when the relay
  // stops after the first 256 KiB.
  tarsk::testing::write_file(dir.path() / "bundle.zip", std::string(32 << 20, 'b'));
  // Waits until bytes have passed, so the stall comes in the middle of the body rather than before
  // the connection is in use. From then on nothing is read, which makes the later attempts stall
  // too.
  std::thread stopper([&] {
    relay.wait_for_relayed(256 << 10);
    relay.stop_reading_all();
  });
  const auto sent = s3_upload_backup_object(*client, dir.path() / "bundle.zip", "b.zip");
  // Joined ahead of the first ASSERT below: a return from the test with a `std::thread` still
  // joinable would end the process.
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "Gateway error: S3 upload failed: network request failed (timeout). Check S3 "
            "endpoint, proxy, DNS, and network connectivity. Details: the upload stalled: "
            "Operation too slow. Less than 1 bytes/sec transferred the last 0.3 seconds");
  // One connection for each of the three attempts, with two waits between them.
  EXPECT_EQ(relay.accepted(), 3u);
  EXPECT_EQ(backoff->waits.size(), 2u);
  // The server records a request once it has the whole of it, and no attempt got that far.
  EXPECT_TRUE(server.requests().empty());
}

// A PutObject answered "200" whose answer then stalls has not told what
// became of the object: the attempt failed, and the call ends with the
// stall once the attempts are spent.
TEST(S3ClientWire, AnUploadWhoseAnswerStallsAfterItsStatusFails) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request(std::chrono::seconds(60))) {
      // Promises 100 bytes and sends one, so the client has a good status but can never finish
      // reading the answer.
      connection.write_head(200, {{"Content-Length", "100"}});
      connection.write("<");
      connection.wait_for_disconnect(std::chrono::seconds(20));
      return;
    }
  });
  S3ClientTuning tuning = quick_tuning(backoff);
  tuning.max_attempts = 2;
  auto client = build_s3_client(s3_config_for(server.url("")), {}, tuning);
  ASSERT_TRUE(client);
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir.path() / "bundle.zip", "bundle");
  const auto sent = s3_upload_backup_object(*client, dir.path() / "bundle.zip", "b.zip");
  ASSERT_FALSE(sent);
  // The answer had begun, so this is not worded as a network failure: the reason follows the
  // operation directly, without the advice about endpoint and proxy.
  EXPECT_EQ(sent.error().display(),
            "Gateway error: S3 upload failed: failed to read the answer: the upload stalled: "
            "Operation too slow. Less than 1 bytes/sec transferred the last 0.3 seconds");
  EXPECT_EQ(server.requests().size(), 2u);
}

// The one publish protocol over the S3 prefix.
Result<std::string> publish_to_s3(const S3BackupClient& client, std::string_view name,
                                  const std::filesystem::path& bundle, std::string_view home,
                                  const std::filesystem::path& marker, UploadLedger& ledger) {
  // The store is a temporary that lives to the end of this statement, and so through the whole
  // publish call.
  return publish_remote_bundle(*s3_backup_store(client), name, bundle, home, marker, ledger);
}

// A service without conditional writes answers "If-None-Match: *" with 501
// NotImplemented: the bundle goes once more without it, not five times with.
TEST(S3ClientWire, ABundleGoesWithoutTheConditionWhereTheServiceHasNone) {
  auto backoff = std::make_shared<RecordedBackoff>();
  const std::string name = "tarsk-backup-20250101_230000.a.zip";
  std::atomic<bool> landed{false};
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->method == "GET") {
        connection.respond(200, s3_listing("", ""));
      } else if (request->method == "HEAD") {
        // HEAD follows what the PUTs have done: 404 while the name is free, then a length of 6,
        // the size of the text "bundle" written below, so a size check after the upload finds what
        // was sent.
        if (landed) {
          connection.write_head(200, {{"Content-Length", "6"}});
        } else {
          connection.respond(404, "");
        }
      } else if (request->header("If-None-Match")) {
        // 501 is a 5xx and would normally be retried. Here it has to reach the publish step after
        // one attempt, so that the bundle can be sent again without the header.
        connection.respond(501,
                           "<Error><Code>NotImplemented</Code><Message>A header you provided "
                           "implies functionality that is not implemented</Message></Error>");
      } else {
        // The target of an owner marker can contain the bundle's name too, so the name alone does
        // not show that the bundle itself has landed.
        if (request->target.find(name) != std::string::npos &&
            request->target.find(".tarsk-owner.") == std::string::npos) {
          landed = true;
        }
        connection.respond(200, "");
      }
    }
  });
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir.path() / "bundle.zip", "bundle");
  tarsk::testing::write_file(dir.path() / "marker", "");
  const S3BackupClient client = s3_client_for(server, backoff);
  testing::MemoryUploadLedger ledger;
  auto published =
      publish_to_s3(client, name, dir.path() / "bundle.zip", "11111111-2222-4333-8444-555555555555",
                    dir.path() / "marker", ledger);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(*published, name);
  int conditional = 0;
  int plain = 0;
  for (const RecordedRequest& request : server.requests()) {
    // Marker uploads are left out of the counts; only PUTs of the bundle matter here.
    if (request.method != "PUT" || request.target.find(".tarsk-owner.") != std::string::npos) {
      continue;
    }
    ++(request.header("If-None-Match") ? conditional : plain);
  }
  EXPECT_EQ(conditional, 1);
  EXPECT_EQ(plain, 1);
  // No back-off took place, so the second PUT was the publish step's own decision and not a retry
  // by the client.
  EXPECT_TRUE(backoff->waits.empty());
  EXPECT_THAT(ledger.states(), ::testing::ElementsAre(name + " kept"));
}

// The home's record of the upload cannot be written: nothing goes up, since
// nothing of an upload may reach the prefix before the record names it.
TEST(S3ClientWire, AnUploadTheRecordCannotNamePutsNothing) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request())
      connection.respond(request->method == "HEAD" ? 404 : 500, "");
  });
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir.path() / "bundle.zip", "bundle");
  tarsk::testing::write_file(dir.path() / "marker", "");
  testing::MemoryUploadLedger ledger;
  // Makes the ledger fail at the step that records the upload, which has to come before the first
  // PUT.
  ledger.refuse_sending = CoreError::database("database is locked");
  const auto published =
      publish_to_s3(s3_client_for(server, backoff), "tarsk-backup-20250101_230000.a.zip",
                    dir.path() / "bundle.zip", "11111111-2222-4333-8444-555555555555",
                    dir.path() / "marker", ledger);
  ASSERT_FALSE(published);
  // The ledger's error comes back as it was, not wrapped in S3 wording.
  EXPECT_EQ(published.error(), *ledger.refuse_sending);
  // Looking whether the name is free is allowed before the record is written; anything that writes
  // or lists is not.
  for (const RecordedRequest& request : server.requests()) EXPECT_EQ(request.method, "HEAD");
}

TEST(S3ClientWire, VirtualHostAddressingPutsTheBucketBeforeTheHost) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) connection.respond(200, "");
  });
  // "localhost" resolves on every machine, so a bucket in front of it is
  // only checked as the Host header curl sends to the address.
  S3Config config = s3_config_for("http://localhost:" + std::to_string(server.port()) + "/base/");
  // Path style is switched off, so its use in the target below comes from the bucket's name and
  // not from the setting.
  config.force_path_style = false;
  config.bucket = "Not_A_Label";  // cannot stand in a host name: path style
  auto client = build_s3_client(config, {}, quick_tuning(backoff));
  ASSERT_TRUE(client);
  ASSERT_TRUE(s3_check_bucket(*client));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/base/Not_A_Label");
}

TEST(S3ClientWire, AStopCancelsTheRequestAtOnce) {
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) connection.wait_for_disconnect(std::chrono::seconds(20));
  });
  std::stop_source stop;
  // Uses the default limits, 30 s to the first byte, so within the 10 s checked below only the
  // stop can have ended the request.
  auto client = build_s3_client(s3_config_for(server.url("")), stop.get_token());
  ASSERT_TRUE(client);
  // Waits for the request to arrive before it stops, so the stop hits a request under way and not
  // one still to be sent. Being a `jthread` declared after the server and the stop source, it is
  // joined before either is destroyed, also when an ASSERT returns early.
  std::jthread stopper([&] {
    server.wait_for_requests(1);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto head = s3_check_bucket(*client);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().display(), "Gateway error: S3 connection failed: request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A cancelled request is not retried.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(S3ClientWire, DefaultCredentialsComeFromTheChain) {
  auto backoff = std::make_shared<RecordedBackoff>();
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) connection.respond(200, "");
  });
  // The variables must be set before the first request and stay set until then, since the
  // credentials are resolved at that point and not when the client is built.
  tarsk::testing::ScopedEnv key("AWS_ACCESS_KEY_ID", "ENVKEY");
  tarsk::testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "envsecret");
  tarsk::testing::ScopedEnv token("AWS_SESSION_TOKEN", "envtoken");
  S3Config config = s3_config_for(server.url(""));
  config.use_default_credentials = true;
  config.access_key_id = "";
  config.secret_access_key = "";
  auto client = build_s3_client(config, {}, quick_tuning(backoff));
  ASSERT_TRUE(client);
  ASSERT_TRUE(s3_check_bucket(*client));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(*requests[0].header("Authorization"), HasSubstr("Credential=ENVKEY/"));
  // The session token comes from the environment with the keys, although the configuration names
  // none.
  EXPECT_EQ(requests[0].header("x-amz-security-token"), "envtoken");
}

}  // namespace
}  // namespace tarsk::core
