#include "cadrel-kit/api/openai.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"
#include "cadrel-kit/utils/uuid.hpp"

namespace cadrel {

namespace json = tarsk::base::json;
namespace unicode = tarsk::base::unicode;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Json chat_message(std::string_view role) {
  Json message = Json::object();
  message["role"] = role;
  return message;
}

void append_messages(Json& out, const ApiMessage& message) {
  if (message.role == ApiRole::Assistant) {
    std::string text;
    Json calls = Json::array();
    for (const auto& block : message.content) {
      if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
        Json call = Json::object();
        call["id"] = use->id;
        call["type"] = "function";
        Json function = Json::object();
        function["name"] = use->name;
        function["arguments"] = json::compact_strict(*use->input).value_or("");
        call["function"] = std::move(function);
        calls.push_back(std::move(call));
      }
    }
    Json chat = chat_message("assistant");
    if (!text.empty()) chat["content"] = std::move(text);
    if (!calls.empty()) chat["tool_calls"] = std::move(calls);
    out.push_back(std::move(chat));
    return;
  }
  bool has_results = false;
  for (const auto& block : message.content)
    has_results = has_results || std::holds_alternative<ToolResultBlock>(block);
  if (has_results) {
    for (const auto& block : message.content) {
      const auto* result = std::get_if<ToolResultBlock>(&block);
      if (result == nullptr) continue;
      std::string text;
      bool first = true;
      for (const auto& item : result->content) {
        const auto* t = std::get_if<ToolResultText>(&item);
        if (t == nullptr) continue;
        if (!first) text += '\n';
        text += t->text;
        first = false;
      }
      Json chat = chat_message("tool");
      chat["content"] = std::move(text);
      chat["tool_call_id"] = result->tool_use_id;
      out.push_back(std::move(chat));
    }
    return;
  }
  std::string text;
  for (const auto& block : message.content)
    if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
  Json chat = chat_message("user");
  chat["content"] = std::move(text);
  out.push_back(std::move(chat));
}

std::optional<std::uint64_t> unsigned_at(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const std::string* string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

struct CallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

}  // namespace

std::string translate_finish_reason(std::string_view reason) {
  if (reason == "stop") return "end_turn";
  if (reason == "tool_calls") return "tool_use";
  if (reason == "length") return "max_tokens";
  return std::string(reason);
}

std::string chat_request_body(const ModelRequest& request) {
  Json messages = Json::array();
  if (request.system && !request.system->empty()) {
    std::string joined;
    for (std::size_t i = 0; i < request.system->size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += (*request.system)[i].text;
    }
    if (!joined.empty()) {
      Json system = chat_message("system");
      system["content"] = std::move(joined);
      messages.push_back(std::move(system));
    }
  }
  for (const auto& message : request.messages) append_messages(messages, message);

  Json body = Json::object();
  // Room for every member, so that none set after the messages copies them.
  json::reserve_members(body, 5);
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  body["messages"] = std::move(messages);
  if (request.tools && !request.tools->empty()) {
    Json tools = Json::array();
    for (const auto& tool : *request.tools) {
      Json function = Json::object();
      function["name"] = tool.name;
      function["description"] = tool.description;
      function["parameters"] = *tool.input_schema;
      Json item = Json::object();
      item["type"] = "function";
      item["function"] = std::move(function);
      tools.push_back(std::move(item));
    }
    body["tools"] = std::move(tools);
  }
  body["stream"] = true;
  return json::compact(body);
}

ModelResponse read_chat_stream(std::string_view body) {
  std::string text;
  std::map<std::uint64_t, CallAccumulator> calls;
  Usage usage;
  std::optional<std::string> stop_reason;

  while (!body.empty()) {
    const auto newline = body.find('\n');
    const std::string_view line = unicode::trim_white_space(body.substr(0, newline));
    body = newline == std::string_view::npos ? std::string_view() : body.substr(newline + 1);
    if (!line.starts_with("data: ")) continue;
    const std::string_view payload = line.substr(6);
    if (payload == "[DONE]") break;
    auto chunk = json::parse(payload);
    if (!chunk || !chunk->is_object()) continue;

    if (auto it = chunk->find("usage"); it != chunk->end() && it->is_object()) {
      if (auto n = unsigned_at(*it, "prompt_tokens")) usage.input_tokens = *n;
      if (auto n = unsigned_at(*it, "completion_tokens")) usage.output_tokens = *n;
    }
    auto choices = chunk->find("choices");
    if (choices == chunk->end() || !choices->is_array()) continue;
    for (const Json& choice : *choices) {
      if (!choice.is_object()) continue;
      if (const std::string* reason = string_at(choice, "finish_reason"))
        stop_reason = translate_finish_reason(*reason);
      auto delta = choice.find("delta");
      if (delta == choice.end() || !delta->is_object()) continue;
      if (const std::string* content = string_at(*delta, "content")) text += *content;
      auto tool_calls = delta->find("tool_calls");
      if (tool_calls == delta->end() || !tool_calls->is_array()) continue;
      for (const Json& piece : *tool_calls) {
        const std::uint64_t index = piece.is_object() ? unsigned_at(piece, "index").value_or(0) : 0;
        CallAccumulator& call = calls[index];
        if (!piece.is_object()) continue;
        if (const std::string* id = string_at(piece, "id")) call.id = *id;
        if (auto function = piece.find("function"); function != piece.end()) {
          if (const std::string* name = string_at(*function, "name")) call.name = *name;
          if (const std::string* arguments = string_at(*function, "arguments"))
            call.arguments += *arguments;
        }
      }
    }
  }

  ModelResponse response;
  if (!text.empty()) response.content.push_back(TextBlock{std::move(text)});
  for (auto& [index, call] : calls) {
    Json input = Json::object();
    if (auto parsed = json::parse(call.arguments)) input = json::read_any(*parsed);
    response.content.push_back(
        ToolUseBlock{call.id.empty() ? "call_" + random_uuid_v4() : std::move(call.id),
                     std::move(call.name), std::move(input)});
  }
  response.stop_reason = std::move(stop_reason);
  response.usage = usage;
  return response;
}

ApiResult ChatCompletionsClient::create_message(const ModelRequest& request, const SdkSender&,
                                                std::stop_token stop) const {
  ApiExchange exchange{.path = "/v1/chat/completions",
                       .headers = {{"authorization", "Bearer " + config_.api_key},
                                   {"content-type", "application/json"}},
                       .body = chat_request_body(request),
                       .prompt_too_long = false};
  auto stream = open_api_exchange(config_, std::move(exchange), stop);
  if (!stream) return std::unexpected(std::move(stream).error());
  std::string bytes;
  for (;;) {
    auto chunk = next_body_chunk(*stream, stop);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    if (bytes.size() + (*chunk)->size() > kMaxChatStreamBodyBytes) {
      stream->cancel();
      return std::unexpected(ApiError::parse("response body exceeds " +
                                             std::to_string(kMaxChatStreamBodyBytes) + " bytes"));
    }
    bytes += **chunk;
  }
  return read_chat_stream(utf8_lossy(bytes));
}

}  // namespace cadrel
