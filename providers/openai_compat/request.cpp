/*
 * Turns a provider-neutral chat request into the JSON body of a chat-completions call in two
 * stages. The builder first settles what depends on the variant and the model, namely thinking
 * keys, sampling values and the token-limit key, and stores the outcome in a plain record. The
 * writer then puts that record into JSON in a fixed key order, and the last step places the
 * compact text on an HTTP request. Reserved keys are filtered in both stages, so a record filled
 * without the builder obeys the same rule. The functions keep no state between calls.
 */
#include "providers/openai_compat/request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/json/value.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

// Empty text counts as blank, because all_of is true for an empty range. The unsigned char
// parameter matters: passing a negative char to isspace is undefined behaviour.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// Names are compared exactly, so "temperature" is reserved and "Temperature" is not.
bool is_reserved(std::string_view key) {
  return std::find(kReservedBodyKeys.begin(), kReservedBodyKeys.end(), key) !=
         kReservedBodyKeys.end();
}

// Keeps the shape of the content: a string stays a string and a part list becomes an array, even
// when it is empty.
Json content_json(const core::ChatContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return Json(*text);
  Json parts = Json::array();
  for (const auto& part : std::get<std::vector<core::ContentPart>>(content)) {
    parts.push_back(openai_content_part_json(part));
  }
  return parts;
}

// The list is judged as a whole: one call with a blank id, type or name makes all of them
// unusable. Empty arguments are accepted. Nothing is trimmed, so an id such as " c1 " passes and
// is sent with its spaces.
bool tool_calls_usable(const std::optional<std::vector<core::ToolCall>>& calls) {
  if (!calls || calls->empty()) return false;
  return std::all_of(calls->begin(), calls->end(), [](const core::ToolCall& call) {
    return !is_blank(call.id) && !is_blank(call.type) && !is_blank(call.function.name);
  });
}

// The arguments stay a JSON string and are not parsed, so {"q":1} appears in the body with escaped
// quotes.
Json tool_call_json(const core::ToolCall& call) {
  Json function = Json::object();
  function["name"] = call.function.name;
  function["arguments"] = call.function.arguments;
  Json object = Json::object();
  object["id"] = call.id;
  object["type"] = call.type;
  object["function"] = std::move(function);
  return object;
}

// Matches case-sensitive prefixes: "o3-mini" matches, "O3-mini" does not, and neither does a name
// with something in front of the "o3".
bool model_wants_max_completion_tokens(std::string_view model) {
  return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4") ||
         model.starts_with("gpt-5");
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The type is copied without a check, so a part of an unknown type with neither text nor image
// becomes an object with "type" alone.
Json openai_content_part_json(const core::ContentPart& part) {
  Json object = Json::object();
  object["type"] = part.type;
  if (part.text) object["text"] = *part.text;
  if (part.image_url) {
    Json url = Json::object();
    url["url"] = part.image_url->url;
    object["image_url"] = std::move(url);
  }
  return object;
}

// Chooses the shape of a message by its exact role and by whether its tool calls are usable.
// Fields a branch does not copy are dropped, such as a tool_call_id on a message whose role is not
// "tool".
std::vector<OpenAIChatMessage> convert_openai_messages(
    const std::vector<core::ChatMessage>& messages, bool pass_back_reasoning) {
  std::vector<OpenAIChatMessage> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    OpenAIChatMessage converted;
    converted.role = message.role;
    if (message.role == "tool") {
      // Tool results are flattened to one string, so image parts do not reach the body.
      converted.content = Json(core::content_text(message.content));
      converted.tool_call_id = message.tool_call_id;
    } else if (message.role == "assistant" && tool_calls_usable(message.tool_calls)) {
      converted.tool_calls = message.tool_calls;
      // A message that only calls tools gets no content key at all. The flattened text serves just
      // for this test; what is sent keeps its original shape.
      if (!core::content_text(message.content).empty()) {
        converted.content = content_json(message.content);
      }
      if (pass_back_reasoning && message.reasoning_content) {
        converted.reasoning_content = message.reasoning_content;
      }
    } else {
      // Assistant messages with unusable calls also end up here. They lose the calls and any
      // reasoning, and their content is written even when it is "".
      converted.content = content_json(message.content);
    }
    out.push_back(std::move(converted));
  }
  return out;
}

void merge_extra_body(Json& extra, const std::optional<base::json::JsonBox>& extra_body) {
  if (!extra_body || !extra_body->get().is_object()) return;
  // Indexing an array or a scalar with a string key would throw, so a target that is not an object
  // is replaced first.
  if (!extra.is_object()) extra = Json::object();
  for (const auto& [key, value] : extra_body->get().items()) {
    if (is_reserved(key)) continue;
    extra[key] = value;
  }
}

Json serialize_openai_tool(const core::ChatTool& tool) {
  Json function = Json::object();
  function["name"] = tool.function.name;
  if (tool.function.description) function["description"] = *tool.function.description;
  if (tool.function.parameters) function["parameters"] = tool.function.parameters->get();
  Json object = Json::object();
  object["type"] = tool.type;
  object["function"] = std::move(function);
  return object;
}

OpenAIChatRequest build_openai_chat_request(OpenAiRequestVariant variant,
                                            const core::ChatRequest& request, bool stream) {
  ThinkingContribution thinking = thinking_contribution(variant, request);

  OpenAIChatRequest out;
  Json extra = Json::object();
  // The thinking keys go in before extra_body is merged, which lets extra_body replace one of them
  // while it keeps its earlier place.
  for (auto& [key, value] : thinking.extra_keys) extra[key] = std::move(value.get());
  merge_extra_body(extra, request.extra_body);
  out.extra = std::move(extra);

  out.model = request.model;
  out.messages = convert_openai_messages(request.messages, thinking.pass_back_reasoning);
  // When sampling is omitted, extra_body cannot bring the two values back, because both keys are
  // reserved.
  if (!thinking.omit_sampling) {
    out.temperature = request.temperature;
    out.top_p = request.top_p;
  }
  out.tools = request.tools;
  out.reasoning_effort = std::move(thinking.reasoning_effort);

  // A limit of 0 is treated like an unset one and writes no token key.
  if (request.max_tokens && *request.max_tokens != 0) {
    const std::uint32_t limit = *request.max_tokens;
    switch (variant) {
      case OpenAiRequestVariant::OpenAi: {
        // The flag can only switch the completion key on: an explicit false acts like an unset
        // flag, and "o3" still gets max_completion_tokens.
        const bool completion = request.use_max_completion_tokens.value_or(false) ||
                                model_wants_max_completion_tokens(request.model);
        if (completion) {
          constexpr std::uint32_t kDeepSeekV4Cap = 262144;
          // The cap applies to the completion key alone. For "DeepSeek-V4-Pro" with the flag set,
          // 300000 becomes 262144 and 100000 stays; without the flag, 300000 goes out unchanged as
          // max_tokens.
          const bool capped = lower_ascii(request.model).find("deepseek-v4") != std::string::npos;
          out.max_completion_tokens = capped ? std::min(limit, kDeepSeekV4Cap) : limit;
        } else {
          out.max_tokens = limit;
        }
        break;
      }
      // From here on the variant alone decides the key; the model name and the flag are not
      // consulted.
      case OpenAiRequestVariant::Xai:
        out.max_completion_tokens = limit;
        break;
      case OpenAiRequestVariant::DeepSeek:
      case OpenAiRequestVariant::Glm:
      case OpenAiRequestVariant::SiliconFlow:
        out.max_tokens = limit;
        break;
    }
  }

  out.stream = stream;
  if (stream) out.stream_options = OpenAIStreamOptions{true};
  return out;
}

Json openai_chat_request_json(const OpenAIChatRequest& request) {
  Json body = Json::object();
  // Room for the fixed keys and the extra ones, so that no member set after
  // the messages copies them.
  base::json::reserve_members(body, 10 + (request.extra->is_object() ? request.extra->size() : 0));
  body["model"] = request.model;
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    Json object = Json::object();
    object["role"] = message.role;
    if (message.content) object["content"] = message.content->get();
    if (message.reasoning_content) object["reasoning_content"] = *message.reasoning_content;
    if (message.tool_calls) {
      Json calls = Json::array();
      for (const auto& call : *message.tool_calls) calls.push_back(tool_call_json(call));
      object["tool_calls"] = std::move(calls);
    }
    if (message.tool_call_id) object["tool_call_id"] = *message.tool_call_id;
    messages.push_back(std::move(object));
  }
  body["messages"] = std::move(messages);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.top_p) body["top_p"] = *request.top_p;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.max_completion_tokens) body["max_completion_tokens"] = *request.max_completion_tokens;
  body["stream"] = request.stream;
  if (request.stream_options) {
    Json options = Json::object();
    options["include_usage"] = request.stream_options->include_usage;
    body["stream_options"] = std::move(options);
  }
  // Presence decides, not size: an empty list is written as "tools":[].
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& tool : *request.tools) tools.push_back(serialize_openai_tool(tool));
    body["tools"] = std::move(tools);
  }
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  // The extra keys come last. The builder never lets one of them repeat a
  // fixed key; a record filled by hand is held to the same rule here so that
  // the body never carries a key twice.
  if (request.extra->is_object()) {
    for (const auto& [key, value] : request.extra->items()) {
      if (is_reserved(key)) continue;
      body[key] = value;
    }
  }
  return body;
}

std::string openai_chat_request_text(const OpenAIChatRequest& request) {
  return base::json::compact(openai_chat_request_json(request));
}

void openai_chat_request_body(base::http::HttpRequest& http_request,
                              const OpenAIChatRequest& request) {
  // The text is finished before the HTTP request is touched, so an exception while serialising
  // leaves that request as it was.
  std::string text = openai_chat_request_text(request);
  if (!base::http::find_header(http_request.headers, "content-type")) {
    http_request.headers.push_back({"Content-Type", "application/json"});
  }
  http_request.body = std::move(text);
}

}  // namespace tarsk::providers
