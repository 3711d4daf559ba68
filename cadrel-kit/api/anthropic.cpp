/*
 * Turns a model request into compact JSON, posts it and rebuilds the answer from the event stream
 * that comes back. create_message passes body chunks to feed, which completes split UTF-8 and cuts
 * lines; handle_line parses the "data: " ones, and handle_event updates the reader's state. Blocks
 * grow as raw JSON in open_, keyed by index, and become typed content in close_block, either on
 * their stop event or in finish. finish moves the collected state out, so it comes once, after the
 * last feed.
 */
#include "cadrel-kit/api/anthropic.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace json = tarsk::base::json;
namespace unicode = tarsk::base::unicode;

namespace {

// The value must be held as an unsigned number: -1, 1.5 or "1" yields nullopt, and handle_event
// then skips the event.
std::optional<std::uint64_t> index_of(const Json& event) {
  auto it = event.find("index");
  if (it == event.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The pointer leads into `object`, so it holds only until that member is changed or destroyed. A
// value that is not an object yields null, which lets callers pass whatever JSON the service sent.
const std::string* text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Appends to the text member `key` in place (a piece at a time would
// otherwise copy the whole text again for every piece); a member that is
// missing or not text becomes the piece.
void append_text(Json& block, const std::string& key, const std::string& piece) {
  // operator[] adds a null member for a missing key and turns a null block into an object. On
  // other kinds of value it throws, which is why handle_delta tests the block before it gets here.
  Json& member = block[key];
  if (member.is_string()) {
    member.get_ref<std::string&>() += piece;
  } else {
    member = piece;
  }
}

// Yields nullopt for an unknown type or a missing required member; close_block then leaves the
// block out of the answer.
std::optional<ContentBlock> block_from_json(Json& block) {
  const std::string* type = text_at(block, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "text") {
    if (const std::string* text = text_at(block, "text")) return TextBlock{*text};
    return std::nullopt;
  }
  if (*type == "thinking") {
    const std::string* thinking = text_at(block, "thinking");
    if (thinking == nullptr) return std::nullopt;
    const std::string* signature = text_at(block, "signature");
    return ThinkingBlock{*thinking,
                         signature ? std::optional(*signature) : std::optional<std::string>()};
  }
  if (*type == "tool_use") {
    const std::string* id = text_at(block, "id");
    const std::string* name = text_at(block, "name");
    if (id == nullptr || name == nullptr) return std::nullopt;
    Json input = Json::object();
    // Collected pieces take precedence over the "input" of the start event, which is often just
    // {}. The pieces {"path": and "a.txt"} parse together as {"path":"a.txt"}. Pieces that do not
    // parse leave the input an empty object.
    if (const std::string* partial = text_at(block, "_partial_json")) {
      auto parsed = json::parse(*partial);
      if (parsed) input = json::read_any(*parsed);
    } else if (auto it = block.find("input"); it != block.end()) {
      input = *it;
    }
    return ToolUseBlock{*id, *name, std::move(input)};
  }
  if (*type == "image") {
    auto it = block.find("source");
    if (it == block.end() || !it->is_object()) return std::nullopt;
    const std::string* source_type = text_at(*it, "type");
    const std::string* media_type = text_at(*it, "media_type");
    const std::string* data = text_at(*it, "data");
    if (!source_type || !media_type || !data) return std::nullopt;
    return ImageBlock{{*source_type, *media_type, *data}};
  }
  return std::nullopt;
}

}  // namespace

std::string anthropic_request_body(const ModelRequest& request) {
  Json body = Json::object();
  // Room for every member, so that none set after the messages copies them.
  json::reserve_members(body, 7);
  // Up to seven members follow: model, max_tokens, messages and stream are written for each
  // request, while system, tools and thinking depend on it. The order of the assignments is the
  // order of the keys in the text.
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  Json messages = Json::array();
  for (const auto& message : request.messages) messages.push_back(message_json(message));
  body["messages"] = std::move(messages);
  // An empty list is left out just like an absent one; the same goes for the tools.
  if (request.system && !request.system->empty()) {
    Json system = Json::array();
    for (const auto& block : *request.system) {
      Json item = Json::object();
      item["type"] = block.type;
      item["text"] = block.text;
      if (block.cache_control) item["cache_control"] = Json{{"type", block.cache_control->type}};
      system.push_back(std::move(item));
    }
    body["system"] = std::move(system);
  }
  if (request.tools && !request.tools->empty()) {
    Json tools = Json::array();
    for (const auto& tool : *request.tools) {
      Json item = Json::object();
      item["name"] = tool.name;
      item["description"] = tool.description;
      item["input_schema"] = *tool.input_schema;
      tools.push_back(std::move(item));
    }
    body["tools"] = std::move(tools);
  }
  body["stream"] = true;
  if (request.thinking) {
    Json thinking = Json::object();
    thinking["type"] = request.thinking->type;
    // A missing budget is written as null, not left out.
    thinking["budget_tokens"] = json::optional_json(request.thinking->budget_tokens);
    body["thinking"] = std::move(thinking);
  }
  return json::compact(body);
}

AnthropicStreamReader::AnthropicStreamReader(const SdkSender& events) : events_(events) {}

// An error returns before the handled lines are removed from buffer_, so a reader that failed is
// not to be fed again; create_message drops it.
std::expected<void, ApiError> AnthropicStreamReader::feed(std::string_view chunk) {
  if (done_) return {};
  // The unfinished tail of the last chunk goes in front of the new bytes: E2 held from one chunk
  // and 82 AC from the next decode together as the euro sign.
  std::string bytes = std::move(pending_bytes_);
  bytes.append(chunk);
  // What the buffer held already has no line end: the search starts after it.
  const std::size_t searched = buffer_.size();
  const std::size_t left = append_utf8_lossy(buffer_, bytes);
  // The last `left` bytes are the new unfinished sequence. The assignment also gives the
  // moved-from string a definite value again when nothing is left over.
  pending_bytes_ = bytes.substr(bytes.size() - left);

  const auto too_long = [] {
    return std::unexpected(ApiError::parse("Stream line longer than " +
                                           std::to_string(kMaxStreamLineBytes) + " bytes"));
  };
  std::size_t start = 0;
  for (;;) {
    // With 10 characters held and line ends at 14 and 20, the first search starts at 10 and the
    // second at 15. Without the lower bound, a long line arriving in many chunks would be scanned
    // from its beginning for every chunk.
    const auto newline = buffer_.find('\n', std::max(start, searched));
    if (newline == std::string::npos) break;
    // A line of exactly the cap passes. Blanks and a carriage return count too, because trimming
    // comes afterwards.
    if (newline - start > kMaxStreamLineBytes) return too_long();
    // The view points into buffer_, so nothing called from here may change that buffer; the
    // handled lines are erased only after the loop.
    auto handled = handle_line(
        unicode::trim_white_space(std::string_view(buffer_).substr(start, newline - start)));
    start = newline + 1;
    if (!handled) return handled;
    if (done_) break;
  }
  buffer_.erase(0, start);
  // The unfinished rest is measured as well, otherwise a stream that sends no line end would grow
  // the buffer without limit.
  if (!done_ && buffer_.size() > kMaxStreamLineBytes) return too_long();
  return {};
}

// The space after the colon is required, so "data:{...}" is skipped. Payloads that are not a JSON
// object are skipped too and do not fail the call.
std::expected<void, ApiError> AnthropicStreamReader::handle_line(std::string_view line) {
  if (!line.starts_with("data: ")) return {};
  const std::string_view payload = line.substr(6);
  if (payload == "[DONE]") {
    done_ = true;
    return {};
  }
  auto event = json::parse(payload);
  if (!event || !event->is_object()) return {};
  return handle_event(*event);
}

std::expected<void, ApiError> AnthropicStreamReader::handle_event(const Json& event) {
  const std::string* type = text_at(event, "type");
  if (type == nullptr) return {};
  if (*type == "content_block_start") {
    auto index = index_of(event);
    auto block = event.find("content_block");
    // A second start for an index that is still open replaces the block, along with the text
    // gathered in it.
    if (index && block != event.end()) open_.insert_or_assign(*index, JsonBox(*block));
  } else if (*type == "content_block_delta") {
    auto index = index_of(event);
    auto delta = event.find("delta");
    if (index && delta != event.end() && text_at(*delta, "type") != nullptr)
      handle_delta(*index, *delta);
  } else if (*type == "content_block_stop") {
    if (auto index = index_of(event)) {
      auto it = open_.find(*index);
      if (it != open_.end()) {
        // The JSON is moved out first, because erasing the entry destroys its box. A stop for an
        // index that is not open does nothing.
        Json block = std::move(*it->second);
        open_.erase(it);
        close_block(std::move(block));
      }
    }
  } else if (*type == "message_start") {
    auto message = event.find("message");
    if (message != event.end() && message->is_object()) {
      auto usage = message->find("usage");
      if (usage != message->end()) {
        // Only the three input counts are taken here; the output count comes from message_delta,
        // where each value replaces the one before.
        if (auto read = read_usage(*usage)) {
          usage_.input_tokens = read->input_tokens;
          usage_.cache_creation_input_tokens = read->cache_creation_input_tokens;
          usage_.cache_read_input_tokens = read->cache_read_input_tokens;
        }
      }
    }
  } else if (*type == "message_delta") {
    auto delta = event.find("delta");
    if (delta != event.end())
      if (const std::string* reason = text_at(*delta, "stop_reason")) stop_reason_ = *reason;
    auto usage = event.find("usage");
    if (usage != event.end() && usage->is_object()) {
      auto output = usage->find("output_tokens");
      if (output != usage->end() && output->is_number_unsigned())
        usage_.output_tokens = output->get<std::uint64_t>();
    }
  } else if (*type == "error") {
    auto error = event.find("error");
    const std::string* kind = error != event.end() ? text_at(*error, "type") : nullptr;
    const std::string* message = error != event.end() ? text_at(*error, "message") : nullptr;
    return std::unexpected(ApiError::network(
        "stream error " + (kind ? *kind : std::string("unknown")) + ": " +
        (message ? *message : json::compact(error != event.end() ? *error : Json()))));
  }
  return {};
}

// Relies on handle_event having checked that "type" is text, since the pointer is dereferenced
// without a test.
void AnthropicStreamReader::handle_delta(std::uint64_t index, const Json& delta) {
  const std::string& kind = *text_at(delta, "type");
  // Finds the block for this index or, when its start event never came, opens an empty one of the
  // kind the delta implies. A block that is already open is returned whatever its type.
  auto open_as = [&](std::string_view type, std::string_view key) -> Json& {
    auto it = open_.find(index);
    if (it == open_.end()) {
      Json block = Json::object();
      block["type"] = type;
      if (type == "tool_use") {
        block["id"] = "";
        block["name"] = "";
        block["input"] = Json::object();
      } else {
        block[std::string(key)] = "";
      }
      it = open_.emplace(index, JsonBox(std::move(block))).first;
    }
    return *it->second;
  };
  // A block opened as something other than an object (or null) takes no
  // deltas.
  auto appendable = [](const Json& block) { return block.is_object() || block.is_null(); };

  if (kind == "text_delta" || kind == "thinking_delta") {
    const std::string key = kind == "text_delta" ? "text" : "thinking";
    const std::string* piece = text_at(delta, key);
    if (piece == nullptr) return;
    Json& block = open_as(key, key);
    if (!appendable(block)) return;
    append_text(block, key, *piece);
    // Stop is requested before sending, so that a full channel does not hold up the reading. The
    // piece is already in the block by then, so the final answer does not depend on the send.
    std::stop_source no_wait;
    no_wait.request_stop();
    if (events_) {
      if (key == "text")
        events_.send(sdk::TextDelta{*piece}, no_wait.get_token());
      else
        events_.send(sdk::ThinkingDelta{*piece}, no_wait.get_token());
    }
  } else if (kind == "signature_delta") {
    // Unlike the other deltas, a signature opens no block of its own, and a later one replaces the
    // earlier.
    const std::string* signature = text_at(delta, "signature");
    auto it = open_.find(index);
    if (signature == nullptr || it == open_.end() || !appendable(*it->second)) return;
    (*it->second)["signature"] = *signature;
  } else if (kind == "input_json_delta") {
    const std::string* piece = text_at(delta, "partial_json");
    if (piece == nullptr) return;
    Json& block = open_as("tool_use", "");
    if (!appendable(block)) return;
    // A single piece is rarely valid JSON, so the pieces are joined under a helper member that
    // block_from_json parses once the block is closed.
    append_text(block, "_partial_json", *piece);
  }
}

void AnthropicStreamReader::close_block(Json block) {
  if (auto converted = block_from_json(block)) content_.push_back(std::move(*converted));
}

// A failure at any stage returns only the error; the part of the answer read so far is dropped.
ApiResult AnthropicMessagesClient::create_message(const ModelRequest& request,
                                                  const SdkSender& events,
                                                  std::stop_token stop) const {
  ApiExchange exchange{.path = "/v1/messages",
                       .headers = {{"x-api-key", config_.api_key},
                                   {"anthropic-version", "2023-06-01"},
                                   {"anthropic-beta", "prompt-caching-2024-07-31"},
                                   {"content-type", "application/json"}},
                       .body = anthropic_request_body(request),
                       .prompt_too_long = true};
  auto stream = open_api_exchange(config_, std::move(exchange), stop);
  if (!stream) return std::unexpected(std::move(stream).error());
  AnthropicStreamReader reader(events);
  while (!reader.done()) {
    auto chunk = next_body_chunk(*stream, stop);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    // An empty optional marks the end of the body, which finishes the answer normally even without
    // "[DONE]".
    if (!*chunk) break;
    if (auto fed = reader.feed(**chunk); !fed) {
      stream->cancel();
      return std::unexpected(std::move(fed).error());
    }
  }
  return reader.finish();
}

ModelResponse AnthropicStreamReader::finish() {
  // The map is walked in ascending index order, so these blocks follow the stopped ones sorted by
  // index.
  for (auto& [index, block] : open_) close_block(std::move(*block));
  open_.clear();
  return ModelResponse{.role = ApiRole::Assistant,
                       .content = std::move(content_),
                       .stop_reason = std::move(stop_reason_),
                       .usage = usage_};
}

}  // namespace cadrel
