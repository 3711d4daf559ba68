// The realtime session's client-message reader.
//
// Whatever the input: a message or a description; a description of the
// outer value ends with " at line L column C" within the input, one of a
// kind's own members carries none; a message that reads, written back in
// the object form (with its `type` first or last) and in the list form,
// reads back as the same message; a message that reads stays one with white
// space around it, and gets "trailing characters" with text after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/realtime/realtime_messages.hpp"

using namespace tarsk;
using gateway::RealtimeClientMessage;

namespace tarsk::fuzz::realtime_message_target {
namespace {

bool has_member(RealtimeClientMessage::Kind kind) {
  return kind == RealtimeClientMessage::Kind::SessionCreate ||
         kind == RealtimeClientMessage::Kind::AudioAppend;
}

std::string object_form(const RealtimeClientMessage& message, bool type_last) {
  base::json::JsonTextWriter out;
  out.begin_object();
  if (!type_last) {
    out.key("type");
    out.string(gateway::realtime_client_type(message.kind));
  }
  if (has_member(message.kind)) {
    out.key(message.kind == RealtimeClientMessage::Kind::SessionCreate ? "model" : "audio");
    out.string(message.text);
  }
  out.key("extra");
  out.string(message.text);
  if (type_last) {
    out.key("type");
    out.string(gateway::realtime_client_type(message.kind));
  }
  out.end_object();
  return out.take();
}

std::string list_form(const RealtimeClientMessage& message) {
  base::json::JsonTextWriter out;
  out.begin_array();
  out.string(gateway::realtime_client_type(message.kind));
  if (has_member(message.kind)) out.string(message.text);
  out.end_array();
  return out.take();
}

// Whether `text` ends in " at line L column C" with numbers that fit.
bool ends_with_position(const std::string& text, std::size_t input_size) {
  const auto at = text.rfind(" at line ");
  if (at == std::string::npos) return false;
  unsigned long long line = 0, column = 0;
  char tail = 0;
  if (std::sscanf(text.c_str() + at, " at line %llu column %llu%c", &line, &column, &tail) != 2) {
    return false;
  }
  return line >= 1 && column <= input_size;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(realtime_message)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  auto read = gateway::read_realtime_client_message(input);
  if (!read) {
    const std::string& error = read.error();
    FUZZ_CHECK(!error.empty());
    const bool member_error =
        error.starts_with("missing field `model`") || error.starts_with("missing field `audio`") ||
        error.starts_with("duplicate field `model`") ||
        error.starts_with("duplicate field `audio`") || error.starts_with("invalid length ") ||
        (error.starts_with("invalid type: ") && error.ends_with("expected a string"));
    FUZZ_CHECK(member_error != ends_with_position(error, input.size()));
    return 0;
  }
  for (const std::string& again :
       {object_form(*read, false), object_form(*read, true), list_form(*read)}) {
    auto back = gateway::read_realtime_client_message(again);
    FUZZ_CHECK(back && *back == *read);
  }
  auto spaced = gateway::read_realtime_client_message(" \n" + std::string(input) + "\t ");
  FUZZ_CHECK(spaced && *spaced == *read);
  auto trailing = gateway::read_realtime_client_message(std::string(input) + " x");
  FUZZ_CHECK(!trailing && trailing.error().starts_with("trailing characters at line "));
  return 0;
}

}  // namespace tarsk::fuzz::realtime_message_target
