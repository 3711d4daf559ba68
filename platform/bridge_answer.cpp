/*
 * Turns a handler's answer into the head and body strings of an HTTP/1.0 or 1.1 response. The
 * switch settles status, content type and body for the answer's kind; the head is then appended
 * piece by piece and ends with a length taken from the finished body.
 */
#include "platform/bridge_answer.hpp"

#include <charconv>
#include <string_view>
#include <utility>

#include "base/json/text.hpp"

namespace tarsk::platform {

namespace {

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 chars are enough and `ec`
  // needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

AnswerText command_answer_text(unsigned version, bool keep_alive, std::uint64_t last_event,
                               InvokeAnswer answer) {
  std::string_view status = "200 OK";
  std::string_view content_type = "application/json";
  AnswerText text;
  switch (answer.kind) {
    case InvokeAnswer::Kind::Json:
      text.body = std::move(answer.body);
      break;
    case InvokeAnswer::Kind::Bytes:
      content_type = "application/octet-stream";
      text.body = std::move(answer.body);
      break;
    case InvokeAnswer::Kind::Error:
      status = "400 Bad Request";
      // `Error` and `NotFound` carry plain text, which has to be quoted and escaped to match the
      // JSON content type; `ErrorJson` is passed on as it is.
      text.body = base::json::compact_string(answer.body);
      break;
    case InvokeAnswer::Kind::ErrorJson:
      status = "400 Bad Request";
      text.body = std::move(answer.body);
      break;
    case InvokeAnswer::Kind::NotFound:
      status = "404 Not Found";
      text.body = base::json::compact_string(answer.body);
      break;
  }
  std::string& head = text.head;
  head.reserve(192);
  head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(status);
  head.append("\r\nServer: tarsk\r\nCache-Control: no-store\r\n");
  // HTTP/1.1 stays open by default and HTTP/1.0 closes, so the field is written only when
  // `keep_alive` departs from that default.
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("Content-Type: ");
  head.append(content_type);
  head.append("\r\nX-Tarsk-Event-Id: ");
  append_number(head, last_event);
  head.append("\r\nContent-Length: ");
  append_number(head, text.body.size());
  head.append("\r\n\r\n");
  return text;
}

}  // namespace tarsk::platform
