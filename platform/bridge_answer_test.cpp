/*
 * Checks that command_answer_text() gives, byte for byte, what Beast's serializer writes for the
 * equivalent message. through_beast() is the reference and maps answer kinds to status and type on
 * its own, so a change to that mapping has to be made there as well. The test compares the two
 * over 6 answers, 2 versions, 2 keep-alive settings and 2 event ids, 48 cases in all.
 */
#include "platform/bridge_answer.hpp"

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "base/json/text.hpp"

namespace tarsk::platform {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The answer as Beast writes the message for it: what the bridge sent before
// it wrote the bytes itself, and what a client reads.
std::string through_beast(unsigned version, bool keep_alive, std::uint64_t last_event,
                          const InvokeAnswer& answer) {
  http::status status = http::status::ok;
  std::string content_type = "application/json";
  std::string body = answer.body;
  if (answer.kind == InvokeAnswer::Kind::Bytes) content_type = "application/octet-stream";
  if (answer.kind == InvokeAnswer::Kind::Error) {
    status = http::status::bad_request;
    body = base::json::compact_string(answer.body);
  }
  if (answer.kind == InvokeAnswer::Kind::ErrorJson) status = http::status::bad_request;
  if (answer.kind == InvokeAnswer::Kind::NotFound) {
    status = http::status::not_found;
    body = base::json::compact_string(answer.body);
  }
  http::response<http::string_body> response{status, version};
  // Beast writes fields in the order they were added, so these calls follow the order in which
  // command_answer_text() appends them.
  response.set(http::field::server, "tarsk");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(keep_alive);
  response.set(http::field::content_type, content_type);
  response.set("X-Tarsk-Event-Id", std::to_string(last_event));
  response.body() = body;
  // Adds `Content-Length` from the body, so it must come after the body is set, and last for the
  // field order.
  response.prepare_payload();
  http::response_serializer<http::string_body> serializer{response};
  std::string out;
  beast::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      // The serializer moves on only past bytes reported as consumed; without this the loop would
      // not end.
      serializer.consume(beast::buffer_bytes(buffers));
    });
    // The returned text cannot equal an answer, so the comparison fails and shows the cause.
    if (ec) return "serializer failed: " + ec.message();
  }
  return out;
}

TEST(BridgeAnswerTest, WritesTheBytesBeastWritesForTheMessage) {
  const InvokeAnswer answers[] = {
      InvokeAnswer::json(R"({"text":"x"})"),
      InvokeAnswer::json(""),
      InvokeAnswer::bytes(std::string("\x00\x01\xff", 3)),
      InvokeAnswer::error("it went \"wrong\"\n"),
      InvokeAnswer::error_json(R"({"code":"capture_expired","detail":"gone"})"),
      InvokeAnswer::not_found("Command nope_nope not found"),
  };
  for (const InvokeAnswer& answer : answers) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        for (std::uint64_t event : {std::uint64_t{0}, std::uint64_t{18446744073709551615u}}) {
          AnswerText text = command_answer_text(version, keep_alive, event, answer);
          EXPECT_EQ(text.head + text.body, through_beast(version, keep_alive, event, answer))
              << "kind " << static_cast<int>(answer.kind) << ", version " << version
              << ", keep-alive " << keep_alive << ", event " << event;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::platform
