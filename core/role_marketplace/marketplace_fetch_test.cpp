// The marketplace files downloaded from a loopback server: the CSV written
// by Python's csv module, bodies in other character sets, failures, stalls
// and what the server receives.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/role_marketplace/marketplace_loaders.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::ScopedEnv;

// The bodies the server gives, written by Python once for the suite:
// prompts.csv by its csv module (quoted commas, doubled quotes, line breaks
// inside fields, CRLF record ends, an extra column), a CSV encoded in
// GB18030 and a JSON text in UTF-16 with a byte-order mark.
constexpr std::string_view kWriteBodies = R"py(
import csv, os, sys
os.chdir(sys.argv[1])
with open("prompts.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["act", "prompt", "for_devs", "type", "contributor"])
    w.writerow(["Linux Terminal", "Act as a terminal, reply with output only.", "TRUE", "", "a"])
    w.writerow(["Quoter", 'Say "hello" twice.\nThen stop.\r\nDone.', "False", " Fun ", "b"])
    w.writerow(["  ", "skipped: blank act", "", "", "c"])
with open("gb18030.csv", "wb") as f:
    f.write("act,prompt\n翻译官,把中文译成英文。\n".encode("gb18030"))
with open("utf16.json", "wb") as f:
    f.write('[["写作", "润色文章"]]'.encode("utf-16"))
)py";

// Each test gets a new server, so its request log starts empty, while the bodies are produced once
// and shared by the suite. The loaders are pointed at the server through environment variables;
// other tests call the fetch function directly with a server address.
class MarketplaceFetchTest : public ::testing::Test {
 protected:
  // The files are read into memory because the temporary directory lasts only as long as this
  // function.
  static void SetUpTestSuite() {
    testing::TempDir dir;
    // The script is passed on the command line and receives the directory as its first argument;
    // both are quoted for the shell.
    const auto result =
        testing::run_command("python3 -c " + testing::shell_quote(std::string(kWriteBodies)) + " " +
                             testing::shell_quote(dir.path().string()));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    csv_ = testing::read_file(dir / "prompts.csv");
    gb18030_ = testing::read_file(dir / "gb18030.csv");
    utf16_ = testing::read_file(dir / "utf16.json");
  }

  void SetUp() override {
    // If the suite setup failed, the bodies are still empty, and each test stops here instead of
    // failing later for an unclear reason.
    ASSERT_FALSE(csv_.empty());
    // The handler keeps reading, so one connection may carry several requests; it returns when no
    // further request comes.
    server_ = std::make_unique<FakeHttpServer>([this](FakeConnection& connection) {
      while (auto request = connection.read_request()) serve(connection, request->target);
    });
  }

  // Runs even when an assertion ends a test early, so a shortened time limit cannot reach the next
  // test.
  void TearDown() override { set_marketplace_fetch_time_limit_for_testing(std::nullopt); }

  void serve(FakeConnection& connection, const std::string& target) {
    if (target == "/prompts.csv") {
      connection.respond(200, csv_, {{"Content-Type", "text/csv; charset=utf-8"}});
    } else if (target == "/moved") {
      // The Location is a bare path, so the client has to resolve it against the address it asked
      // for.
      connection.respond(302, "", {{"Location", "/prompts.csv"}});
    } else if (target == "/gb18030.csv") {
      // These bytes carry no byte-order mark, which leaves the charset in the header as the only
      // hint for decoding.
      connection.respond(200, gb18030_, {{"Content-Type", "text/csv; charset=GB18030"}});
    } else if (target == "/utf16.json") {
      // The byte-order mark wins over what the Content-Type names.
      connection.respond(200, utf16_, {{"Content-Type", "application/json; charset=utf-8"}});
    } else if (target == "/bom.json") {
      // The three bytes are the UTF-8 byte-order mark; it must not remain in the decoded text.
      connection.respond(200, "\xEF\xBB\xBF[]", {{"Content-Type", "application/json"}});
    } else if (target == "/busy") {
      connection.respond(503, "busy");
    } else if (target == "/teapot") {
      // 599 has no registered reason phrase, which brings out the placeholder text in the error.
      connection.respond(599, "?");
    } else if (target == "/stall") {
      // Waits much longer than the 2 s limit set by the test, so the client is the one that gives
      // up.
      connection.wait_for_disconnect(30s);
    } else if (target == "/trickle") {
      // A byte arrives about every 50 ms, so the connection is never idle for long; only a limit
      // on the whole transfer ends it. The loop stops once a write fails.
      connection.write_chunked_head(200);
      while (connection.write_chunk("a")) connection.sleep(50ms);
    } else if (target == "/huge") {
      // A chunked answer announces no total length, so the client learns that the body is too
      // large only by counting what arrives.
      connection.write_chunked_head(200);
      const std::string mebibyte(1 << 20, 'x');
      // 33 chunks of 1048576 bytes make 34603008, one chunk more than the limit of 33554432. The
      // loop ends early if the client hangs up.
      for (int i = 0; i < 33 && connection.write_chunk(mebibyte); ++i) {
      }
      connection.end_chunks();
    } else {
      connection.respond(404, "not here");
    }
  }

  static inline std::string csv_, gb18030_, utf16_;
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(MarketplaceFetchTest, LoadsThePythonCsvWithOneGetThatAddsOnlyOurUserAgent) {
  ScopedEnv url("TARSK_ROLE_MARKETPLACE_VELMORA_URL", server_->url("/prompts.csv"));
  // Makes sure the file really has CR LF record ends, or the test would not cover them.
  ASSERT_NE(csv_.find("\r\n"), std::string::npos);
  const auto entries = load_velmora_roles();
  ASSERT_TRUE(entries) << entries.error();
  // Three rows follow the header, but the one whose act is only spaces gives no entry.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, "velmora-linux-terminal");
  EXPECT_EQ((*entries)[0].system_prompt, "Act as a terminal, reply with output only.");
  // Comes from the value TRUE in the for_devs column.
  EXPECT_EQ((*entries)[0].tags, std::vector<std::string>{"developer"});
  // Doubled quotes become single ones, while LF and CR LF inside the field stay as they were
  // written.
  EXPECT_EQ((*entries)[1].system_prompt, "Say \"hello\" twice.\nThen stop.\r\nDone.");
  // " Fun " is trimmed and put in lower case, and False adds no developer tag.
  EXPECT_EQ((*entries)[1].tags, std::vector<std::string>{"fun"});

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/prompts.csv");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tarsk");
  std::set<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.insert(name);
  // The set must match exactly, so any further header the client sent by itself would fail the
  // test.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "User-Agent"}));

  // Nothing is cached: the next load downloads again.
  ASSERT_TRUE(load_velmora_roles());
  // Asks the server again, as the list taken above does not grow with later requests.
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(MarketplaceFetchTest, DecodesTheBodyByItsCharsetOrByteOrderMark) {
  // The expected literal is UTF-8, so equality shows that the GB18030 bytes were converted and not
  // passed through.
  EXPECT_EQ(fetch_marketplace_text(server_->url("/gb18030.csv")),
            "act,prompt\n翻译官,把中文译成英文。\n");
  EXPECT_EQ(fetch_marketplace_text(server_->url("/bom.json")), "[]");
  // Goes through the loader, so the decoded UTF-16 text must also parse as JSON.
  ScopedEnv url("TARSK_ROLE_MARKETPLACE_QANDOR_URL", server_->url("/utf16.json"));
  const auto entries = load_qandor_roles();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().source_ref, "qandor-zh://写作");
  EXPECT_EQ(entries->front().system_prompt, "润色文章");
}

TEST_F(MarketplaceFetchTest, FailuresAreTexts) {
  // No server is expected to listen on this port, so the connection itself fails and no status is
  // received.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x";
  const struct {
    std::string url;
    std::string error;  // a prefix when it ends in ": "
  } cases[] = {
      {server_->url("/missing"), "Fetch returned status 404 Not Found"},
      {server_->url("/busy"), "Fetch returned status 503 Service Unavailable"},
      {server_->url("/teapot"), "Fetch returned status 599 <unknown status code>"},
      {refused, "Fetch failed: "},
      {"ftp://127.0.0.1/x", "Fetch failed: "},
  };
  for (const auto& c : cases) {
    const auto text = fetch_marketplace_text(c.url);
    ASSERT_FALSE(text) << c.url;
    // What follows the prefix is the client's own wording, so the test asks only that some detail
    // is there.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.error().starts_with(c.error) && text.error().size() > c.error.size())
          << text.error();
    } else {
      EXPECT_EQ(text.error(), c.error);
    }
  }
  // A redirect is followed.
  EXPECT_TRUE(fetch_marketplace_text(server_->url("/moved")));
}

TEST_F(MarketplaceFetchTest, AStallATrickleAndAnOversizedBodyEndTheLoad) {
  // Keeps the two endless answers short; both have to be ended by this limit.
  set_marketplace_fetch_time_limit_for_testing(2s);
  // No answer at all: the request failed.
  const auto stalled = fetch_marketplace_text(server_->url("/stall"));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Fetch failed: ")) << stalled.error();
  // An answer whose body never ends: the body could not be read, which is
  // the client's text alone.
  const auto trickled = fetch_marketplace_text(server_->url("/trickle"));
  ASSERT_FALSE(trickled);
  // Unlike the stall, this failure comes after the response head, and its text has no "Fetch"
  // prefix.
  EXPECT_FALSE(trickled.error().starts_with("Fetch")) << trickled.error();
  EXPECT_FALSE(trickled.error().empty());

  // Lifts the 2 s limit so that a slow transfer of the large body cannot end in a timeout before
  // the size limit is reached.
  set_marketplace_fetch_time_limit_for_testing(std::nullopt);
  // The number is 32 times 1048576, so the 33rd chunk is the one that goes over it.
  EXPECT_EQ(fetch_marketplace_text(server_->url("/huge")),
            std::unexpected(std::string("response body exceeds 33554432 bytes")));
}

}  // namespace
}  // namespace tarsk::core
