/*
 * Builds canned replies in the wire formats of several model services, some as text for the caller
 * to send, others written straight to a FakeConnection. The two functions that write send the
 * head, the scripted events and the last chunk, so a script calls one of them after reading a
 * request and adds nothing to that response. Their chunk borders do not always match event
 * borders, so a client has to assemble events from the bytes and not take each chunk for one
 * event.
 */
#include "tests/support/fake_model_services.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace tarsk::testing {

namespace {

const Headers kEventStream = {{"Content-Type", "text/event-stream; charset=utf-8"},
                              {"Cache-Control", "no-cache"}};

}  // namespace

// Passes a null finish, which leaves finish_reason out altogether.
std::string chat_delta(const nlohmann::ordered_json& delta) {
  return chat_delta(delta, nlohmann::ordered_json());
}

// A delta {"content":"Hi"} with the finish "stop" gives one choice holding index 0, the delta and
// finish_reason "stop", in that order, as ordered_json keeps the order of insertion.
std::string chat_delta(const nlohmann::ordered_json& delta, const nlohmann::ordered_json& finish) {
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", delta}};
  if (!finish.is_null()) choice["finish_reason"] = finish;
  return base::json::compact(
      nlohmann::ordered_json{{"choices", nlohmann::ordered_json::array({choice})}});
}

// Returns six events with the whole text in a single delta. They are only the body: the caller
// chooses the head and how the bytes are cut.
std::string anthropic_text_stream(std::string_view model, std::string_view text) {
  using Json = nlohmann::ordered_json;
  // Takes the data by value and adds the type to its own copy, so the name in the event line and
  // the one in the JSON cannot differ. The type comes last in the object, after the keys passed
  // in.
  const auto event = [](const char* type, Json data) {
    data["type"] = type;
    return sse_frame(base::json::compact(data), type);
  };
  return event("message_start", {{"message",
                                  {{"id", "msg_1"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", model},
                                   {"content", Json::array()},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}}}}) +
         event("content_block_start",
               {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         event("content_block_delta",
               {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("content_block_stop", {{"index", 0}}) +
         event("message_delta",
               {{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 2}}}}) +
         event("message_stop", Json::object());
}

// Streams three content blocks: thinking at index 0, text at 1 and a tool call at 2. Joined, their
// deltas give "Let me check.", "Hello" and {"city":"Oslo"}. Results of the writes are ignored, so
// when the client leaves early the remaining ones simply fail.
void write_anthropic_stream(FakeConnection& c) {
  c.write_chunked_head(200, kEventStream);
  // This event ends its lines with CRLF, the later ones with LF alone; a parser has to accept both
  // within one stream.
  c.write_chunk(
      "event: message_start\r\n"
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[],"
      "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":25,"
      "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":1}}}\r\n"
      "\r\n");
  // One chunk with two things in it: a comment, which is a line starting with a colon and carries
  // no event, and a complete ping.
  c.write_chunk(": keep-alive\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n");
  c.write_sse(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
      "content_block_start");
  c.write_sse(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me check."}})",
      "content_block_delta");
  // The signature belongs to the thinking block and comes as a delta of its own before that block
  // stops.
  c.write_sse(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM"}})",
      "content_block_delta");
  c.write_sse(R"({"type":"content_block_stop","index":0})", "content_block_stop");
  c.write_sse(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
      "content_block_start");
  // One event cut inside its JSON. It is complete only when the second chunk brings the rest and
  // the blank line.
  c.write_chunk("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,");
  c.write_chunk("\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n");
  c.write_sse(
      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lo"}})",
      "content_block_delta");
  c.write_sse(R"({"type":"content_block_stop","index":1})", "content_block_stop");
  // A ping between two blocks has no index and must not disturb the block count.
  c.write_sse(R"({"type": "ping"})", "ping");
  c.write_sse(
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01","name":"get_weather","input":{}}})",
      "content_block_start");
  // The tool's input comes as pieces of JSON text; neither piece parses alone, so they have to be
  // joined before parsing.
  c.write_sse(
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})",
      "content_block_delta");
  c.write_sse(
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"Oslo\"}"}})",
      "content_block_delta");
  c.write_sse(R"({"type":"content_block_stop","index":2})", "content_block_stop");
  c.write_sse(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})",
      "message_delta");
  c.write_sse(R"({"type":"message_stop"})", "message_stop");
  c.end_chunks();
}

// A single page: has_more is false, and first_id and last_id repeat the ids of the two entries, so
// they change together with the list.
std::string anthropic_models_page() {
  return R"({"data":[{"type":"model","id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5",)"
         R"("created_at":"2025-09-29T00:00:00Z"},{"type":"model","id":"claude-haiku-4-5",)"
         R"("display_name":"Claude Haiku 4.5","created_at":"2025-10-15T00:00:00Z"}],)"
         R"("has_more":false,"first_id":"claude-sonnet-4-5","last_id":"claude-haiku-4-5"})";
}

// Unlike the Anthropic stream, this one has no event names and no closing event: finishReason in
// the last event and the end of the body mark the end. The parts are a thought, "Hel" and "lo",
// and a function call.
void write_gemini_stream(FakeConnection& c) {
  c.write_chunked_head(200, kEventStream);
  c.write_chunk(
      "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Planning.\",\"thought\": "
      "true}],\"role\": \"model\"},\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 4,"
      "\"totalTokenCount\": 4},\"modelVersion\": \"gemini-2.5-flash\",\"responseId\": "
      "\"r1\"}\r\n\r\n");
  // The cut falls inside a string value, so this chunk holds neither a whole line nor valid JSON.
  c.write_chunk("data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Hel");
  c.write_chunk(
      "\"}],\"role\": \"model\"},\"index\": 0}],\"modelVersion\": \"gemini-2.5-flash\","
      "\"responseId\": \"r1\"}\r\n\r\n");
  c.write_chunk(
      "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"lo\"}],\"role\": \"model\"},"
      "\"index\": 0}],\"modelVersion\": \"gemini-2.5-flash\",\"responseId\": \"r1\"}\r\n\r\n");
  // The arguments come as one complete object, not in pieces. The token counts add up: 4 for the
  // prompt, 6 for the candidates and 2 for thoughts make 12.
  c.write_chunk(
      "data: {\"candidates\": [{\"content\": {\"parts\": [{\"functionCall\": {\"name\": "
      "\"get_weather\",\"args\": {\"city\": \"Oslo\"}}}],\"role\": \"model\"},\"finishReason\": "
      "\"STOP\",\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": "
      "4,\"candidatesTokenCount\": "
      "6,\"totalTokenCount\": 12,\"thoughtsTokenCount\": 2},\"modelVersion\": "
      "\"gemini-2.5-flash\",\"responseId\": \"r1\"}\r\n\r\n");
  c.end_chunks();
}

// Only the first model lists generateContent; the second offers embedContent alone, so a caller
// that filters by method keeps one of the two.
std::string gemini_models_page() {
  return R"({"models":[{"name":"models/gemini-2.5-flash","version":"001",)"
         R"("displayName":"Gemini 2.5 Flash","inputTokenLimit":1048576,"outputTokenLimit":65536,)"
         R"("supportedGenerationMethods":["generateContent","countTokens","createCachedContent"]},)"
         R"({"name":"models/text-embedding-004","version":"004","displayName":"Text Embedding 004",)"
         R"("inputTokenLimit":2048,"outputTokenLimit":1,"supportedGenerationMethods":["embedContent"]}]})";
}

}  // namespace tarsk::testing
