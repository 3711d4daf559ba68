#pragma once

// The chat of the OpenAI-style vendors on the HTTP engine's push face
// (providers/chat_call.hpp): the request `openai_compat_chat` and
// `openai_compat_chat_stream` send, and the reply decoded on the engine
// thread into what they give, with the same texts.

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/adapter.hpp"
#include "providers/chat_call.hpp"
#include "providers/client_limits.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

core::Result<void> openai_compat_start_chat(const HttpClient& default_client,
                                            const ProviderRequestContext& ctx,
                                            const core::ChatRequest& request, OpenAiVendor vendor,
                                            const ClientLimits& limits, ChatCall& call,
                                            ChatCallHandler handler);

}  // namespace tarsk::providers
