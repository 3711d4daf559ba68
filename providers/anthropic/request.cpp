/*
 * Turns chat messages and a chat request into the Anthropic request record and wraps that record
 * in an HTTP POST. The messages are converted first, since the system text found among them goes
 * to the builder separately from the list. The builder settles thinking before the other fields,
 * because whether it is on decides the default token limit and whether sampling values are sent.
 * The last step sets the headers and has `anthropic_request_body` write the record as JSON. The
 * functions share no state between calls.
 */
#include "providers/anthropic/request.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/unicode.hpp"
#include "providers/data_url.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_compat/thinking.hpp"

namespace tarsk::providers {

namespace {

using Json = nlohmann::ordered_json;

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// Tool-call arguments as a JSON value; a repeated key keeps its first place
// and its last value. None when the text is not one JSON value.
std::optional<Json> parse_arguments(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  return base::json::read_any(*parsed);
}

Json part_block(const core::ContentPart& part) {
  // Text wins when a part holds both; the image is then not sent.
  if (part.text) return text_block(*part.text);
  if (part.image_url) {
    if (auto inline_image = parse_data_url(part.image_url->url)) {
      return Json{{"type", "image"},
                  {"source",
                   {{"type", "base64"},
                    {"media_type", std::move(inline_image->media_type)},
                    {"data", std::move(inline_image->payload)}}}};
    }
    return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", part.image_url->url}}}};
  }
  return text_block("");
}

Json tool_use_block(const core::ToolCall& call) {
  // Only text that fails to parse becomes {}. A value that parses is sent as it is, so `{"a":1}`
  // stays an object and `[1]` stays a list.
  Json input = parse_arguments(call.function.arguments).value_or(Json::object());
  return Json{{"type", "tool_use"},
              {"id", call.id},
              {"name", call.function.name},
              {"input", std::move(input)}};
}

bool model_wants_adaptive_thinking(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) c = base::unicode::ascii_lower(c);
  // The markers are found anywhere in the id, so `name-4-6-x` and `name-4.6` both match, while
  // `name-4-5` does not.
  for (std::string_view marker : {"4.6", "4-6", "4.7", "4-7"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// `on` is not the same as `thinking` being set: a "disabled" object is sent with `on` false, so
// temperature and top_p still go out and the token limit defaults to 4096.
struct ThinkingFields {
  std::optional<AnthropicThinking> thinking;
  std::optional<AnthropicOutputConfig> output_config;
  bool on = false;
};

ThinkingFields thinking_fields(const core::ChatRequest& request) {
  using S = ThinkingParamStyle;
  const S default_style = model_wants_adaptive_thinking(request.model) ? S::anthropic_adaptive
                                                                       : S::anthropic_budget_tokens;
  const auto resolved = resolve_thinking_params(request, default_style);
  ThinkingFields out;
  if (!resolved) return out;
  // Any other style has no form in this request, so no thinking field is written, not even
  // "disabled".
  if (resolved->style != S::anthropic_adaptive && resolved->style != S::anthropic_budget_tokens) {
    return out;
  }
  // Tested before the two styles part ways, so an inactive level is switched off explicitly under
  // both.
  if (!level_is_active(resolved->level)) {
    out.thinking = AnthropicThinking{"disabled", std::nullopt};
    return out;
  }
  if (resolved->style == S::anthropic_adaptive) {
    out.thinking = AnthropicThinking{"adaptive", std::nullopt};
    // The effort travels in `output_config`, beside `thinking` and not inside it. Without an
    // effort adaptive thinking is still on.
    if (resolved->effort) out.output_config = AnthropicOutputConfig{*resolved->effort};
    out.on = true;
    return out;
  }
  // Budget style: "minimal" and unknown levels have no budget and no fields.
  if (resolved->budget_tokens) {
    out.thinking = AnthropicThinking{"enabled", *resolved->budget_tokens};
    out.on = true;
  }
  return out;
}

}  // namespace

AnthropicConversation anthropic_convert_messages(const std::vector<core::ChatMessage>& messages) {
  AnthropicConversation out;
  for (const core::ChatMessage& message : messages) {
    // Null when the content is a list of parts; the system branch and the general case below use
    // this to tell the two forms apart.
    const auto* plain = std::get_if<std::string>(&message.content);
    if (message.role == "system") {
      if (plain) out.system = *plain;
      continue;
    }
    // An assistant message without a tool-call list falls through to the general case, where plain
    // text is sent as a string and not as a block.
    if (message.role == "assistant" && message.tool_calls) {
      Json blocks = Json::array();
      std::string text = core::content_text(message.content);
      if (!text.empty()) blocks.push_back(text_block(std::move(text)));
      for (const core::ToolCall& call : *message.tool_calls) blocks.push_back(tool_use_block(call));
      out.messages.push_back(AnthropicMessage{"assistant", std::move(blocks)});
      continue;
    }
    if (message.role == "tool") {
      Json result = Json{{"type", "tool_result"},
                         {"tool_use_id", message.tool_call_id.value_or("")},
                         {"content", core::content_text(message.content)}};
      // `Json::array` makes the one-element list explicit; with plain braces, a single Json value
      // may be taken as a copy of that value instead of a list.
      out.messages.push_back(AnthropicMessage{"user", Json::array({std::move(result)})});
      continue;
    }
    if (plain) {
      // The parentheses keep this a JSON string, where braces could wrap it in a list.
      out.messages.push_back(AnthropicMessage{message.role, Json(*plain)});
      continue;
    }
    Json blocks = Json::array();
    // `std::get` throws when the variant holds another alternative; plain text has already left
    // through the branch above.
    for (const core::ContentPart& part :
         std::get<std::vector<core::ContentPart>>(message.content)) {
      blocks.push_back(part_block(part));
    }
    out.messages.push_back(AnthropicMessage{message.role, std::move(blocks)});
  }
  return out;
}

AnthropicRequest build_anthropic_request(const core::ChatRequest& request,
                                         std::optional<std::string> system,
                                         std::vector<AnthropicMessage> messages,
                                         std::optional<bool> stream) {
  ThinkingFields thinking = thinking_fields(request);
  AnthropicRequest out;
  out.model = request.model;
  out.messages = std::move(messages);
  // The request's own limit wins either way: 1000 stays 1000 with thinking on.
  out.max_tokens = request.max_tokens.value_or(thinking.on ? 16000 : 4096);
  out.system = std::move(system);
  if (!thinking.on) {
    out.temperature = request.temperature;
    out.top_p = request.top_p;
  }
  out.stream = stream;
  if (request.tools) {
    std::vector<AnthropicTool> tools;
    tools.reserve(request.tools->size());
    for (const core::ChatTool& tool : *request.tools) {
      AnthropicTool converted;
      converted.name = tool.function.name;
      converted.description = tool.function.description;
      // A tool without parameters still gets a schema, the bare `{"type":"object"}`, so
      // `input_schema` is set for each tool.
      converted.input_schema =
          tool.function.parameters ? tool.function.parameters->get() : Json{{"type", "object"}};
      tools.push_back(std::move(converted));
    }
    out.tools = std::move(tools);
  }
  out.thinking = std::move(thinking.thinking);
  out.output_config = std::move(thinking.output_config);
  return out;
}

std::string anthropic_base_url(const ProviderRequestContext& ctx) {
  return ctx.base_url ? *ctx.base_url : std::string(kAnthropicDefaultBaseUrl);
}

std::string anthropic_messages_url(const ProviderRequestContext& ctx) {
  return join_endpoint_url(anthropic_base_url(ctx), ctx.api_path, "/messages");
}

base::http::HttpRequest anthropic_messages_request(std::string url, std::string_view api_key,
                                                   const AnthropicRequest& body,
                                                   const std::optional<CustomHeaders>& headers,
                                                   bool stream) {
  base::http::HttpRequest request = new_request("POST", std::move(url));
  request.headers.push_back({"x-api-key", std::string(api_key)});
  request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  request.headers.push_back({"content-type", "application/json"});
  // Finds the content-type pushed just above and so adds none of its own. Without that line the
  // header would still be sent, added by this call.
  anthropic_request_body(request, body);
  apply_custom_headers(request, headers);
  if (stream) set_identity_encoding(request);
  return request;
}

}  // namespace tarsk::providers
