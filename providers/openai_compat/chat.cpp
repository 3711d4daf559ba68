/*
 * Sends one chat request to an OpenAI-style endpoint and turns the reply into a ChatResponse.
 * openai_compat_chat settles the URL, body and client first, so a failure there sends nothing. The
 * reply bytes are then parsed and passed to chat_response_from_reply, which does no I/O and works
 * on any reply already read. The first failing step ends the call; nothing is retried here.
 */
#include "providers/openai_compat/chat.hpp"

#include "base/result.hpp"
#include "providers/openai_compat/reply_text.hpp"
#include "providers/openai_compat/request.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream.hpp"

namespace tarsk::providers {

core::Result<ChatResponse> chat_response_from_reply(const OpenAIResponse& reply,
                                                    std::string_view request_model) {
  if (reply.choices.empty()) {
    return std::unexpected(core::CoreError::provider("No choices in response"));
  }
  const OpenAIChoice& choice = reply.choices.front();
  if (!choice.message) return std::unexpected(core::CoreError::provider("No message in choice"));
  const OpenAIMessageResp& message = *choice.message;

  ChatResponse out;
  out.id = reply.id.value_or(std::string());
  if (message.tool_calls)
    out.tool_calls = TRY(convert_reply_tool_calls(*message.tool_calls, reply.id));
  // Only an absent model falls back to the requested one; an empty string from the vendor is kept.
  out.model = reply.model ? *reply.model : std::string(request_model);
  SeenImages seen;
  // A message without text, such as one holding only tool calls, gives empty content, not an
  // error.
  out.content = reply_text_with_images(message, seen).value_or(std::string());
  out.thinking = reasoning_text(message);
  if (reply.usage) {
    // Filled by position, so the order must match the fields of the usage type.
    out.usage = {reply.usage->prompt_tokens, reply.usage->completion_tokens,
                 reply.usage->total_tokens};
  }
  return out;
}

core::Result<ChatResponse> openai_compat_chat(const HttpClient& default_client,
                                              const ProviderRequestContext& ctx,
                                              const core::ChatRequest& request,
                                              OpenAiVendor vendor) {
  const std::string url = TRY(chat_completions_url(vendor, ctx));
  const OpenAIChatRequest body =
      build_openai_chat_request(openai_compat_request_variant(vendor), request, false);
  const HttpClient client = TRY(http_client_for_provider(default_client, ctx));

  base::http::HttpRequest http_request = new_request("POST", url);
  set_bearer_auth(http_request, ctx.api_key);
  openai_chat_request_body(http_request, body);
  apply_custom_headers(http_request, ctx.custom_headers);

  auto response = client.send(std::move(http_request), ctx.stop);
  if (!response) return std::unexpected(request_failed_error(response.error()));
  // Checked before parsing, so an error body is never read as a reply.
  if (!response->is_success()) {
    const int status = response->status();
    // An unreadable error body becomes empty text, so the status is still reported.
    const std::string text = response->text().value_or(std::string());
    return std::unexpected(core::CoreError::provider(
        format_provider_http_error(openai_compat_error_label(vendor), status, text)));
  }
  // Failing to read the body shares the "Parse error: " prefix with malformed content below.
  auto bytes = response->bytes();
  if (!bytes) {
    return std::unexpected(
        core::CoreError::provider("Parse error: " + describe_http_error(bytes.error())));
  }
  auto reply = parse_openai_response(*bytes);
  if (!reply)
    return std::unexpected(core::CoreError::provider("Parse error: " + reply.error().message));
  return chat_response_from_reply(*reply, request.model);
}

}  // namespace tarsk::providers
