/*
 * Runs a scripted HTTP server in a provider's place and offers helpers to inspect requests,
 * compress answers and drive the gateway from an SDK script. The server hands each request to the
 * test's callback, which writes the reply on the connection itself. A failed compression or SDK
 * run is recorded as a GoogleTest failure without ending the test.
 */
#include "gateway/testing/native_upstream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "tests/support/command.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::gateway::testing {

// Members are built in declaration order, so answer_ is ready before server_ can call it. The
// handler reaches it through this, so the object must stay at its address while the server lives.
NativeUpstream::NativeUpstream(Answer answer)
    : answer_(std::move(answer)), server_([this](tarsk::testing::FakeConnection& c) {
        while (auto request = c.read_request(std::chrono::seconds(30))) answer_(c, *request);
      }) {}

std::string NativeUpstream::host(const std::string& name) const {
  return "http://" + name + ":" + std::to_string(server_.port());
}

std::string provider_key_sent(const tarsk::testing::RecordedRequest& request) {
  // Drops the seven characters of "Bearer ", so "Bearer sk-s" gives "sk-s".
  if (auto bearer = request.header("authorization")) return bearer->substr(7);
  if (auto header = request.header("x-api-key")) return *header;
  return request.target.substr(request.target.find("key=") + 4);
}

std::string gzipped(std::string_view text) {
  z_stream z{};
  // 31 is zlib's largest window, 15, plus 16 for a gzip wrapper. The single deflate call must
  // finish the stream, hence a buffer sized from deflateBound and later cut to total_out.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string sdk_result(const std::string& script, const std::string& mode, std::uint16_t port,
                       const std::string& key, const std::string& path) {
  const std::string sdk_dir = tarsk::testing::source_dir() + "/.cache/sdk-node";
  if (!std::filesystem::exists(sdk_dir + "/node_modules/openai")) {
    ADD_FAILURE() << "the SDKs are not installed: run tests/sdk/install_sdks.sh";
    return {};
  }
  const auto result = tarsk::testing::run_command(
      "TARSK_SDK_DIR=" + tarsk::testing::shell_quote(sdk_dir) + " node " +
      tarsk::testing::shell_quote(tarsk::testing::source_dir() + "/tests/sdk/" + script) + " " +
      mode + " http://127.0.0.1:" + std::to_string(port) + path + " " + key);
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    // The first matching line wins; the full output is shown only when none matches.
    if (line.starts_with("RESULT ")) return line.substr(7);
  }
  ADD_FAILURE() << mode << " exited " << result.exit_code << ":\n" << result.output;
  return {};
}

}  // namespace tarsk::gateway::testing
