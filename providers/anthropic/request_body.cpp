/*
 * Writes the request record as compact JSON and stores it as the body of an HTTP request. Members
 * appear in the order they are assigned, since the ordered JSON type keeps insertion order, and an
 * unset optional field leaves its key out instead of writing null.
 */
#include "providers/anthropic/request_body.hpp"

#include <nlohmann/json.hpp>

#include "base/http/request.hpp"
#include "base/json/value.hpp"

namespace tarsk::providers {

std::string anthropic_request_json(const AnthropicRequest& request) {
  using Json = nlohmann::ordered_json;
  // The number reserved below is the three members set every time (model, messages, max_tokens)
  // plus the seven optional ones, 3 + 7 = 10; it has to grow with any member added.
  Json body = Json::object();
  // Room for every member, so that none set after the messages copies them.
  base::json::reserve_members(body, 10);
  body["model"] = request.model;
  Json messages = Json::array();
  for (const AnthropicMessage& message : request.messages) {
    Json object = Json::object();
    object["role"] = message.role;
    object["content"] = message.content.get();
    messages.push_back(std::move(object));
  }
  body["messages"] = std::move(messages);
  body["max_tokens"] = request.max_tokens;
  // These conditions ask whether a value is present, not whether it is non-zero or true: a
  // temperature of 0 and a `stream` of false are both written.
  if (request.system) body["system"] = *request.system;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.top_p) body["top_p"] = *request.top_p;
  if (request.stream) body["stream"] = *request.stream;
  if (request.tools) {
    Json tools = Json::array();
    for (const AnthropicTool& tool : *request.tools) {
      Json object = Json::object();
      object["name"] = tool.name;
      if (tool.description) object["description"] = *tool.description;
      object["input_schema"] = tool.input_schema.get();
      tools.push_back(std::move(object));
    }
    body["tools"] = std::move(tools);
  }
  if (request.thinking) {
    Json thinking = Json::object();
    thinking["type"] = request.thinking->type;
    // Absent for "adaptive" and "disabled" thinking, whose object holds the type alone.
    if (request.thinking->budget_tokens)
      thinking["budget_tokens"] = *request.thinking->budget_tokens;
    body["thinking"] = std::move(thinking);
  }
  if (request.output_config) {
    Json config = Json::object();
    config["effort"] = request.output_config->effort;
    body["output_config"] = std::move(config);
  }
  return base::json::compact(body);
}

void anthropic_request_body(base::http::HttpRequest& http_request,
                            const AnthropicRequest& request) {
  http_request.body = anthropic_request_json(request);
  // A content-type set by the caller is kept, so the request does not end up with two.
  if (!base::http::find_header(http_request.headers, "content-type")) {
    http_request.headers.push_back({"content-type", "application/json"});
  }
}

}  // namespace tarsk::providers
