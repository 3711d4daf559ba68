/*
 * Runs chats, streamed chats and model listing against AWS Bedrock. Each of these builds its
 * clients from the context, sends one call and reads the reply strictly, turning an unexpected
 * shape into a provider error. Chats go through the runtime client and the listing through the
 * control client. A streamed chat runs as a separate task that decodes event-stream frames, steps
 * a state with each message and reports chunks and errors through its sender. Embeddings are
 * refused.
 */
#include "providers/bedrock/adapter.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/aws/event_stream.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "providers/adapter_factories.hpp"
#include "providers/bedrock/client.hpp"
#include "providers/bedrock/convert.hpp"
#include "providers/bedrock/stream.hpp"

namespace tarsk::providers {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kEventStreamType = "application/vnd.amazon.eventstream";

// The message is made from the failure kind alone, so callers do not see the service's own error
// text here.
core::CoreError request_failed(BedrockFailure failure) {
  return core::CoreError::provider("AWS Bedrock request failed: " +
                                   std::string(bedrock_failure_text(failure)));
}

core::CoreError response_error() { return request_failed(BedrockFailure::Response); }

// The whole JSON body of a successful answer.
core::Result<Json> read_json_reply(ProviderResponse& response) {
  // The status has been dealt with by now, but reading the body can still fail; a timeout is kept
  // apart from other read errors so that the message can name it.
  auto text = response.bytes();
  if (!text) {
    return std::unexpected(request_failed(text.error().kind == base::http::HttpError::Kind::Timeout
                                              ? BedrockFailure::Timeout
                                              : BedrockFailure::Response));
  }
  auto value = base::json::parse(*text);
  // Valid JSON that is not an object, such as an array, is refused too.
  if (!value || !value->is_object()) return std::unexpected(response_error());
  return std::move(*value);
}

// Treats a JSON null like an absent member, so callers need a single null check. The pointer
// refers into the object and is good only while that object lives unchanged.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Never fails a reply over its usage numbers: an absent value, a float or a text counts as 0. A
// value too large for 32 bits is capped instead of wrapping, so 5000000000 gives 4294967295.
std::uint32_t token_count(const Json& usage, std::string_view key) {
  const Json* value = find(usage, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        value->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  return 0;  // negative
}

// A document as JSON: floats that are not finite become null.
Json document_json(const Json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? value : Json(nullptr);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(document_json(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Recursion reaches values at any depth, and the ordered object keeps the members in their
    // order.
    for (const auto& [key, item] : value.items()) out[key] = document_json(item);
    return out;
  }
  return value;
}

// Follows output, message, content. A missing message is an error, whereas a message without
// content gives an empty response.
core::Result<ChatResponse> read_converse_reply(const Json& reply, const std::string& model) {
  const Json* output = find(reply, "output");
  const Json* message = output ? find(*output, "message") : nullptr;
  if (message == nullptr)
    return std::unexpected(core::CoreError::provider("Bedrock returned no message output"));
  const Json* content = find(*message, "content");
  if (content != nullptr && !content->is_array()) return std::unexpected(response_error());

  ChatResponse response;
  // Made from the model name, so it does not tell two replies of one model apart.
  response.id = "bedrock-" + model;
  response.model = model;
  std::vector<core::ToolCall> tool_calls;
  if (content != nullptr) {
    for (const Json& block : *content) {
      // A block is an object with exactly one member, whose key is its kind, as in {"text":"Hi"}.
      // Checking the size first also makes begin() below valid.
      if (!block.is_object() || block.size() != 1) return std::unexpected(response_error());
      const std::string& kind = block.begin().key();
      const Json& value = block.begin().value();
      if (kind == "text") {
        if (!value.is_string()) return std::unexpected(response_error());
        // Text blocks are joined without a separator: "Hel" and "lo" give "Hello".
        response.content += value.get_ref<const std::string&>();
      } else if (kind == "toolUse") {
        const Json* id = find(value, "toolUseId");
        const Json* name = find(value, "name");
        const Json* input = find(value, "input");
        // The id and name are required, but the input is not: without one, or with a null one, the
        // arguments become the text "null".
        if (!id || !id->is_string() || !name || !name->is_string())
          return std::unexpected(response_error());
        tool_calls.push_back(
            core::ToolCall{id->get<std::string>(),
                           "function",
                           {name->get<std::string>(),
                            base::json::compact(input ? document_json(base::json::read_any(*input))
                                                      : Json(nullptr))}});
      } else if (kind == "reasoningContent") {
        // Fails the whole reply, including any text read before this block, so that the caller
        // does not take a partial answer for a complete one.
        return std::unexpected(core::CoreError::provider(
            "AWS Bedrock does not support reasoning content persistence"));
      } else {
        // An unknown kind is an error for the same reason, not something to skip.
        return std::unexpected(
            core::CoreError::provider("AWS Bedrock does not support this response content block"));
      }
    }
  }
  // Assigned only when there are calls, so a plain text reply does not carry an empty list.
  if (!tool_calls.empty()) response.tool_calls = std::move(tool_calls);
  if (const Json* usage = find(reply, "usage")) {
    response.usage = {token_count(*usage, "inputTokens"), token_count(*usage, "outputTokens"),
                      token_count(*usage, "totalTokens")};
  }
  return response;
}

// Accepts null so that the result of find can be passed straight in. The match is exact, including
// case, and entries that are not strings are passed over.
bool has_text(const Json* list, std::string_view text) {
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& item : *list) {
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// Gives none for a model this adapter does not offer: it must be active, produce text and support
// streaming. A summary that lacks one of these members is left out as well, without an error.
std::optional<core::Model> model_from_summary(const ProviderRequestContext& ctx,
                                              const Json& summary) {
  const Json* lifecycle = find(summary, "modelLifecycle");
  const Json* status = lifecycle ? find(*lifecycle, "status") : nullptr;
  if (status == nullptr || *status != "ACTIVE") return std::nullopt;
  if (!has_text(find(summary, "outputModalities"), "TEXT")) return std::nullopt;
  const Json* streaming = find(summary, "responseStreamingSupported");
  // Compares with the JSON value true, so a text "true" or a number does not pass.
  if (streaming == nullptr || *streaming != true) return std::nullopt;
  const Json* id = find(summary, "modelId");
  if (id == nullptr || !id->is_string()) return std::nullopt;

  core::Model model;
  model.provider_id = ctx.provider_id;
  model.model_id = id->get<std::string>();
  const Json* name = find(summary, "modelName");
  // Falls back to the id, so the name is set even when the summary has none.
  model.name = name && name->is_string() ? name->get<std::string>() : model.model_id;
  if (const Json* group = find(summary, "providerName"); group && group->is_string())
    model.group_name = group->get<std::string>();
  model.model_type = core::ModelType::Chat;
  model.capabilities = {core::ModelCapability::TextChat};
  if (has_text(find(summary, "inputModalities"), "IMAGE"))
    model.capabilities.push_back(core::ModelCapability::Vision);
  model.enabled = true;
  return model;
}

// The task behind chat_stream.
void bedrock_stream(bool disable_retries, const ProviderRequestContext& ctx,
                    const core::ChatRequest& request, ChunkSender& out) {
  // The work sits in a lambda so that TRY and the early returns all lead to the one place below
  // that sends the error.
  auto run = [&]() -> core::Result<void> {
    const BedrockClients clients = TRY(bedrock_client(ctx, disable_retries));
    const Json body = TRY(bedrock_convert_request(request));
    // Uses the sender's stop token, not ctx.stop, which chat_stream has cleared.
    auto response =
        clients.runtime.send("POST", bedrock_model_path(request.model, "converse-stream"),
                             base::json::compact(body), kEventStreamType, out.stop_token());
    if (!response) return std::unexpected(request_failed(response.error()));

    // Used once the stream is open, so its wording differs from that of a request that could not
    // be started.
    auto failed = [](BedrockFailure failure) {
      return core::CoreError::provider("Bedrock stream failed: " +
                                       std::string(bedrock_failure_text(failure)));
    };
    BedrockStreamState state;
    // Lives across network pieces, as a frame may begin in one piece and end in a later one.
    base::aws::EventStreamDecoder decoder;
    std::vector<ChunkItem> batch;
    for (;;) {
      base::http::StreamItem item = response->next_chunk();
      if (item.kind == base::http::StreamItem::Kind::Error) {
        return std::unexpected(failed(item.error.kind == base::http::HttpError::Kind::Timeout
                                          ? BedrockFailure::Timeout
                                          : BedrockFailure::Response));
      }
      if (item.kind == base::http::StreamItem::Kind::End) break;
      if (item.kind != base::http::StreamItem::Kind::Data) continue;
      decoder.feed(item.data);
      // One piece can complete several messages, or none; the loop drains them until the decoder
      // needs more bytes.
      for (;;) {
        auto message = decoder.next();
        if (!message) {
          // Chunks decoded before the damage still go out ahead of the error. The result is not
          // needed, as the stream ends either way.
          out.send_all(batch);
          return std::unexpected(failed(BedrockFailure::Response));
        }
        if (!*message) break;
        auto chunk = bedrock_stream_step(state, **message);
        if (!chunk) {
          out.send_all(batch);
          return std::unexpected(std::move(chunk).error());
        }
        // Some messages only change the state and give no chunk.
        if (*chunk) batch.push_back(std::move(**chunk));
      }
      // Sends the chunks of one network piece together. The batch is not cleared here, so the loop
      // relies on send_all taking its items out; otherwise they would be sent again with the next
      // piece. A false result ends the reading, since no one is left to receive.
      if (!batch.empty() && !out.send_all(batch))
        return std::unexpected(core::CoreError::provider("Bedrock stream receiver closed"));
    }
    // A frame cut off by the end of the body is a damaged reply.
    if (decoder.has_partial_message()) return std::unexpected(failed(BedrockFailure::Response));
    // Reached only after a normal end with no partial frame, so a reply that was cut off does not
    // get a closing chunk.
    core::ChatStreamChunk last = TRY(bedrock_stream_finish(state));
    if (!out.send_chunk(std::move(last)))
      return std::unexpected(core::CoreError::provider("Bedrock stream receiver closed"));
    return {};
  };
  if (auto result = run(); !result) out.send_error(std::move(result).error());
}

}  // namespace

std::unique_ptr<ProviderAdapter> new_bedrock_adapter() {
  return std::make_unique<BedrockAdapter>(/*disable_retries=*/false);
}

// One shared instance, made on first use and kept until the program ends, so callers may hold the
// reference. Language rules make its first construction safe across threads.
const BedrockAdapter& single_attempt_bedrock_adapter() {
  static const BedrockAdapter adapter(/*disable_retries=*/true);
  return adapter;
}

core::Result<ChatResponse> BedrockAdapter::chat(const ProviderRequestContext& ctx,
                                                core::ChatRequest request) const {
  const BedrockClients clients = TRY(bedrock_client(ctx, disable_retries_));
  const Json body = TRY(bedrock_convert_request(request));
  auto response = clients.runtime.send("POST", bedrock_model_path(request.model, "converse"),
                                       base::json::compact(body), kJsonType, ctx.stop);
  if (!response) return std::unexpected(request_failed(response.error()));
  // Only a reply that was read and parsed in full gets as far as the conversion below.
  const Json reply = TRY(read_json_reply(*response));
  return read_converse_reply(reply, request.model);
}

ChunkStream BedrockAdapter::chat_stream(const ProviderRequestContext& ctx,
                                        core::ChatRequest request) const {
  // The task can outlive this call, so it works on its own copy of the context without the
  // caller's stop token; stopping is left to the sender's token.
  ProviderRequestContext copy = ctx;
  copy.stop = {};
  // Everything is captured by value, because references to the arguments could dangle once this
  // method returns.
  return spawn_provider_stream([disable_retries = disable_retries_, ctx = std::move(copy),
                                request = std::move(request)](ChunkSender& out) {
    bedrock_stream(disable_retries, ctx, request, out);
  });
}

core::Result<std::vector<core::Model>> BedrockAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  const BedrockClients clients = TRY(bedrock_client(ctx, disable_retries_));
  auto response = clients.control.send("GET", "/foundation-models", "", kJsonType, ctx.stop);
  if (!response) return std::unexpected(request_failed(response.error()));
  const Json reply = TRY(read_json_reply(*response));
  std::vector<core::Model> models;
  const Json* summaries = find(reply, "modelSummaries");
  // No list in the reply means no models, while a list of the wrong type is an error.
  if (summaries == nullptr) return models;
  if (!summaries->is_array()) return std::unexpected(response_error());
  for (const Json& summary : *summaries) {
    // Summaries that do not qualify are dropped one by one and do not fail the listing.
    if (auto model = model_from_summary(ctx, summary)) models.push_back(std::move(*model));
  }
  return models;
}

// Fails without building a client or sending anything.
core::Result<EmbedResponse> BedrockAdapter::embed(const ProviderRequestContext&,
                                                  EmbedRequest) const {
  return std::unexpected(core::CoreError::provider("AWS Bedrock embeddings are not supported"));
}

}  // namespace tarsk::providers
