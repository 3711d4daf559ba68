/*
 * Turns the raw parts of an API request into typed values or into the answer that refuses them.
 * For a chat request, the content type check comes first and needs only the headers; the body
 * result is then mapped to a parsed request or to a status that tells apart size, read, syntax and
 * data errors. The Gemini path segment is decoded, checked as UTF-8 and split on its own. Most
 * refusals are plain text, but an unsupported Gemini operation uses the gateway's JSON error. No
 * state is shared between calls.
 */
#include "gateway/chat/request_extraction.hpp"

#include <utility>

#include "base/http/content_type.hpp"
#include "base/unicode.hpp"
#include "gateway/chat/chat_body_reader.hpp"
#include "gateway/chat/gateway_api_error.hpp"
#include "gateway/routes.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

GatewayResponse rejection(int status, std::string body) {
  return GatewayResponse::text(status, std::string(kPlainText), std::move(body));
}

// Upper-case letters are not accepted, so the check relies on the media type having been
// lower-cased before it gets here.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  const auto media = base::http::media_type_of(content_type);
  if (!media) return false;
  const std::size_t slash = media->find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(*media).substr(0, slash);
  const std::string_view subtype = std::string_view(*media).substr(slash + 1);
  if (type != "application" || subtype.empty()) return false;
  // Every character must be a token character before the suffix is looked at: "vnd.api+json"
  // passes, while "a b+json" fails on its space.
  for (char c : subtype) {
    if (!token_char(c)) return false;
  }
  // The size test refuses a bare "+json", which is five characters long and has nothing before the
  // suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<GatewayResponse> refuse_chat_content_type(const GatewayRequest& request) {
  if (is_json_content_type(request.header("content-type"))) return std::nullopt;
  return rejection(415, "Expected request with `Content-Type: application/json`");
}

ChatExtraction chat_request_from_body(BodyRead body) {
  if (!body) {
    // Only exceeding the limit gives 413, with a fixed text; other read failures give 400 and
    // carry the reader's own text.
    const bool too_large = body.error().kind == BodyReadError::Kind::TooLarge;
    return rejection(too_large ? 413 : 400,
                     "Failed to buffer the request body: " +
                         (too_large ? std::string(kBodyLimitText) : body.error().text));
  }
  auto read = read_chat_request_body(*body);
  if (read) return std::move(*read);
  const ChatBodyError& error = read.error();
  if (error.kind == ChatBodyError::Kind::Syntax) {
    return rejection(400, "Failed to parse the request body as JSON: " + error.message);
  }
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  // The path is empty when the error has no place to name; the message then follows the prefix
  // directly.
  if (!error.path.empty()) text += error.path + ": ";
  return rejection(422, text + error.message);
}

std::variant<GeminiModelAction, GatewayResponse> parse_gemini_model_action(
    std::string_view segment) {
  // Decoding comes before both the UTF-8 check and the split, so an escaped colon separates just
  // like a plain one.
  const std::string decoded = percent_decode(segment);
  if (!base::unicode::validate_utf8(decoded)) {
    return rejection(400, "Invalid URL: Invalid UTF-8 in `model_action`");
  }
  const std::size_t colon = decoded.rfind(':');
  if (colon != std::string::npos) {
    const std::string_view operation = std::string_view(decoded).substr(colon + 1);
    // The model is taken as it stands, even when empty. The default operation set here never
    // leaves the function: each return of `action` follows an assignment, and an unknown operation
    // falls through to the 404.
    GeminiModelAction action{decoded.substr(0, colon)};
    if (operation == "generateContent") {
      action.operation = NativeOperation::GeminiGenerateContent;
      return action;
    }
    if (operation == "streamGenerateContent") {
      action.operation = NativeOperation::GeminiStreamGenerateContent;
      return action;
    }
    if (operation == "countTokens") {
      action.operation = NativeOperation::GeminiCountTokens;
      return action;
    }
  }
  return gateway_api_error(404, "Unsupported Gemini native operation");
}

}  // namespace tarsk::gateway
