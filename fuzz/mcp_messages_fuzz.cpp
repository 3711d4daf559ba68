// One JSON-RPC message from an MCP server, as any transport hands it over
// (a stdio line, the data of an event, an HTTP body), through what the
// client does with it: its kind, the answer to a server's request, a
// response's result or error, a tools/list page's entries, a tools/call
// result or an sse server's whole response as the text the model reads,
// and the cut of that text.
//
// Whatever the message: the answer to a server request is a response with
// the request's id; a listed tool has its name; the text the model reads is
// cut at a character boundary to at most the bound plus the notice, and text
// that is valid UTF-8 stays so.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/mcp_client/mcp_session.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::mcp_messages_target {
namespace {

using namespace tarsk;
using namespace tarsk::core::mcp;

void check_model_text(const std::string& text) {
  const std::string cut = truncate_mcp_tool_output(text);
  if (text.size() <= MAX_MCP_TOOL_OUTPUT_BYTES) {
    FUZZ_CHECK(cut == text);
    return;
  }
  const std::size_t notice = cut.find("\n\n[MCP tool output truncated: ", 0);
  FUZZ_CHECK(notice != std::string::npos && notice <= MAX_MCP_TOOL_OUTPUT_BYTES);
  FUZZ_CHECK(text.compare(0, notice, cut, 0, notice) == 0);
  if (base::unicode::validate_utf8(text)) FUZZ_CHECK(base::unicode::validate_utf8(cut).has_value());
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(mcp_messages)(const std::uint8_t* data, std::size_t size) {
  auto message = base::json::parse_lenient(fuzz::as_text(data, size));
  if (!message) return 0;

  switch (classify_message(*message)) {
    case MessageKind::ServerRequest: {
      auto answer = base::json::parse_lenient(base::json::compact(answer_server_request(*message)));
      FUZZ_CHECK(answer.has_value());
      FUZZ_CHECK(classify_message(*answer) == MessageKind::Response);
      FUZZ_CHECK((*answer)["id"] == (*message)["id"]);
      break;
    }
    case MessageKind::Response: {
      auto result = response_result(*message);
      if (!result) {
        FUZZ_CHECK(result.error().is_error_answer() || !message->contains("result"));
        break;
      }
      if (result->is_object()) {
        if (auto tools = result->find("tools"); tools != result->end() && tools->is_array())
          for (const auto& entry : *tools)
            if (auto tool = parse_tool_entry(entry)) FUZZ_CHECK(entry["name"] == tool->name);
      }
      check_model_text(tool_result_output(*result).text);
      break;
    }
    case MessageKind::Other:
      break;
  }
  if (auto output = sse_tool_output(*message)) check_model_text(output->text);
  return 0;
}

}  // namespace tarsk::fuzz::mcp_messages_target
