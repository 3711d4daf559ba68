#pragma once

// Recorded replies of the Anthropic Messages and Gemini generateContent
// services, written the way those services put them on the wire, for the
// loopback fakes of the adapter tests, the end-to-end tests and the SDK
// checks (tests/sdk/), which confirm that the official SDKs read them as
// they read the real services.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::testing {

// One chunk of a streamed OpenAI-style chat completion: choice 0 with
// `delta`, and its finish reason when `finish` is not null.
std::string chat_delta(const nlohmann::ordered_json& delta);
std::string chat_delta(const nlohmann::ordered_json& delta, const nlohmann::ordered_json& finish);

// A streamed Messages reply (after the request has been read): a thinking
// block "Let me check.", the text "Hello" in two deltas, a tool use
// "get_weather" {"city":"Oslo"} (id "toolu_01") sent in two JSON
// fragments, stop reason "tool_use", usage 25 in and 7 out. On the wire:
// "event:" lines, a comment, two pings, CRLF line ends in places and one
// event split across two writes.
void write_anthropic_stream(FakeConnection& connection);

// The body of a streamed Messages reply of one text block: `text` from
// `model`, stop reason "end_turn", usage 3 in and 2 out; each event with its
// "event:" line.
std::string anthropic_text_stream(std::string_view model, std::string_view text);

// One page of the model list: "claude-sonnet-4-5" ("Claude Sonnet 4.5") and
// "claude-haiku-4-5" ("Claude Haiku 4.5"), with the paging members.
std::string anthropic_models_page();

// A streamed generateContent reply (alt=sse): a thought "Planning.", the
// text "Hello" in two events, a function call "get_weather"
// {"city":"Oslo"}, finish reason "STOP", usage 4 prompt, 6 candidates, 12
// total (the last event). CRLF line ends, one event split across writes.
void write_gemini_stream(FakeConnection& connection);

// The model list: "models/gemini-2.5-flash" ("Gemini 2.5 Flash") and
// "models/text-embedding-004" ("Text Embedding 004").
std::string gemini_models_page();

}  // namespace tarsk::testing
