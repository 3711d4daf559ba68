// The chat-completions request body as the gateway reads it
// (`read_chat_request_body`), and the content-type check of the route.
//
// Whatever the input: a request or one failure whose message ends in
// " at line L column C" with L and C within the input; a request that reads,
// written back as an object in field order, reads back as the same request.
// The first line is also given to the content-type check, which passes only
// values naming a JSON media type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/chat/chat_body_reader.hpp"
#include "gateway/chat/request_extraction.hpp"

namespace tarsk::fuzz::chat_request_target {
namespace {

using namespace tarsk;
using base::json::JsonTextWriter;

// An absent value writes neither key nor null, so the reader meets the member as missing. An empty
// string counts as present and goes out as "".
void optional_text(JsonTextWriter& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  out.key(key);
  out.string(*v);
}

// The caller writes the key first, as this puts out only the array. A list with no calls becomes
// [], which keeps it apart from an absent list, where the caller writes nothing.
void write_tool_calls(JsonTextWriter& out, const std::vector<core::ToolCall>& calls) {
  out.begin_array();
  for (const auto& call : calls) {
    out.begin_object();
    out.key("id");
    out.string(call.id);
    out.key("type");
    out.string(call.type);
    out.key("function");
    out.begin_object();
    out.key("name");
    out.string(call.function.name);
    out.key("arguments");
    // The arguments go out as a JSON string and not as nested JSON: {"a":1} is written as
    // "{\"a\":1}".
    out.string(call.function.arguments);
    out.end_object();
    out.end_object();
  }
  out.end_array();
}

// Each member written here takes part in the round trip of the entry point below. A field the
// reader fills but this function leaves out would come back unset and make the two requests
// differ, so a new request field needs a line here too.
std::string write_request(const core::ChatRequest& r) {
  JsonTextWriter out;
  out.begin_object();
  out.key("model");
  out.string(r.model);
  out.key("messages");
  out.begin_array();
  for (const auto& m : r.messages) {
    out.begin_object();
    out.key("role");
    out.string(m.role);
    out.key("content");
    // Content holds either one text or a list of parts, and the form is kept: a single text is not
    // turned into a one-part list. The std::get below throws if the variant ever holds a third
    // type.
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      out.string(*text);
    } else {
      out.begin_array();
      for (const auto& part : std::get<std::vector<core::ContentPart>>(m.content)) {
        out.begin_object();
        out.key("type");
        out.string(part.type);
        optional_text(out, "text", part.text);
        if (part.image_url) {
          out.key("image_url");
          out.begin_object();
          out.key("url");
          out.string(part.image_url->url);
          out.end_object();
        }
        out.end_object();
      }
      out.end_array();
    }
    optional_text(out, "reasoning_content", m.reasoning_content);
    if (m.tool_calls) {
      out.key("tool_calls");
      write_tool_calls(out, *m.tool_calls);
    }
    optional_text(out, "tool_call_id", m.tool_call_id);
    out.end_object();
  }
  out.end_array();
  out.key("stream");
  // The flag is a plain bool with no absent state, so it is written even when the request text
  // left it out.
  out.boolean(r.stream);
  if (r.temperature) {
    out.key("temperature");
    // The two readings are compared with ==, so the digits written must give back the same value
    // and not just a close one.
    out.number_float(*r.temperature);
  }
  if (r.top_p) {
    out.key("top_p");
    out.number_float(*r.top_p);
  }
  if (r.max_tokens) {
    out.key("max_tokens");
    out.number_unsigned(*r.max_tokens);
  }
  if (r.tools) {
    out.key("tools");
    out.begin_array();
    for (const auto& tool : *r.tools) {
      out.begin_object();
      out.key("type");
      out.string(tool.type);
      out.key("function");
      out.begin_object();
      out.key("name");
      out.string(tool.function.name);
      optional_text(out, "description", tool.function.description);
      if (tool.function.parameters) {
        out.key("parameters");
        // The first star opens the optional, the second the box around the JSON value. The schema
        // is written as JSON in place, not as a quoted string.
        out.value(**tool.function.parameters);
      }
      out.end_object();
      out.end_object();
    }
    out.end_array();
  }
  if (r.thinking_budget) {
    out.key("thinking_budget");
    out.number_unsigned(*r.thinking_budget);
  }
  optional_text(out, "thinking_level", r.thinking_level);
  optional_text(out, "reasoning_profile", r.reasoning_profile);
  // Three states are kept apart: absent writes nothing, while true and false are both written.
  if (r.use_max_completion_tokens) {
    out.key("use_max_completion_tokens");
    out.boolean(*r.use_max_completion_tokens);
  }
  optional_text(out, "thinking_param_style", r.thinking_param_style);
  if (r.extra_body) {
    // The extra members stay nested under their own key and are not merged into the request
    // object.
    out.key("extra_body");
    out.value(**r.extra_body);
  }
  out.end_object();
  return out.take();
}

bool ends_with_position(const std::string& message, std::size_t size) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return false;
  const std::size_t column = message.find(" column ", at);
  if (column == std::string::npos) return false;
  const std::string line_text = message.substr(at + 9, column - at - 9);
  const std::string column_text = message.substr(column + 8);
  if (line_text.empty() || column_text.empty()) return false;
  // Only digits may follow the column marker, so a message that goes on after the number, even
  // with a full stop, is refused.
  for (char c : line_text + column_text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoull(line_text) >= 1 && std::stoull(line_text) <= size + 1 &&
         std::stoull(column_text) <= size;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(chat_request)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = gateway::read_chat_request_body(input);
  if (!read) {
    FUZZ_CHECK(ends_with_position(read.error().message, size));
  } else {
    const std::string written = write_request(*read);
    auto again = gateway::read_chat_request_body(written);
    FUZZ_CHECK(again.has_value());
    // The requests are compared, not their texts, because the input may space or order its members
    // differently from the writer.
    FUZZ_CHECK(*again == *read);
  }
  // Without a newline find gives npos, and the min turns that into the whole input.
  const std::string_view first_line = input.substr(0, std::min(input.find('\n'), input.size()));
  if (gateway::is_json_content_type(first_line)) {
    // This holds one way only: a line with a slash may still be refused.
    FUZZ_CHECK(first_line.find('/') != std::string_view::npos);
  }
  return 0;
}

}  // namespace tarsk::fuzz::chat_request_target
