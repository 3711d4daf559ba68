#pragma once

// The realtime session's messages: what a client sends (one JSON value per
// text message) and what the session answers (one compact JSON object per
// text message).
//
// Client messages, told apart by their member `type`, which may stand
// anywhere in the object:
//   {"type":"session.create","model":"…"}                 model required
//   {"type":"input_audio_buffer.append","audio":"…"}      audio required
//   {"type":"input_audio_buffer.commit"}
//   {"type":"session.close"}
// Members a kind does not list are skipped whatever their value. The list
// form is read too: the `type` value first, then the kind's members in
// order (["session.create","gpt-4o"]); the two kinds without members skip
// any further elements.
//
// A message that does not read gives the description of why. Failures of
// the outer value end with " at line L column C": its syntax ("expected
// value", "trailing characters", …), a value that is neither object nor
// list ("invalid type: integer `5`, expected internally tagged enum
// RealtimeClientMessage"), "missing field `type`", "duplicate field
// `type`", a `type` that is no text ("… expected variant identifier") or
// none of the four ("unknown variant `x`, expected one of
// `session.create`, …"). Failures of the kind's own members carry no
// position: "missing field `model`", "duplicate field `audio`", "invalid
// type: integer `1`, expected a string", and in the list form "invalid
// length 0, expected struct variant RealtimeClientMessage::SessionCreate
// with 1 element" or "invalid length 2, expected 1 element in sequence".
// Arrays and objects nest at most 127 levels.

#include <expected>
#include <string>
#include <string_view>

namespace tarsk::gateway {

struct RealtimeClientMessage {
  enum class Kind { SessionCreate, AudioAppend, AudioCommit, SessionClose };
  Kind kind = Kind::SessionCreate;
  // The model of SessionCreate, the audio of AudioAppend; empty otherwise.
  std::string text;
  bool operator==(const RealtimeClientMessage&) const = default;
};

std::expected<RealtimeClientMessage, std::string> read_realtime_client_message(
    std::string_view message);

// The `type` texts of the client kinds, in the order of Kind.
std::string_view realtime_client_type(RealtimeClientMessage::Kind kind);

struct RealtimeServerEvent {
  enum class Kind { SessionCreated, AudioDelta, TextDelta, ResponseDone, Error };
  Kind kind = Kind::ResponseDone;
  // session_id, delta, delta, nothing, message.
  std::string text;
};

// {"type":"session.created","session_id":…}, {"type":"response.audio.delta",
// "delta":…}, {"type":"response.text.delta","delta":…},
// {"type":"response.done"}, {"type":"error","message":…}.
std::string realtime_event_text(const RealtimeServerEvent& event);

}  // namespace tarsk::gateway
