#pragma once

// The non-streaming chat of the OpenAI-style vendors: one POST with
// streaming off, the whole JSON reply, and its first choice as a
// ChatResponse.

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/adapter.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_compat/reply_records.hpp"

namespace tarsk::providers {

// The ChatResponse of a reply that has been read. Fails with "No choices in
// response", "No message in choice" (the first choice only counts) or the
// tool-call errors of convert_reply_tool_calls. `request_model` stands in
// for a reply without a model.
core::Result<ChatResponse> chat_response_from_reply(const OpenAIResponse& reply,
                                                    std::string_view request_model);

// Failures: the client's construction error unchanged; "Base URL is
// required" for a custom provider without one; "Request failed: {}";
// format_provider_http_error for a non-success status; "Parse error: {}"
// for a body that does not read as a reply; then those of
// chat_response_from_reply.
core::Result<ChatResponse> openai_compat_chat(const HttpClient& default_client,
                                              const ProviderRequestContext& ctx,
                                              const core::ChatRequest& request,
                                              OpenAiVendor vendor);

}  // namespace tarsk::providers
