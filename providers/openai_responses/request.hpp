#pragma once

// The request side of the OpenAI Responses API: a provider-neutral chat
// request becomes a `ResponsesRequest` (flat `input` items, system texts
// gathered into `instructions`, thinking as a `reasoning` object) and is
// written as the compact JSON body of a POST to "/responses".
//
//   auto body = build_responses_request(request, /*stream=*/true);
//   responses_request_body(http_request, body);

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/types/chat.hpp"

namespace tarsk::base::http {
struct HttpRequest;
}

namespace tarsk::providers {

struct ProviderRequestContext;

struct ResponsesTool {
  std::string type = "function";
  std::string name;
  std::optional<std::string> description;
  std::optional<base::json::JsonBox> parameters;
  bool operator==(const ResponsesTool&) const = default;
};

struct ResponsesReasoning {
  std::string effort;
  // "auto"; absent when the effort is "none".
  std::optional<std::string> summary;
  bool operator==(const ResponsesReasoning&) const = default;
};

// The body record; members in the order of the JSON object.
struct ResponsesRequest {
  std::string model;
  // A JSON array of input items (message, function call and function call
  // output items).
  base::json::JsonBox input;
  std::optional<std::string> instructions;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  bool stream = false;
  std::optional<std::vector<ResponsesTool>> tools;
  std::optional<ResponsesReasoning> reasoning;
  bool operator==(const ResponsesRequest&) const = default;
};

// The base is the context's base URL, else the OpenAI public base ("/v1");
// joined with the context's API path override or "/responses".
std::string responses_endpoint_url(const ProviderRequestContext& context);

// Pure. The request's `extra_body`, `use_max_completion_tokens`, `stream` and
// the messages' `reasoning_content` are not used.
ResponsesRequest build_responses_request(const core::ChatRequest& request, bool stream);

// The body as compact JSON text, keys in declaration order, absent optional
// members left out.
std::string responses_request_json(const ResponsesRequest& request);
// Sets the body and adds "Content-Type: application/json" unless the request
// already has a Content-Type.
void responses_request_body(base::http::HttpRequest& http_request, const ResponsesRequest& request);

// The `content` of a message item: a plain text as a JSON string; parts as
// Responses input parts: text parts become {"type":"input_text","text":…},
// image parts {"type":"input_image","image_url":"<url>"}; parts of any other
// type keep their chat form (type, text, image_url object).
nlohmann::ordered_json responses_message_content(const core::ChatMessage& message);

// Stored assistant text without its ":::mcp" tool blocks.
std::string strip_mcp_blocks(std::string_view text);

// The id of a function call item: an id beginning "fc_" unchanged; else "fc_"
// and the id without its leading repetitions of "call_".
std::string responses_function_call_item_id(std::string_view tool_call_id);

}  // namespace tarsk::providers
