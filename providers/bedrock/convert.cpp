/*
 * Builds the JSON body for a Bedrock conversation from a chat request, or returns the first
 * refusal. Options that cannot be sent are rejected first; then each message is turned into
 * content blocks and either added to the system list, appended to the last message or started as a
 * new one. Inference settings and tools follow. The helpers keep no state and hand errors up as
 * results, so a failed request yields no partial body.
 */
#include "providers/bedrock/convert.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "providers/data_url.hpp"

namespace tarsk::providers {

namespace {

using Json = nlohmann::ordered_json;

// Provider error for features that cannot be expressed for Bedrock; `invalid_request` gives the
// Validation error for malformed input. Callers see the difference in the error kind, so pick the
// helper with care.
core::CoreError unsupported(std::string_view subject) {
  return core::CoreError::provider("AWS Bedrock does not support " + std::string(subject));
}

core::CoreError invalid_request(std::string message) {
  return core::CoreError::validation(std::move(message));
}

Json text_block(std::string text) { return Json{{"text", std::move(text)}}; }

// Exact, case-sensitive match: "image/PNG" finds nothing. "image/jpg" is accepted as another
// spelling and sent as "jpeg".
std::optional<std::string_view> image_format(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg" || media_type == "image/jpg") return "jpeg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

// Three checks in order: the URL must be a data URL, its media type must be known, and its payload
// must decode. A remote URL is therefore refused before its type matters.
core::Result<Json> image_block(const std::string& url) {
  auto data_url = parse_data_url(url);
  if (!data_url) return std::unexpected(unsupported("remote image URLs; use a Base64 data URL"));
  auto format = image_format(data_url->media_type);
  if (!format)
    return std::unexpected(
        invalid_request("Unsupported Bedrock image MIME type: " + data_url->media_type));
  // Decoding validates the payload; the bytes are then encoded afresh instead of passing the
  // caller's text on.
  auto bytes = base::base64_decode(data_url->payload);
  if (!bytes) return std::unexpected(invalid_request("Invalid Base64 image data"));
  return Json{
      {"image",
       {{"format", std::string(*format)},
        {"source", {{"bytes", base::base64_encode(std::span<const std::uint8_t>(*bytes))}}}}}};
}

// Blocks keep the order of the parts. `assistant` only decides whether images are refused. Plain
// string content gives one text block even when the string is empty, while an empty part list
// gives an empty array.
core::Result<Json> content_blocks(const core::ChatContent& content, bool assistant) {
  Json blocks = Json::array();
  if (const auto* text = std::get_if<std::string>(&content)) {
    blocks.push_back(text_block(*text));
    return blocks;
  }
  for (const core::ContentPart& part : std::get<std::vector<core::ContentPart>>(content)) {
    // Text wins: a part with both a text and an image sends the text and drops the image. The
    // part's type name is not consulted.
    if (part.text) {
      blocks.push_back(text_block(*part.text));
      continue;
    }
    if (!part.image_url)
      return std::unexpected(invalid_request("Bedrock content part has no supported content"));
    if (assistant) return std::unexpected(unsupported("images in assistant messages"));
    auto block = image_block(part.image_url->url);
    if (!block) return std::unexpected(std::move(block).error());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// The text of a system or tool message's parts; the first part without text
// is refused with `refusal`.
core::Result<std::vector<std::string>> part_texts(const core::ChatContent& content,
                                                  std::string_view refusal) {
  // Plain string content counts as a single part, so callers handle both forms alike.
  if (const auto* text = std::get_if<std::string>(&content)) return std::vector{*text};
  std::vector<std::string> texts;
  for (const core::ContentPart& part : std::get<std::vector<core::ContentPart>>(content)) {
    if (!part.text) return std::unexpected(unsupported(refusal));
    texts.push_back(*part.text);
  }
  return texts;
}

// Narrows to a float, since the range test alone would still leave double digits in the JSON.
// `name` goes into the error text.
core::Result<Json> checked_f32(double value, std::string_view name) {
  // NaN and infinity are refused here. So is 1e39, because the largest float is about 3.4e38; the
  // cast below therefore stays in range.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
    return std::unexpected(invalid_request(std::string(name) + " is outside the supported range"));
  return base::json::f32_json(static_cast<float>(value));
}

}  // namespace

core::Result<Json> bedrock_convert_request(const core::ChatRequest& request) {
  // Tests presence, not value: a thinking budget of 0 is refused too.
  if (request.thinking_budget || request.thinking_level || request.reasoning_profile)
    return std::unexpected(unsupported("extended thinking"));
  // An empty object asks for nothing and passes.
  if (request.extra_body && request.extra_body->get().is_object() &&
      !request.extra_body->get().empty())
    return std::unexpected(unsupported("extra_body"));

  Json system = Json::array();
  Json messages = Json::array();
  for (const core::ChatMessage& message : request.messages) {
    Json blocks;
    std::string role;
    if (message.role == "system") {
      auto texts = part_texts(message.content, "images in system messages");
      if (!texts) return std::unexpected(std::move(texts).error());
      for (std::string& text : *texts) system.push_back(text_block(std::move(text)));
      // Leaves `messages` untouched, so user messages on both sides of a system message still
      // count as neighbours and merge.
      continue;
    }
    if (message.role == "user" || message.role == "assistant") {
      role = message.role;
      auto converted = content_blocks(message.content, role == "assistant");
      if (!converted) return std::unexpected(std::move(converted).error());
      blocks = std::move(*converted);
    } else if (message.role == "tool") {
      // An empty id is treated like a missing one, since the result could not be matched to its
      // tool use.
      if (!message.tool_call_id || message.tool_call_id->empty())
        return std::unexpected(invalid_request("Tool result is missing tool_call_id"));
      auto texts = part_texts(message.content, "images in tool results");
      if (!texts) return std::unexpected(std::move(texts).error());
      // Several text parts become one block with line breaks between them: "x" and "y" give
      // "x\ny".
      std::string joined;
      for (std::size_t i = 0; i < texts->size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += (*texts)[i];
      }
      // From here on the local `role` and `message.role` differ for tool results. Merging uses the
      // first, the tool-call check below the second.
      role = "user";
      blocks = Json::array({Json{{"toolResult",
                                  {{"toolUseId", *message.tool_call_id},
                                   {"content", Json::array({text_block(std::move(joined))})}}}}});
    } else {
      return std::unexpected(invalid_request("Unsupported Bedrock message role: " + message.role));
    }

    if (message.reasoning_content)
      return std::unexpected(unsupported("reasoning content persistence"));
    // A list that is present but empty still takes this branch, so it is refused on a user
    // message.
    if (message.tool_calls) {
      if (message.role != "assistant")
        return std::unexpected(invalid_request("Tool calls are only valid on assistant messages"));
      // Drops empty text blocks beside tool calls, as in an assistant message with content "" and
      // one call. Only zero-length text goes; " " is kept.
      Json kept = Json::array();
      for (Json& block : blocks) {
        if (block.contains("text") && block["text"].get_ref<const std::string&>().empty()) continue;
        kept.push_back(std::move(block));
      }
      blocks = std::move(kept);
      for (const core::ToolCall& call : *message.tool_calls) {
        // Arguments arrive as text but are sent as a JSON value, so they must parse. Empty
        // arguments are an error, not an empty object.
        auto input = base::json::parse(call.function.arguments);
        if (!input)
          return std::unexpected(
              invalid_request("Invalid tool arguments JSON: " + input.error().message));
        blocks.push_back(Json{{"toolUse",
                               {{"toolUseId", call.id},
                                {"name", call.function.name},
                                {"input", base::json::read_any(*input)}}}});
      }
    }

    // Joins neighbours of equal role: two tool results followed by a user text become one user
    // message with three blocks, in that order.
    if (!messages.empty() && messages.back()["role"] == role) {
      Json& content = messages.back()["content"];
      for (Json& block : blocks) content.push_back(std::move(block));
    } else {
      messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
    }
  }

  Json body = Json::object();
  // Room for every member, so that none set after the messages copies them.
  base::json::reserve_members(body, 4);
  // Set even when the list is empty, unlike the other three members.
  body["messages"] = std::move(messages);
  if (!system.empty()) body["system"] = std::move(system);

  Json inference = Json::object();
  if (request.max_tokens) {
    // The limit is the largest signed 32-bit value: 2147483647 passes and 2147483648 is refused.
    // The cast keeps the comparison unsigned.
    if (*request.max_tokens > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(invalid_request("max_tokens exceeds Bedrock limit"));
    inference["maxTokens"] = *request.max_tokens;
  }
  if (request.temperature) {
    auto value = checked_f32(*request.temperature, "temperature");
    if (!value) return std::unexpected(std::move(value).error());
    inference["temperature"] = std::move(*value);
  }
  if (request.top_p) {
    auto value = checked_f32(*request.top_p, "top_p");
    if (!value) return std::unexpected(std::move(value).error());
    inference["topP"] = std::move(*value);
  }
  // Left out when no setting was given, so no empty object is sent.
  if (!inference.empty()) body["inferenceConfig"] = std::move(inference);

  if (request.tools && !request.tools->empty()) {
    Json tools = Json::array();
    for (const core::ChatTool& tool : *request.tools) {
      if (tool.type != "function")
        return std::unexpected(invalid_request("Unsupported Bedrock tool type: " + tool.type));
      Json spec = Json::object();
      spec["name"] = tool.function.name;
      if (tool.function.description) spec["description"] = *tool.function.description;
      // A missing schema and a JSON null are treated alike; both are replaced by the minimal
      // schema {"type":"object"}.
      const bool has_schema =
          tool.function.parameters && !tool.function.parameters->get().is_null();
      spec["inputSchema"] = {
          {"json", has_schema ? tool.function.parameters->get() : Json{{"type", "object"}}}};
      tools.push_back(Json{{"toolSpec", std::move(spec)}});
    }
    body["toolConfig"] = {{"tools", std::move(tools)}};
  }
  return body;
}

}  // namespace tarsk::providers
