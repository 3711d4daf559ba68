#pragma once

// The params of "elicitation/create": "message" (required), the mode ("mode":
// "form" with "requestedSchema", "url" with "elicitationId" and "url", or any
// other text), the scope (a session scope "sessionId" with an optional
// "toolCallId", or a request scope "requestId"; one is required) and
// "_meta".
//
// The requested schema is read as far as the form's shape: "type" ("object"
// when absent), "title", "description", "properties" (property id →
// property schema; each an object whose "type" is text, kept whole in the
// order written for the form builder to read), "required" (texts), "_meta".
// A property that is not such an object fails the request.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp-client/schema/fields.hpp"

namespace tarsk::acp::schema {

struct ElicitationSchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::pair<std::string, JsonBox>> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<JsonBox> meta;
};

struct ElicitationFormMode {
  ElicitationSchema requested_schema;
};
struct ElicitationUrlMode {
  std::string elicitation_id;
  std::string url;
};
struct ElicitationOtherMode {
  std::string mode;
};

struct ElicitationSessionScope {
  std::string session_id;
  std::optional<std::string> tool_call_id;
};
struct ElicitationRequestScope {
  JsonBox request_id;  // a string or an integer
};

struct CreateElicitationRequest {
  std::string message;
  std::variant<ElicitationFormMode, ElicitationUrlMode, ElicitationOtherMode> mode;
  std::variant<ElicitationSessionScope, ElicitationRequestScope> scope;
  std::optional<JsonBox> meta;

  // The session the request belongs to; none for a request scope.
  const ElicitationSessionScope* session() const {
    return std::get_if<ElicitationSessionScope>(&scope);
  }
};

ReadResult<CreateElicitationRequest> read_create_elicitation(const Json& value);

}  // namespace tarsk::acp::schema

namespace tarsk::acp::schema {

// The result of "elicitation/create": "action" ("accept", "decline",
// "cancel"), "content" (only with accept, when set: field → text, integer,
// number (null when not finite), boolean or list of texts) and "_meta" when
// set.
struct CreateElicitationResponse {
  enum class Action { Accept, Decline, Cancel };
  Action action = Action::Cancel;
  std::optional<JsonBox> content;
  std::optional<JsonBox> meta;
};

Json elicitation_response_json(const CreateElicitationResponse& response);

}  // namespace tarsk::acp::schema
