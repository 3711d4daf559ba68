// The JSON-RPC layer of the ACP client: the line splitter and the reading of
// one line as a message.
//
// Whatever the input: the splitter gives the same lines (and, under a small
// limit, fails at the same point) however the input is cut into blocks; each
// line reads as a request, a notification, a response or an invalid line
// with the error to answer; a message written back in the form we write
// reads again as the same message, and the error answer to an invalid line
// reads as a response carrying that error (as text: bytes of the line that
// are not UTF-8 come back as U+FFFD).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/jsonrpc/message.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::acp_jsonrpc_target {
namespace {

using namespace tarsk;
using acp::jsonrpc::IncomingMessage;
using acp::jsonrpc::Json;

struct Split {
  std::vector<std::string> lines;
  bool failed = false;
};

Split split(const std::vector<std::string_view>& pieces, std::size_t limit) {
  acp::jsonrpc::LineSplitter splitter(limit);
  Split out;
  for (auto piece : pieces) {
    auto appended =
        splitter.append(piece, [&](std::string_view line) { out.lines.emplace_back(line); });
    if (!appended) {
      out.failed = true;
      FUZZ_CHECK(splitter.failed());
      break;
    }
  }
  return out;
}

bool same_message(const IncomingMessage& a, const IncomingMessage& b) {
  return a.kind == b.kind && a.id.get() == b.id.get() && a.method == b.method &&
         a.params.get() == b.params.get() && a.result.get() == b.result.get() && a.error == b.error;
}

void check_line(std::string_view line) {
  if (acp::jsonrpc::is_blank_line(line)) return;
  IncomingMessage message = acp::jsonrpc::read_message(line);
  Json written = Json::object();
  written["jsonrpc"] = "2.0";
  switch (message.kind) {
    case IncomingMessage::Kind::Request:
    case IncomingMessage::Kind::Notification:
      FUZZ_CHECK(!message.error);
      if (message.kind == IncomingMessage::Kind::Request) written["id"] = message.id.get();
      written["method"] = message.method;
      written["params"] = message.params.get();
      break;
    case IncomingMessage::Kind::Response:
      if (message.error) {
        FUZZ_CHECK(
            acp::jsonrpc::read_message(acp::jsonrpc::error_line(message.id.get(), *message.error))
                .error == message.error);
        return;
      }
      FUZZ_CHECK(acp::jsonrpc::read_message(
                     acp::jsonrpc::result_line(message.id.get(), message.result.get()))
                     .result.get() == message.result.get());
      return;
    case IncomingMessage::Kind::Invalid: {
      FUZZ_CHECK(message.error.has_value());
      FUZZ_CHECK(message.error->code == -32700 || message.error->code == -32600);
      IncomingMessage answer =
          acp::jsonrpc::read_message(acp::jsonrpc::error_line(message.id.get(), *message.error));
      FUZZ_CHECK(answer.kind == IncomingMessage::Kind::Response);
      // The error's data quotes the line, whose bytes need not be UTF-8: the
      // answer carries them as written text does (U+FFFD for a bad byte).
      FUZZ_CHECK(answer.error.has_value());
      FUZZ_CHECK(base::json::compact(answer.error->to_json()) ==
                 base::json::compact(message.error->to_json()));
      FUZZ_CHECK(answer.id.get() == message.id.get());
      return;
    }
  }
  // A params member that was absent reads as null, and null is written back.
  IncomingMessage again = acp::jsonrpc::read_message(base::json::compact(written));
  FUZZ_CHECK(same_message(message, again));
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(acp_jsonrpc)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::vector<std::string_view> whole = {input};
  const auto pieces = fuzz::split_pieces(input);
  for (std::size_t limit : {std::size_t{64}, acp::jsonrpc::kMaxLineBytes}) {
    Split one = split(whole, limit);
    Split cut = split(pieces, limit);
    FUZZ_CHECK(one.lines == cut.lines);
    FUZZ_CHECK(one.failed == cut.failed);
    for (const auto& line : one.lines) FUZZ_CHECK(line.size() <= limit);
  }
  for (const auto& line : split(whole, acp::jsonrpc::kMaxLineBytes).lines) check_line(line);
  return 0;
}

}  // namespace tarsk::fuzz::acp_jsonrpc_target
