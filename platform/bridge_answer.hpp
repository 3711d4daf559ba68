#pragma once

// The bytes of a command's answer on the bridge, written straight into two
// pieces (head and body) by the thread that answers: the same bytes Beast's
// serializer gives for the message, without building the message and its
// field list first (a trivial command's answer cost more to write that way
// than the command itself).
//
// The head: the status line ("200 OK", "400 Bad Request" or "404 Not
// Found"), then `Server: tarsk`, `Cache-Control: no-store`, the
// `Connection` field where the version needs one to say what `keep_alive`
// says ("close" for HTTP/1.1, "keep-alive" for HTTP/1.0), `Content-Type`
// (application/json, or application/octet-stream for bytes),
// `X-Tarsk-Event-Id` (the last event emitted before the answer that the
// requesting window's listeners receive) and
// `Content-Length`. The body: the JSON text or the bytes; an error's text
// as a JSON string.

#include <cstdint>
#include <string>

#include "platform/invocation.hpp"

namespace tarsk::platform {

struct AnswerText {
  std::string head;
  std::string body;
};

// `version`: 10 or 11, as Beast numbers them.
AnswerText command_answer_text(unsigned version, bool keep_alive, std::uint64_t last_event,
                               InvokeAnswer answer);

}  // namespace tarsk::platform
