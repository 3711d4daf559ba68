// The MCP client's event-stream reading: the exchange buffer fed the body in
// blocks, the message address named by an endpoint event, and the whole
// exchanges over a real loopback server whose event stream (or answer body)
// is the input: the first byte chooses an sse server's tool listing or tool
// call, or a streamable HTTP server's, answering with events or with a JSON
// body.
//
// Whatever the body: the buffer holds the same text and gives the same
// blocks however the body is cut (inside a character or between CR and LF
// too); a message address that is a URL is on the endpoint's own origin; an
// exchange ends with a value or an error, and an sse exchange's answer is
// the response to its own request.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "core/mcp_client/discovery.hpp"
#include "core/mcp_client/event_stream.hpp"
#include "core/mcp_client/http_support.hpp"
#include "core/mcp_client/sse_exchange.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "fuzz/fuzz_check.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::fuzz::mcp_sse_target {
namespace {

using namespace tarsk;
using namespace tarsk::core::mcp;
using namespace std::chrono_literals;

struct Buffered {
  std::string text;
  std::vector<EventBlock> blocks;
  std::optional<std::string> error;
};

// The body appended block by block, then every complete block taken.
Buffered buffer_blocks(const std::vector<std::string_view>& pieces, std::size_t max_bytes) {
  Buffered out;
  EventStreamBuffer buffer(max_bytes);
  for (std::string_view piece : pieces) {
    if (auto added = buffer.append(piece); !added) {
      out.error = added.error();
      break;
    }
  }
  out.text = buffer.text();
  const std::function<std::optional<EventBlock>(const EventBlock&)> every =
      [](const EventBlock& block) { return std::optional<EventBlock>(block); };
  while (auto block = buffer.take(every)) out.blocks.push_back(std::move(*block));
  return out;
}

bool same(const Buffered& a, const Buffered& b) {
  if (a.text != b.text || a.error != b.error || a.blocks.size() != b.blocks.size()) return false;
  for (std::size_t i = 0; i < a.blocks.size(); ++i)
    if (a.blocks[i].event != b.blocks[i].event || a.blocks[i].data != b.blocks[i].data)
      return false;
  return true;
}

std::vector<std::string_view> byte_cuts(std::string_view body) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size(); ++at) pieces.push_back(body.substr(at, 1));
  return pieces;
}

void check_buffer(std::string_view body) {
  const Buffered whole = buffer_blocks({body}, EventStreamBuffer::kMaxBufferBytes);
  FUZZ_CHECK(
      same(buffer_blocks(fuzz::split_pieces(body), EventStreamBuffer::kMaxBufferBytes), whole));
  FUZZ_CHECK(same(buffer_blocks(byte_cuts(body), EventStreamBuffer::kMaxBufferBytes), whole));
  // A small cap: refused once the text would pass it, and never held beyond it.
  const Buffered capped = buffer_blocks(fuzz::split_pieces(body), 64);
  FUZZ_CHECK(capped.text.size() <= 64);
  FUZZ_CHECK(capped.error.has_value() == (whole.text.size() > 64));
}

// A message address that is a URL at all is on the endpoint's origin (the
// custom headers go there).
void check_address(std::string_view endpoint, const std::string& data) {
  auto address = sse_message_address(endpoint, data);
  if (!address) return;
  const auto origin = url_origin(*address);
  FUZZ_CHECK(!origin || origin == url_origin(endpoint));
}

// The server: the event stream (GET) and streamable HTTP answers (POST to
// /mcp) are the body; any other POST is accepted without a body.
void serve(testing::FakeConnection& connection, const std::vector<std::string_view>& pieces,
           bool json_answers) {
  while (auto request = connection.read_request(5s)) {
    const bool stream =
        request->method == "GET" ||
        (request->target == "/mcp" && request->body.find("\"id\"") != std::string::npos);
    if (!stream) {
      if (!connection.respond(202, "")) return;
      continue;
    }
    if (json_answers && request->method == "POST") {
      std::string body;
      for (auto piece : pieces) body += piece;
      if (!connection.respond(200, body, {{"Content-Type", "application/json"}})) return;
      continue;
    }
    if (!connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}})) return;
    for (std::string_view piece : pieces)
      if (!connection.write_chunk(piece)) return;
    if (!connection.end_chunks()) return;
  }
}

// The text the model reads: the bound and its notice at most.
void check_model_text(const std::string& text) {
  FUZZ_CHECK(truncate_mcp_tool_output(text).size() <= MAX_MCP_TOOL_OUTPUT_BYTES + 128);
}

void run_exchange(std::uint8_t mode, std::string_view body) {
  const std::vector<std::string_view> pieces = fuzz::split_pieces(body);
  const bool json_answers = mode % 4 == 3;
  testing::FakeHttpServer server(
      [&](testing::FakeConnection& connection) { serve(connection, pieces, json_answers); });

  core::McpServer record;
  record.id = "fuzz";
  record.name = "fuzz";
  record.transport = mode % 4 < 2 ? "sse" : "http";
  record.endpoint = server.url(mode % 4 < 2 ? "/sse" : "/mcp");
  record.discover_timeout_secs = 10;
  StdioClientManager manager;
  if (mode % 2 == 0) {
    auto tools = list_server_offered_tools(manager, record);
    // A streamable HTTP server's listed schemas are objects.
    if (tools && record.transport == "http")
      for (const auto& tool : *tools)
        FUZZ_CHECK(tool.input_schema && (*tool.input_schema)->is_object());
    return;
  }
  if (record.transport == "sse") {
    // The exchange itself: its answer is the response to its request.
    Json params = Json::object();
    params["name"] = "t";
    const Json request = jsonrpc_request(7, "tools/call", params);
    auto answer = sse_mcp_request(*record.endpoint, std::nullopt, request, WaitLimit::within(10s));
    if (!answer) return;
    FUZZ_CHECK(classify_message(*answer) == MessageKind::Response);
    FUZZ_CHECK((*answer)["id"] == Json(7));
    if (auto output = sse_tool_output(*answer)) check_model_text(output->text);
    return;
  }
  auto output = call_mcp_tool(manager, record, "t", Json::object(), WaitLimit::within(10s));
  if (output) check_model_text(output->text);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(mcp_sse)(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::log::set_threshold(base::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  check_buffer(body);
  // Every data line as an endpoint event's data, against endpoints with and
  // without a port.
  for (const EventBlock& block : buffer_blocks({body}, EventStreamBuffer::kMaxBufferBytes).blocks)
    for (const std::string& line : block.data) {
      check_address("http://127.0.0.1:8123/sse", line);
      check_address("https://mcp.example.com/sse?x=1", line);
    }

  run_exchange(data[0], body);
  return 0;
}

}  // namespace tarsk::fuzz::mcp_sse_target
