/*
 * Turns bytes from the peer into classified messages and builds the lines that go back. Incoming
 * bytes pass through LineSplitter::append, which hands over lines without their "\n"; read_message
 * then parses one such line and sorts it by which members it has. Its faults do not come back as
 * failures but as a message of kind Invalid, which already holds the id and the error to answer
 * with. The outgoing functions keep no state and write their members in a fixed order. The
 * splitter is the one stateful part: it keeps the unfinished line between calls, and a failure in
 * it is final.
 */
#include "acp-client/jsonrpc/message.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "base/json/parse.hpp"
#include "base/json/writer.hpp"

namespace tarsk::acp::jsonrpc {
namespace {

// is_number_integer() is true for unsigned values too, so large positive ids pass, while 1.5 is
// stored as a float and does not. Null is let through, so a request may carry it and is answered
// under it.
bool usable_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_null(); }

// Takes "\r" off the end but not off the front, where it is no part of a line ending. The result
// is a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Builds the message for a line that cannot be used. A null pointer, or an id of the wrong type,
// leaves message.id at null, so the answer never repeats an id such as [1] or 1.5.
IncomingMessage invalid(const Json* id, RpcError error) {
  IncomingMessage message;
  message.kind = IncomingMessage::Kind::Invalid;
  if (id != nullptr && usable_id(*id)) message.id = *id;
  message.error = std::move(error);
  return message;
}

}  // namespace

bool is_blank_line(std::string_view line) { return trim_line(line).empty(); }

// Sorts by members in a fixed order: the id's type first, then "method", then "error", then
// "result". The first match decides, so an object with both a method and a result is read as a
// request or a notification. Values are moved out of the parsed document, never the other way
// round.
IncomingMessage read_message(std::string_view line) {
  auto parsed = base::json::parse(trim_line(line));
  // There is no document to take an id from here, so the answer goes out under null, with the
  // parser's message as detail.
  if (!parsed) return invalid(nullptr, RpcError::parse_error(parsed.error().message));
  Json& value = *parsed;
  if (!value.is_object()) return invalid(nullptr, RpcError::invalid_request("not a JSON object"));

  auto id = value.find("id");
  // Points into the parsed object and keeps "no id" (null pointer) apart from "id": null (pointer
  // to a null value). The first makes a notification, the second a request.
  const Json* id_value = id == value.end() ? nullptr : &*id;
  // Checked before anything else so that the code below can rely on an id that is either absent or
  // usable.
  if (id_value != nullptr && !usable_id(*id_value))
    return invalid(nullptr, RpcError::invalid_request("the id is not a string or an integer"));

  IncomingMessage message;
  if (auto method = value.find("method"); method != value.end()) {
    if (!method->is_string())
      return invalid(id_value, RpcError::invalid_request("the method is not a string"));
    // From here on id_value is only tested for presence; the value it points to is moved away two
    // lines below. The faults that still need the id have returned before the move.
    message.kind = id_value ? IncomingMessage::Kind::Request : IncomingMessage::Kind::Notification;
    message.method = method->get<std::string>();
    if (id_value) message.id = std::move(*id);
    if (auto params = value.find("params"); params != value.end())
      message.params = std::move(*params);
    return message;
  }
  // Without a method the line can only be a response, and a response without an id cannot be
  // matched to any request.
  if (id_value == nullptr)
    return invalid(nullptr, RpcError::invalid_request("neither a method nor an id"));
  // Looked at before "result", so a response that has both counts as an error. The mere presence
  // of the member decides: "error": null ends as invalid and does not fall through to the result.
  if (auto error = value.find("error"); error != value.end()) {
    auto read = read_rpc_error(*error);
    // Uses the id before it is moved below. {"id":2,"error":{"code":"x","message":"m"}} is
    // therefore answered with -32600 under id 2.
    if (!read) return invalid(id_value, RpcError::invalid_request("malformed error object"));
    message.kind = IncomingMessage::Kind::Response;
    message.id = std::move(*id);
    message.error = std::move(*read);
    return message;
  }
  if (auto result = value.find("result"); result != value.end()) {
    message.kind = IncomingMessage::Kind::Response;
    message.id = std::move(*id);
    message.result = std::move(*result);
    return message;
  }
  // {"id":9} ends up here: it has a usable id, so the fault is reported under 9.
  return invalid(id_value, RpcError::invalid_request("neither a result nor an error"));
}

namespace {

// Writes the error as a nested object at the writer's current position, so the caller must have
// written the key before. "data" is left out when absent, and written when present even if its
// value is null.
void write_error(base::json::JsonTextWriter& out, const RpcError& error) {
  out.begin_object();
  out.key("code");
  out.number_integer(error.code);
  out.key("message");
  out.string(error.message);
  if (error.data) {
    out.key("data");
    out.value(error.data->get());
  }
  out.end_object();
}

}  // namespace

// The id is a plain integer because we number our own requests; ids that come from the peer go
// through result_line and error_line as Json. "params" is written in any case, so a null value
// appears as null.
std::string request_line(std::int64_t id, std::string_view method, const Json& params) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("jsonrpc");
  out.string("2.0");
  out.key("id");
  out.number_integer(id);
  out.key("method");
  out.string(method);
  out.key("params");
  out.value(params);
  out.end_object();
  return out.take();
}

// Has no "id" member at all, and that absence is what makes the line a notification; writing a
// null id would turn it into a request.
std::string notification_line(std::string_view method, const Json& params) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("jsonrpc");
  out.string("2.0");
  out.key("method");
  out.string(method);
  out.key("params");
  out.value(params);
  out.end_object();
  return out.take();
}

// Writes the peer's id back as the JSON value it was, so a string id stays a string and the peer
// can match it.
std::string result_line(const Json& id, const Json& result) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("jsonrpc");
  out.string("2.0");
  out.key("id");
  out.value(id);
  out.key("result");
  out.value(result);
  out.end_object();
  return out.take();
}

// Also used where the peer's id could not be read; the id is then null and is still written.
std::string error_line(const Json& id, const RpcError& error) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("jsonrpc");
  out.string("2.0");
  out.key("id");
  out.value(id);
  out.key("error");
  write_error(out, error);
  out.end_object();
  return out.take();
}

// Works through `bytes` one newline at a time; what follows the last newline goes into buffer_ for
// the next call. The view handed to `line` is valid only during that call, since it points into
// the caller's bytes or into buffer_. Lines before an overlong one in the same call have already
// been delivered when the failure is returned.
std::expected<void, std::string> LineSplitter::append(
    std::string_view bytes, base::json::CallableRef<void(std::string_view)> line) {
  // Once a line has been dropped the position in the stream is lost, so later bytes are refused
  // even if they would form short lines.
  if (failed_) return std::unexpected(failure());
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) {
      // Tested before appending, so buffer_ never grows past the limit. With a limit of 8 and
      // "1234" kept from before, 5 more bytes make 9 and fail without waiting for the "\n".
      if (buffer_.size() + bytes.size() > max_) {
        failed_ = true;
        buffer_.clear();
        // clear() alone would keep the capacity, and after a failure the buffer is not needed
        // again.
        buffer_.shrink_to_fit();
        return std::unexpected(failure());
      }
      buffer_.append(bytes);
      return {};
    }
    // The length leaves out the "\n", so the limit applies to the line's own bytes: with a limit
    // of 8, "12345678\n" passes.
    const std::size_t length = static_cast<const char*>(found) - bytes.data();
    // The same limit for a line that ends in this call; the part kept from earlier calls counts
    // towards it.
    if (buffer_.size() + length > max_) {
      failed_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      return std::unexpected(failure());
    }
    // With nothing kept from before, the line lies whole in the caller's bytes and is passed on
    // without a copy.
    if (buffer_.empty()) {
      line(bytes.substr(0, length));
    } else {
      buffer_.append(bytes.substr(0, length));
      line(buffer_);
      // Must come after the callback, which reads from buffer_, and before the next turn, which
      // takes an empty buffer to mean that no earlier part belongs to the line.
      buffer_.clear();
    }
    // Skips the line and its "\n". Two newlines in a row give a length of 0 on the next turn, and
    // so an empty line is delivered.
    bytes.remove_prefix(length + 1);
  }
  return {};
}

// Built from the limit alone, so the first failure and all later ones read the same.
std::string LineSplitter::failure() const {
  return "incoming line exceeds the " + std::to_string(max_) + "-byte limit";
}

}  // namespace tarsk::acp::jsonrpc
