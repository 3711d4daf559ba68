/*
 * Runs the fetch tool against a fake HTTP server on loopback and compares the text a call would
 * see. A test fills the page table first and then fetches by path; the server's handler looks the
 * path up when the request arrives. The fixture grants local access because its server is local,
 * and one test uses a second bench without that grant to check the refusal.
 */
#include "cadrel-kit/tools/webfetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/http/local_network.hpp"
#include "cadrel-kit/testing/tool_bench.hpp"
#include "tests/support/fake_http_server.hpp"

namespace cadrel {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::Headers;

// Spelled out again here, so a change to the tool's wording shows up as a failure.
const std::string kNotice = "\n... (response truncated at 512KB)";

struct Page {
  int status;
  std::string body;
  Headers headers;
};

// Serves fixed pages by path; "/slow" sends its head and then nothing.
class WebFetchTest : public ::testing::Test {
 protected:
  WebFetchTest()
      : server_([this](FakeConnection& c) {
          // One connection may carry several requests; the loop ends when no further one can be
          // read.
          while (auto request = c.read_request()) {
            if (request->target == "/slow") {
              // Promises ten bytes and sends three, then keeps the connection open, so the reader
              // has to wait until its own deadline.
              c.write_head(200, {{"Content-Length", "10"}});
              c.write("abc");
              c.wait_for_disconnect();
              return;
            }
            auto it = pages_.find(request->target);
            if (it == pages_.end()) {
              c.respond(404, "missing");
            } else {
              c.respond(it->second.status, it->second.body, it->second.headers);
            }
          }
        }) {
    bench_.context.local_network = true;  // the pages are served on loopback
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // `extra` is raw JSON placed right after the url field, so it has to start with a comma.
  std::string fetch(const std::string& path, const std::string& extra = "") const {
    return bench_.answer("WebFetch", R"({"url":")" + url(path) + "\"" + extra + "}");
  }

  // Declared before the server, so it is built before the handler can use it and destroyed after
  // the server.
  std::map<std::string, Page> pages_;
  FakeHttpServer server_;
  // The short timeout keeps the slow-body test brief; the other tests have to finish within it
  // too.
  testing::ToolBench bench_{{make_web_fetch_tool(std::chrono::milliseconds(800))}};
};

TEST_F(WebFetchTest, DecodesByCharsetAndByteOrderMark) {
  // The "/bad" literal is split because "\xFFb" would be read as one hex escape. "/bom16" gives
  // its length of 6 because the text contains zero bytes. "/bom8" declares ISO-8859-1, yet its
  // mark has to win.
  pages_ = {
      {"/latin", {200, "caf\xE9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}},
      {"/plain", {200, "caf\xC3\xA9", {{"Content-Type", "text/html"}}}},
      {"/bad",
       {200,
        "a\xFF"
        "b",
        {}}},
      {"/bom8", {200, "\xEF\xBB\xBFhi", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}},
      {"/bom16", {200, std::string("\xFF\xFEh\0i\0", 6), {}}},
      {"/empty", {204, "", {}}},
      {"/json", {200, R"({"a":1})", {{"Content-Type", "application/json"}}}},
  };
  // The Latin-1 byte E9 becomes C3 A9 in UTF-8, and the invalid FF becomes the replacement
  // character EF BF BD.
  static const struct {
    const char* path;
    const char* text;
  } cases[] = {{"/latin", "caf\xC3\xA9"},
               {"/plain", "caf\xC3\xA9"},
               {"/bad",
                "a\xEF\xBF\xBD"
                "b"},
               {"/bom8", "hi"},
               {"/bom16", "hi"},
               {"/empty", ""},
               {"/json", R"({"a":1})"}};
  for (const auto& c : cases) EXPECT_EQ(fetch(c.path), c.text) << c.path;
}

TEST_F(WebFetchTest, ErrorStatusesNameStatusAndUrl) {
  pages_ = {{"/boom", {500, "trace", {}}}};
  EXPECT_EQ(fetch("/nope"), "[error] HTTP 404 error fetching " + url("/nope"));
  EXPECT_EQ(fetch("/boom"), "[error] HTTP 500 error fetching " + url("/boom"));
}

TEST_F(WebFetchTest, CutsAtTheLimitOnACharacterBoundary) {
  const std::size_t limit = kWebFetchBodyLimit;
  const std::string euro = "\xE2\x82\xAC";
  // "/exact" has to come back without a notice and "/over" is one byte too long. "/split" has
  // 524,287 letters and a three-byte sign, so a plain cut at 524,288 would keep one stray byte of
  // it.
  pages_ = {
      {"/exact", {200, std::string(limit, 'a'), {}}},
      {"/over", {200, std::string(limit + 1, 'a'), {}}},
      {"/split", {200, std::string(limit - 1, 'a') + euro, {}}},
      {"/big", {200, std::string(600 * 1024, 'b'), {}}},
  };
  EXPECT_EQ(fetch("/exact"), std::string(limit, 'a'));
  EXPECT_EQ(fetch("/over"), std::string(limit, 'a') + kNotice);
  EXPECT_EQ(fetch("/split"), std::string(limit - 1, 'a') + kNotice);
  EXPECT_EQ(fetch("/big"), std::string(limit, 'b') + kNotice);
}

TEST_F(WebFetchTest, OnlyStringHeadersAreSent) {
  pages_ = {{"/h", {200, "ok", {}}}};
  EXPECT_EQ(fetch("/h", R"(,"headers":{"X-One":"1","X-Two":2})"), "ok");
  // An array is not an object, so the whole field is ignored and the request still goes out.
  EXPECT_EQ(fetch("/h", R"(,"headers":["X-Three"])"), "ok");
  const auto requests = server_.requests();
  // Stops the test here if the count is off, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-One"), "1");
  EXPECT_EQ(requests[0].header_count("X-Two"), 0u);
  // JSON turns the escapes into a real CR and LF, and the request fails with an error that names
  // the header.
  EXPECT_EQ(fetch("/h", R"(,"headers":{"X-Bad":"a\r\nb"})"),
            "Tool execution failed: Fetch failed: invalid value for HTTP header \"X-Bad\"");
}

TEST_F(WebFetchTest, RedirectsStayOnTheWeb) {
  pages_ = {
      {"/to-file", {302, "", {{"Location", "file:///etc/passwd"}}}},
      {"/to-page", {301, "", {{"Location", "/page"}}}},
      {"/page", {200, "landed", {}}},
  };
  EXPECT_EQ(fetch("/to-page"), "landed");
  EXPECT_EQ(fetch("/to-file"),
            "Tool execution failed: Fetch failed: unsupported URL scheme 'file'");
  // The scheme is matched without regard to case but reported as typed.
  EXPECT_EQ(bench_.answer("WebFetch", R"({"url":"FILE:///etc/passwd"})"),
            "Tool execution failed: Fetch failed: unsupported URL scheme 'FILE'");
  // Only the start is compared, because the rest of the message comes from the HTTP layer.
  EXPECT_TRUE(bench_.answer("WebFetch", R"({"url":"no scheme here"})")
                  .starts_with("Tool execution failed: Fetch failed: "));
  EXPECT_EQ(bench_.answer("WebFetch", R"({"url":5})"), "Invalid input: Missing 'url' field");
}

// A call that was not granted this machine reaches neither it nor a private
// network: by address, by name or by a name that resolves there, and
// nothing is sent.
TEST_F(WebFetchTest, ThisMachineNeedsTheCallsGrant) {
  pages_["/"] = {200, "local page", {}};
  // Its context is left at the default, unlike the fixture's bench.
  testing::ToolBench guarded{{make_web_fetch_tool(std::chrono::milliseconds(800))}};
  const std::string port = url("/").substr(std::string("http://127.0.0.1:").size());
  char host[256] = {};
  // The last byte is kept back from gethostname, so the zeroed buffer stays terminated even if a
  // long name is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::vector<std::string> urls = {url("/"), "http://localhost:" + port + "/",
                                   "http://[::ffff:127.0.0.1]:" + port + "/"};
  // The machine's own name is tried only if it counts as local here, which depends on the host
  // running the test.
  if (tarsk::base::http::is_local_network_host(host))
    urls.push_back("http://" + std::string(host) + ":" + port + "/");
  for (const auto& target : urls) {
    EXPECT_EQ(guarded.answer("WebFetch", R"({"url":")" + target + "\"}"),
              "Tool execution failed: Fetch failed: this machine and private networks are not "
              "reachable without the user's permission")
        << target;
  }
  // Has to come before the granted fetch below, which does reach the server. An empty list shows
  // that the refusals happened before any request was sent.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(fetch("/"), "local page");  // granted
}

TEST_F(WebFetchTest, ASlowBodyFailsWhileReading) {
  const std::string answer = fetch("/slow");
  // The head has arrived by then, so the failure must carry the reading prefix and not "Fetch
  // failed: ". The reason after the prefix is left open.
  EXPECT_TRUE(answer.starts_with("Tool execution failed: Failed to read response: ")) << answer;
}

}  // namespace
}  // namespace cadrel
