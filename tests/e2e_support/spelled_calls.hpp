#pragma once

// A loopback OpenAI-style model service for agent runs that makes whatever
// tool calls the prompt spells: the latest user message holding lines
// "CALL {tool} {arguments}" gets the first as the answer, the next once a
// tool result follows it, and so on, one call a turn; then "Done". Title
// requests get 404.
//
//   FakeHttpServer upstream(serve_spelled_calls);
//   ok("agent_query", {..., {"prompt", spelled_call("Read", {{"file_path", "a.txt"}})}});

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::testing {

void serve_spelled_calls(FakeConnection& conn);

// The prompt that makes the service call `tool` with `arguments`.
std::string spelled_call(const std::string& tool, const nlohmann::ordered_json& arguments);
// The prompt of several calls, made in turn within one run.
std::string spelled_calls(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& calls);

}  // namespace tarsk::testing
