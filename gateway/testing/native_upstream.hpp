#pragma once

// A loopback provider for the native routes' tests, scripted at the wire
// level and recording what it received, and the official SDKs as clients
// of a test gateway (tests/sdk/).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::gateway::testing {

class NativeUpstream {
 public:
  using Answer =
      std::function<void(tarsk::testing::FakeConnection&, const tarsk::testing::RecordedRequest&)>;
  // Answers every request of every connection with `answer`.
  explicit NativeUpstream(Answer answer);
  // Its base URL with `name` for the host: an IP address goes over the
  // engine's own connections, a host name through libcurl.
  std::string host(const std::string& name = "127.0.0.1") const;
  std::vector<tarsk::testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  Answer answer_;
  tarsk::testing::FakeHttpServer server_;
};

// The provider key a native request carried: a bearer token, x-api-key, or
// Gemini's query parameter `key` (which ends the URL).
std::string provider_key_sent(const tarsk::testing::RecordedRequest& request);

// `text` as a gzip stream, as a service compresses an answer.
std::string gzipped(std::string_view text);

// What `node tests/sdk/<script> MODE BASE_URL KEY` printed after "RESULT "
// (the SDK's reading, as compact JSON), with `base_url` the gateway's
// address at `port` followed by `path`. A run that prints none, or SDKs
// not installed, fail the test and give "".
std::string sdk_result(const std::string& script, const std::string& mode, std::uint16_t port,
                       const std::string& key, const std::string& path = "");

}  // namespace tarsk::gateway::testing
