/*
 * Turns a chat request into JSON text in two steps with a plain ResponsesRequest record between
 * them, so the record can be compared or edited before it is written. build_responses_request
 * walks the messages once, in order, diverting system texts into one string and appending the rest
 * to a flat item array. It settles reasoning before the sampling values, because the first decides
 * whether the second are sent. responses_request_json writes the record, and
 * responses_request_body puts that text on an HTTP request. No state survives a call.
 */
#include "providers/openai_responses/request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/http/request.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_compat/request.hpp"
#include "providers/openai_compat/thinking.hpp"

namespace tarsk::providers {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCallPrefix = "call_";
constexpr std::string_view kItemPrefix = "fc_";

Json message_item(std::string_view role, Json content) {
  Json item = Json::object();
  item["role"] = role;
  item["content"] = std::move(content);
  return item;
}

Json function_call_item(const core::ToolCall& call) {
  Json item = Json::object();
  item["type"] = "function_call";
  // Only call_id keeps the original text, and function_call_output_item repeats it, which is how a
  // result is matched to its call. For "call_abc" the id is "fc_abc" while call_id stays
  // "call_abc".
  item["id"] = responses_function_call_item_id(call.id);
  item["call_id"] = call.id;
  item["name"] = call.function.name;
  item["arguments"] = call.function.arguments;
  return item;
}

Json function_call_output_item(const core::ChatMessage& message) {
  Json item = Json::object();
  item["type"] = "function_call_output";
  item["call_id"] = message.tool_call_id.value_or("");
  item["output"] = core::content_text(message.content);
  return item;
}

// Text and image parts in the input form; any other part as chat completions
// writes it.
Json input_part(const core::ContentPart& part) {
  if (part.type != "text" && part.type != "image_url") return openai_content_part_json(part);
  Json object = Json::object();
  if (part.type == "text") {
    object["type"] = "input_text";
    // A text part without a value yields an object with only its type, not an empty string.
    if (part.text) object["text"] = *part.text;
  } else {
    object["type"] = "input_image";
    if (part.image_url) object["image_url"] = part.image_url->url;
  }
  return object;
}

}  // namespace

// The "fc_" test comes first, so "fc_call_x" passes through untouched. The mapping can't be
// reversed: "call_z", "call_call_z" and "z" all give "fc_z".
std::string responses_function_call_item_id(std::string_view tool_call_id) {
  if (tool_call_id.starts_with(kItemPrefix)) return std::string(tool_call_id);
  std::string_view rest = tool_call_id;
  while (rest.starts_with(kCallPrefix)) rest.remove_prefix(kCallPrefix.size());
  return std::string(kItemPrefix) + std::string(rest);
}

Json responses_message_content(const core::ChatMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return Json(*text);
  Json parts = Json::array();
  for (const core::ContentPart& part : std::get<std::vector<core::ContentPart>>(message.content)) {
    parts.push_back(input_part(part));
  }
  return parts;
}

std::string strip_mcp_blocks(std::string_view text) {
  std::string out;
  bool in_block = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view segment =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (in_block) {
      // The closing line is trimmed before the comparison, so an indented ":::" or one followed by
      // a carriage return ends the block. Opening lines are not trimmed and must start in the
      // first column. A block that is never closed swallows the rest of the text.
      if (base::unicode::trim_white_space(segment) == ":::") in_block = false;
    } else if (segment.starts_with(":::mcp ") || segment == ":::mcp") {
      in_block = true;
    } else {
      out.append(segment);
      out.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The loop adds a line break after each kept segment, the last one included. This takes one back
  // when the input had none at its end: "a" becomes "a\n" and then "a" again.
  if (!text.ends_with('\n') && out.ends_with('\n')) out.pop_back();
  // Every run of three or more line breaks becomes exactly two.
  std::string squeezed;
  squeezed.reserve(out.size());
  std::size_t run = 0;
  for (char c : out) {
    if (c == '\n') {
      // Only adjacent '\n' characters count. A '\r' between them resets the run, so blank lines
      // with CRLF endings are not squeezed.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    squeezed.push_back(c);
  }
  return squeezed;
}

std::string responses_endpoint_url(const ProviderRequestContext& context) {
  const std::string base = context.base_url
                               ? *context.base_url
                               : std::string(vendor_builtin_base_url(OpenAiVendor::OpenAi));
  return join_endpoint_url(base, context.api_path, "/responses");
}

ResponsesRequest build_responses_request(const core::ChatRequest& request, bool stream) {
  ResponsesRequest out;
  Json items = Json::array();
  // Stays absent until a non-empty system text arrives, so the body then has no "instructions" key
  // at all.
  std::optional<std::string> instructions;

  for (const core::ChatMessage& message : request.messages) {
    if (message.role == "system") {
      std::string text = core::content_text(message.content);
      if (text.empty()) continue;
      if (instructions) {
        instructions->push_back('\n');
        instructions->append(text);
      } else {
        instructions = std::move(text);
      }
    } else if (message.role == "assistant") {
      std::string text = strip_mcp_blocks(core::content_text(message.content));
      // Presence of the list decides, not its length: an empty list still takes the trimming path
      // below.
      if (!message.tool_calls) {
        items.push_back(message_item("assistant", Json(std::move(text))));
        continue;
      }
      // This view points into text, which therefore must stay alive and unmoved until the item is
      // built.
      const std::string_view trimmed = base::unicode::trim_white_space(text);
      if (!trimmed.empty()) items.push_back(message_item("assistant", Json(trimmed)));
      for (const core::ToolCall& call : *message.tool_calls) {
        items.push_back(function_call_item(call));
      }
    } else if (message.role == "tool") {
      items.push_back(function_call_output_item(message));
    } else {
      // "user" and any other role: the role as given.
      items.push_back(message_item(message.role, responses_message_content(message)));
    }
  }

  out.model = request.model;
  out.input = std::move(items);
  out.instructions = std::move(instructions);

  // A resolved style may carry no effort. Reasoning then stays absent and the sampling values
  // further down are kept.
  if (auto resolved =
          resolve_thinking_params(request, ThinkingParamStyle::openai_responses_reasoning);
      resolved && resolved->effort) {
    ResponsesReasoning reasoning;
    reasoning.effort = *resolved->effort;
    if (reasoning.effort != "none") reasoning.summary = "auto";
    out.reasoning = std::move(reasoning);
  }

  if (request.tools) {
    std::vector<ResponsesTool> tools;
    tools.reserve(request.tools->size());
    for (const core::ChatTool& tool : *request.tools) {
      // The tool's own type is not copied, so each entry keeps the default "function".
      ResponsesTool converted;
      converted.name = tool.function.name;
      converted.description = tool.function.description;
      converted.parameters = tool.function.parameters;
      tools.push_back(std::move(converted));
    }
    out.tools = std::move(tools);
  }

  // Raises small limits to 16: 0 gives 16, 17 stays 17, and an absent limit stays absent. The
  // explicit template argument is needed because the literal is an int.
  if (request.max_tokens) out.max_output_tokens = std::max<std::uint32_t>(*request.max_tokens, 16);
  // Must run after reasoning is set. Even the effort "none" suppresses both values.
  if (!out.reasoning) {
    out.temperature = request.temperature;
    out.top_p = request.top_p;
  }
  out.stream = stream;
  return out;
}

std::string responses_request_json(const ResponsesRequest& request) {
  Json body = Json::object();
  // Room for every member, so that none set after the messages copies them.
  base::json::reserve_members(body, 9);
  // ordered_json keeps insertion order, so the sequence of these assignments is the key order of
  // the text. The nine reserved places match the nine keys that can be written; raise the number
  // when adding one.
  body["model"] = request.model;
  body["input"] = request.input.get().is_array() ? request.input.get() : Json::array();
  if (request.instructions) body["instructions"] = *request.instructions;
  if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.top_p) body["top_p"] = *request.top_p;
  body["stream"] = request.stream;
  if (request.tools) {
    Json tools = Json::array();
    for (const ResponsesTool& tool : *request.tools) {
      Json object = Json::object();
      object["type"] = tool.type;
      object["name"] = tool.name;
      if (tool.description) object["description"] = *tool.description;
      if (tool.parameters) object["parameters"] = tool.parameters->get();
      tools.push_back(std::move(object));
    }
    body["tools"] = std::move(tools);
  }
  if (request.reasoning) {
    Json reasoning = Json::object();
    reasoning["effort"] = request.reasoning->effort;
    if (request.reasoning->summary) reasoning["summary"] = *request.reasoning->summary;
    body["reasoning"] = std::move(reasoning);
  }
  return base::json::compact(body);
}

void responses_request_body(base::http::HttpRequest& http_request,
                            const ResponsesRequest& request) {
  http_request.body = responses_request_json(request);
  // An existing header wins whatever its value, and a repeated call replaces the body without
  // adding a second header.
  if (!base::http::find_header(http_request.headers, "Content-Type")) {
    http_request.headers.push_back({"Content-Type", "application/json"});
  }
}

}  // namespace tarsk::providers
