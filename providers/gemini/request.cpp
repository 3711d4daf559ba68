/*
 * Turns a chat request into the JSON body of a Gemini generateContent call, in two stages.
 * build_gemini_request first fills plain records: messages become conversation turns, sampling and
 * thinking settings a generation config, chat tools function declarations. gemini_request_json
 * then writes those records out, and gemini_request_body puts the text into an HTTP request. No
 * state is kept between calls, and content that cannot be converted is dropped or replaced by a
 * fallback without an error being returned.
 */
#include "providers/gemini/request.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

#include "base/http/request.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "providers/data_url.hpp"
#include "providers/openai_compat/thinking.hpp"

namespace tarsk::providers {

namespace {

using Json = nlohmann::ordered_json;

// A text as a JSON value; a repeated key keeps its first place and its last
// value. None when the text is not one JSON value.
std::optional<Json> parse_json_text(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  return base::json::read_any(*parsed);
}

GeminiPart text_part(std::string text) {
  GeminiPart part;
  part.text = std::move(text);
  return part;
}

std::vector<GeminiPart> content_parts(const core::ChatContent& content) {
  std::vector<GeminiPart> parts;
  if (const auto* plain = std::get_if<std::string>(&content)) {
    parts.push_back(text_part(*plain));
    return parts;
  }
  // Parts that do not convert are skipped, so a message holding only a web image ends with an
  // empty list, not an error.
  for (const core::ContentPart& part : std::get<std::vector<core::ContentPart>>(content)) {
    if (auto converted = gemini_content_part(part)) parts.push_back(std::move(*converted));
  }
  return parts;
}

// Matches substrings of the lower-cased id: models/Gemini-3.1-Flash has "3.", learnlm-2-3-x has
// "-3-", while gemini-2.5-flash has none of the three and takes the budget style.
bool model_uses_thinking_level(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) c = base::unicode::ascii_lower(c);
  return lower.find("3.") != std::string::npos || lower.find("gemini-3") != std::string::npos ||
         lower.find("-3-") != std::string::npos;
}

std::optional<GeminiThinkingConfig> thinking_config(const core::ChatRequest& request) {
  using S = ThinkingParamStyle;
  // The model id only supplies the default style; one named by the request can replace it, which
  // is why the switch below tests the resolved style and not the model.
  const auto resolved = resolve_thinking_params(request, model_uses_thinking_level(request.model)
                                                             ? S::gemini_thinking_level
                                                             : S::gemini_thinking_budget);
  if (!resolved) return std::nullopt;
  GeminiThinkingConfig config;
  switch (resolved->style) {
    case S::gemini_thinking_level:
      config.thinking_level = resolved->gemini_level;
      break;
    // These styles express thinking as a token count, so each is sent as thinkingBudget; the count
    // may be absent, which leaves the configuration empty.
    case S::gemini_thinking_budget:
    case S::anthropic_budget_tokens:
    case S::siliconflow_enable_thinking:
      config.thinking_budget = resolved->budget_tokens;
      break;
    default:
      break;  // a style of another vendor: an empty configuration
  }
  return config;
}

Json generation_config_json(const GeminiGenerationConfig& config) {
  Json out = Json::object();
  // Each test is for presence, not for a non-zero value, so a temperature of 0 or a thinkingBudget
  // of 0 is still written.
  if (config.temperature) out["temperature"] = *config.temperature;
  if (config.top_p) out["topP"] = *config.top_p;
  if (config.max_output_tokens) out["maxOutputTokens"] = *config.max_output_tokens;
  if (config.thinking_config) {
    Json thinking = Json::object();
    if (config.thinking_config->thinking_budget) {
      thinking["thinkingBudget"] = *config.thinking_config->thinking_budget;
    }
    if (config.thinking_config->thinking_level) {
      thinking["thinkingLevel"] = *config.thinking_config->thinking_level;
    }
    out["thinkingConfig"] = std::move(thinking);
  }
  return out;
}

Json tool_json(const GeminiTool& tool) {
  Json declarations = Json::array();
  for (const GeminiFunctionDeclaration& declaration : tool.function_declarations) {
    Json entry = Json{{"name", declaration.name}, {"description", declaration.description}};
    if (declaration.parameters) entry["parameters"] = declaration.parameters->get();
    declarations.push_back(std::move(entry));
  }
  // The library reads a brace list of pairs that start with a string as an object, so this single
  // pair becomes a one-key object.
  return Json{{"functionDeclarations", std::move(declarations)}};
}

}  // namespace

std::optional<GeminiPart> gemini_content_part(const core::ContentPart& part) {
  // Text is looked at first: a part with both a caption and an image gives only the caption. The
  // part's type is not consulted.
  if (part.text) return text_part(*part.text);
  if (!part.image_url) return std::nullopt;
  auto split = parse_data_url(part.image_url->url);
  if (!split) return std::nullopt;
  GeminiPart out;
  out.inline_data = GeminiInlineData{std::move(split->media_type), std::move(split->payload)};
  return out;
}

GeminiConversation gemini_convert_request(const std::vector<core::ChatMessage>& messages) {
  // The names are gathered in a pass of their own because a functionResponse needs the function's
  // name while a tool message has only the call id. If c1 is used for first_name and then
  // later_name, every c1 result is sent as later_name.
  std::map<std::string, std::string, std::less<>> names_by_call_id;
  for (const core::ChatMessage& message : messages) {
    if (!message.tool_calls) continue;
    for (const core::ToolCall& call : *message.tool_calls) {
      names_by_call_id[call.id] = call.function.name;
    }
  }

  GeminiConversation out;
  for (const core::ChatMessage& message : messages) {
    if (message.role == "system") {
      out.system_instruction = GeminiContent{std::nullopt, content_parts(message.content)};
      continue;
    }
    if (message.role == "tool") {
      std::string name = "unknown";
      if (message.tool_call_id) {
        if (auto it = names_by_call_id.find(*message.tool_call_id); it != names_by_call_id.end()) {
          name = it->second;
        }
      }
      const std::string text = core::content_text(message.content);
      // Any JSON value passes as it is: the text 42 becomes the number 42. Plain words and an
      // empty text do not parse and are wrapped, the latter as {"result":""}.
      Json response = parse_json_text(text).value_or(Json{{"result", text}});
      GeminiPart part;
      part.function_response = GeminiFunctionResponse{std::move(name), std::move(response)};
      out.contents.push_back(GeminiContent{"user", {std::move(part)}});
      continue;
    }
    // The list needs only to be present: an empty one also comes here and, with no text, gives a
    // model turn without parts instead of one with an empty text part.
    if (message.role == "assistant" && message.tool_calls) {
      GeminiContent content{"model", {}};
      std::string text = core::content_text(message.content);
      if (!text.empty()) content.parts.push_back(text_part(std::move(text)));
      for (const core::ToolCall& call : *message.tool_calls) {
        GeminiPart part;
        // Unparsable arguments become an empty object; parsed ones are kept whatever their type,
        // arrays included.
        part.function_call = GeminiFunctionCall{
            call.function.name, parse_json_text(call.function.arguments).value_or(Json::object())};
        content.parts.push_back(std::move(part));
      }
      out.contents.push_back(std::move(content));
      continue;
    }
    out.contents.push_back(GeminiContent{message.role == "assistant" ? "model" : message.role,
                                         content_parts(message.content)});
  }
  return out;
}

std::optional<GeminiGenerationConfig> gemini_generation_config(const core::ChatRequest& request) {
  GeminiGenerationConfig config;
  config.temperature = request.temperature;
  config.top_p = request.top_p;
  config.max_output_tokens = request.max_tokens;
  config.thinking_config = thinking_config(request);
  // A thinking configuration with neither member set still counts as present here, so the body
  // then carries an empty thinkingConfig object.
  if (!config.temperature && !config.top_p && !config.max_output_tokens &&
      !config.thinking_config) {
    return std::nullopt;
  }
  return config;
}

std::optional<std::vector<GeminiTool>> gemini_tools(
    const std::optional<std::vector<core::ChatTool>>& tools) {
  if (!tools) return std::nullopt;
  GeminiTool tool;
  tool.function_declarations.reserve(tools->size());
  for (const core::ChatTool& chat_tool : *tools) {
    tool.function_declarations.push_back(GeminiFunctionDeclaration{
        chat_tool.function.name, chat_tool.function.description.value_or(""),
        chat_tool.function.parameters});
  }
  return std::vector<GeminiTool>{std::move(tool)};
}

GeminiRequest build_gemini_request(const core::ChatRequest& request) {
  GeminiConversation conversation = gemini_convert_request(request.messages);
  GeminiRequest out;
  out.contents = std::move(conversation.contents);
  out.system_instruction = std::move(conversation.system_instruction);
  out.generation_config = gemini_generation_config(request);
  out.tools = gemini_tools(request.tools);
  return out;
}

std::string gemini_request_json(const GeminiRequest& request) {
  // Members are written in the order they are added, so the assignments below fix the key order.
  // The reserved room of four matches the four possible keys and has to grow with them.
  Json body = Json::object();
  // Room for every member, so that none set after the messages copies them.
  base::json::reserve_members(body, 4);
  Json contents = Json::array();
  for (const GeminiContent& content : request.contents)
    contents.push_back(gemini_content_json(content));
  body["contents"] = std::move(contents);
  if (request.system_instruction)
    body["systemInstruction"] = gemini_content_json(*request.system_instruction);
  if (request.generation_config)
    body["generationConfig"] = generation_config_json(*request.generation_config);
  if (request.tools) {
    Json tools = Json::array();
    for (const GeminiTool& tool : *request.tools) tools.push_back(tool_json(tool));
    body["tools"] = std::move(tools);
  }
  return base::json::compact(body);
}

void gemini_request_body(base::http::HttpRequest& http_request, const GeminiRequest& request) {
  http_request.body = gemini_request_json(request);
  if (!base::http::find_header(http_request.headers, "content-type")) {
    http_request.headers.push_back({"Content-Type", "application/json"});
  }
}

}  // namespace tarsk::providers
