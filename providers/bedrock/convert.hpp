#pragma once

// A chat request as the input of Bedrock's Converse and ConverseStream
// operations: the JSON body with `messages`, `system`, `inferenceConfig` and
// `toolConfig` (each only when there is something to send). Pure: it reads
// the request and refuses, with the first failing check, what Bedrock
// cannot take.
//
// Messages of the same Bedrock role in a row become one message (tool
// results are user messages); system messages become system blocks and do
// not separate the others. Images must be base64 data URLs of PNG, JPEG,
// GIF or WebP in user messages; their bytes go out as canonical base64.

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/types/chat.hpp"

namespace tarsk::providers {

core::Result<nlohmann::ordered_json> bedrock_convert_request(const core::ChatRequest& request);

}  // namespace tarsk::providers
