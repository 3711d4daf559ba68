/*
 * Carries chats to the OpenAI Responses API, and model listing and embeddings to the same service,
 * and turns the replies into the program's own types. The calls that return a whole reply share
 * one path: get a client for the context, build the request, send_checked, read_body, then parse,
 * with the first failure returned as the result. A streamed chat prepares its client and body up
 * front and leaves the sending to a spawned task. There responses_stream_parser passes each
 * server-sent event through one ResponsesStreamState and forwards the chunks that come out. The
 * adapter's one field is its HttpClient.
 */
#include "providers/openai_responses/adapter.hpp"

#include <utility>

#include "base/result.hpp"
#include "core/types/model_heuristics.hpp"
#include "providers/adapter_factories.hpp"
#include "providers/openai_compat/embedding_records.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/openai_responses/events.hpp"
#include "providers/sse_events.hpp"

namespace tarsk::providers {

namespace {

// Model listing and embeddings report the service as the chat-completions
// family does.
constexpr std::string_view kListingErrorLabel = "OpenAI API";

// The context's base wins over the built-in one and is returned unchanged, so a trailing "/"
// survives into what callers append.
std::string api_base(const ProviderRequestContext& ctx) {
  return ctx.base_url ? *ctx.base_url : std::string(vendor_builtin_base_url(OpenAiVendor::OpenAi));
}

core::CoreError parse_error(std::string_view message) {
  return core::CoreError::provider("Parse error: " + std::string(message));
}

// Sends the request; a failed send or a status outside 2xx becomes the error
// of the operation, the response otherwise.
core::Result<ProviderResponse> send_checked(const HttpClient& client,
                                            base::http::HttpRequest request, std::string_view label,
                                            std::stop_token stop) {
  // The stop token travels with the request, so a caller can cancel it.
  auto response = client.send(std::move(request), std::move(stop));
  if (!response) return std::unexpected(request_failed_error(response.error()));
  if (!response->is_success()) {
    // A body that cannot be read counts as empty, so the status is still reported.
    const std::string body = response->text().value_or("");
    return std::unexpected(
        core::CoreError::provider(status_error_text(label, response->status(), body)));
  }
  return std::move(*response);
}

// A failure while reading the body gets the same "Parse error: " prefix as malformed JSON, so
// callers cannot tell the two apart by prefix.
core::Result<std::string> read_body(ProviderResponse& response) {
  auto body = response.bytes();
  if (!body) return std::unexpected(parse_error(describe_http_error(body.error())));
  return std::move(*body);
}

// The listing supplies just an id, so it doubles as the name, and the type and capabilities are
// inferred from it: "text-embedding-3-small" becomes an embedding model.
core::Model listed_model(const ProviderRequestContext& ctx, const std::string& id) {
  core::Model model;
  model.provider_id = ctx.provider_id;
  model.model_id = id;
  model.name = id;
  auto [type, capabilities] = core::infer_model_type(id, id);
  model.model_type = type;
  model.capabilities = std::move(capabilities);
  model.enabled = true;
  return model;
}

}  // namespace

// Each way out sends one final error, has sent a chunk marked done, or finds that the receiver no
// longer takes chunks. Nothing is sent after any of these.
void responses_stream_parser(HttpClient client, std::string url, std::string api_key,
                             std::optional<CustomHeaders> custom_headers, ResponsesRequest body,
                             ChunkSender& out) {
  base::http::HttpRequest request = new_request("POST", std::move(url));
  set_bearer_auth(request, api_key);
  responses_request_body(request, body);
  apply_custom_headers(request, custom_headers);
  // Asks for an uncompressed event stream. chat() does not set this.
  set_identity_encoding(request);

  // Uses the sender's stop token, so a stream that its reader drops also ends a request still in
  // progress.
  auto response = client.send(std::move(request), out.stop_token());
  if (!response) {
    out.send_error(request_failed_error(response.error()));
    return;
  }
  if (!response->is_success()) {
    const std::string text = response->text().value_or("");
    out.send_error(core::CoreError::provider(
        status_error_text(kResponsesErrorLabel, response->status(), text)));
    return;
  }
  // A 2xx status may still carry a web page. This has to be checked before the response is moved
  // into the event parser.
  if (auto page = web_page_instead_of_events(*response, kResponsesErrorLabel)) {
    out.send_error(std::move(*page));
    return;
  }

  // Lives for the whole stream, as later events are read in the light of earlier ones.
  ResponsesStreamState state;
  SseEventStream events = parse_sse_events(std::move(*response));
  while (true) {
    auto item = events.next();
    // No item means that the body ended. A finished reply returns from the loop at its done chunk,
    // so getting here means that the terminal event never came.
    if (!item) {
      out.send_error(stream_ended_without_terminal_error());
      return;
    }
    // The inner result is an error when reading the stream failed, for example on a connection
    // reset.
    if (!*item) {
      out.send_error(std::move(*item).error());
      return;
    }
    auto step = process_responses_event(state, (*item)->event, (*item)->data);
    if (!step) {
      out.send_error(std::move(step).error());
      return;
    }
    // Events such as response.created are valid but yield no chunk.
    if (!*step) continue;
    // Read before the next line moves the chunk away.
    const bool done = (*step)->done;
    // A false result means that the chunk was not taken, so reading on would be pointless. After a
    // done chunk, later events are left unread.
    if (!out.send_chunk(std::move(**step)) || done) return;
  }
}

ChunkStream OpenAiResponsesAdapter::chat_stream(const ProviderRequestContext& ctx,
                                                core::ChatRequest request) const {
  auto client = http_client_for_provider(client_, ctx);
  // A client that cannot be built, say for a malformed proxy host, becomes a stream with a single
  // error, and no task is started.
  if (!client) return ChunkStream::from_error(std::move(client).error());
  std::string url = responses_endpoint_url(ctx);
  ResponsesRequest body = build_responses_request(request, /*stream=*/true);
  // The task owns copies of the key and headers, since it may outlive `ctx`. `mutable` lets it
  // move them on.
  return spawn_provider_stream([client = std::move(*client), url = std::move(url),
                                api_key = ctx.api_key, headers = ctx.custom_headers,
                                body = std::move(body)](ChunkSender& out) mutable {
    responses_stream_parser(std::move(client), std::move(url), std::move(api_key),
                            std::move(headers), std::move(body), out);
  });
}

core::Result<ChatResponse> OpenAiResponsesAdapter::chat(const ProviderRequestContext& ctx,
                                                        core::ChatRequest request) const {
  const std::string url = responses_endpoint_url(ctx);
  const ResponsesRequest body = build_responses_request(request, /*stream=*/false);
  HttpClient client = TRY(http_client_for_provider(client_, ctx));

  base::http::HttpRequest http_request = new_request("POST", url);
  set_bearer_auth(http_request, ctx.api_key);
  responses_request_body(http_request, body);
  apply_custom_headers(http_request, ctx.custom_headers);
  ProviderResponse response =
      TRY(send_checked(client, std::move(http_request), kResponsesErrorLabel, ctx.stop));
  const std::string text = TRY(read_body(response));
  auto reply = parse_responses_response(text);
  if (!reply) return std::unexpected(parse_error(reply.error().message));

  ResponsesOutput output = extract_responses_output(reply->output);
  ChatResponse out;
  // The service may leave out id, model and usage. The id then becomes empty, the model falls back
  // to the requested one, and usage stays unset.
  out.id = reply->id.value_or("");
  out.model = reply->model ? *reply->model : request.model;
  out.content = std::move(output.text);
  out.tool_calls = std::move(output.tool_calls);
  if (reply->usage) {
    out.usage = core::TokenUsage{reply->usage->input_tokens, reply->usage->output_tokens,
                                 reply->usage->total_tokens};
  }
  return out;
}

core::Result<std::vector<core::Model>> OpenAiResponsesAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  HttpClient client = TRY(http_client_for_provider(client_, ctx));
  base::http::HttpRequest request = new_request("GET", models_endpoint_url(api_base(ctx)));
  set_bearer_auth(request, ctx.api_key);
  apply_custom_headers(request, ctx.custom_headers);
  ProviderResponse response =
      TRY(send_checked(client, std::move(request), kListingErrorLabel, ctx.stop));
  const std::string text = TRY(read_body(response));
  auto ids = read_model_entries(text);
  // An unreadable list fails the whole call, with no partial result.
  if (!ids) return std::unexpected(parse_error(ids.error().message));
  std::vector<core::Model> models;
  models.reserve(ids->size());
  for (const std::string& id : *ids) models.push_back(listed_model(ctx, id));
  return models;
}

core::Result<EmbedResponse> OpenAiResponsesAdapter::embed(const ProviderRequestContext& ctx,
                                                          EmbedRequest request) const {
  HttpClient client = TRY(http_client_for_provider(client_, ctx));
  // The base as it is: a trailing "/" is kept.
  base::http::HttpRequest http_request = new_request("POST", api_base(ctx) + "/embeddings");
  set_bearer_auth(http_request, ctx.api_key);
  embedding_request_body(http_request, request);
  apply_custom_headers(http_request, ctx.custom_headers);
  ProviderResponse response =
      TRY(send_checked(client, std::move(http_request), kListingErrorLabel, ctx.stop));
  const std::string text = TRY(read_body(response));
  auto vectors = read_embed_resp(text);
  if (!vectors) return std::unexpected(parse_error(vectors.error().message));
  EmbedResponse out;
  // Measured from the first vector, not taken from the request: [0.5, 1] gives 2, and an empty
  // list gives 0. It must be read before the vectors are moved out below.
  out.dimensions = vectors->empty() ? 0 : vectors->front().size();
  out.embeddings = std::move(*vectors);
  return out;
}

std::unique_ptr<ProviderAdapter> new_openai_responses_adapter() {
  return std::make_unique<OpenAiResponsesAdapter>();
}

}  // namespace tarsk::providers
