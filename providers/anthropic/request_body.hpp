#pragma once

// The Anthropic Messages request record and its body writer. The Anthropic
// adapter fills the record from a ChatRequest (thinking settings included)
// and writes it with `anthropic_request_body` for both its streaming and its
// non-streaming POST.
//
// Body keys in declaration order: model, messages, max_tokens, system,
// temperature, top_p, stream, tools, thinking, output_config; a member
// without a value is left out, never written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace tarsk::base::http {
struct HttpRequest;
}

namespace tarsk::providers {

struct AnthropicMessage {
  std::string role;
  // The text or the content blocks the adapter made.
  base::json::JsonBox content;
  bool operator==(const AnthropicMessage&) const = default;
};

struct AnthropicTool {
  std::string name;
  std::optional<std::string> description;
  base::json::JsonBox input_schema;
  bool operator==(const AnthropicTool&) const = default;
};

struct AnthropicThinking {
  // "enabled", "adaptive" or "disabled".
  std::string type;
  std::optional<std::uint32_t> budget_tokens;
  bool operator==(const AnthropicThinking&) const = default;
};

struct AnthropicOutputConfig {
  std::string effort;
  bool operator==(const AnthropicOutputConfig&) const = default;
};

struct AnthropicRequest {
  std::string model;
  std::vector<AnthropicMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<std::string> system;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<bool> stream;
  // An empty list is written as an empty array.
  std::optional<std::vector<AnthropicTool>> tools;
  std::optional<AnthropicThinking> thinking;
  std::optional<AnthropicOutputConfig> output_config;
  bool operator==(const AnthropicRequest&) const = default;
};

// The compact JSON text of the body.
std::string anthropic_request_json(const AnthropicRequest& request);

// Makes that text the request's body and adds "content-type:
// application/json" when the request has no content type yet.
void anthropic_request_body(base::http::HttpRequest& http_request, const AnthropicRequest& request);

}  // namespace tarsk::providers
