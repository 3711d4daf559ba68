#pragma once

// The realtime session on a connection that the realtime route upgraded
// (realtime_endpoint.hpp): a WebSocket (Beast's websocket::stream over the
// handed-over socket or TLS stream) that speaks the realtime event protocol
// with no voice provider behind it.
//
// One loop per connection, each message handled completely (answers sent)
// before the next is read:
//   - a text message is read as a client message (realtime_messages.hpp);
//     one that does not read is answered {"type":"error","message":
//     "Invalid message: …"} and the session goes on;
//   - "session.create": the session is created, answered "session.created"
//     with its id (a version-4 UUID made when the session starts; a second
//     create answers the same id);
//   - "input_audio_buffer.append": counted while created (the audio itself
//     is neither kept nor read), else the error "Session not created. Send
//     session.create first.";
//   - "input_audio_buffer.commit": while created, "response.text.delta"
//     with "Realtime voice is not yet connected to a provider", then
//     "response.done"; else the same error;
//   - "session.close": a close frame without code or reason, and the end;
//   - binary messages and pongs are ignored; a ping is answered with a pong
//     of the same payload (by the WebSocket layer, within the read);
//   - a close frame from the client or the connection's end ends the
//     session; any other receive failure ends it after the debug line
//     "WebSocket recv error: {}".
// A failed send of "session.created", of either commit answer or of a pong
// ends the session; a failed "error" event does not. Whatever ends it,
// "Realtime session {id} closed" is logged once (debug, under
// tarsk_gateway::realtime) and the connection is closed.
//
// Limits: 64 MiB per message (the WebSocket layer's own check) and 16 MiB
// per frame (websocket_frame_guard.hpp, checked on the bytes read before the
// layer sees them); frames from the client must be masked. No timer and no
// keep-alive: an idle session lasts as long as its connection. Only closing
// waits for the client's answering close frame, at most 30 seconds.
//
// The session runs on the connection's executor (a strand of the gateway's
// I/O threads) and owns the connection; it is no longer the server's, so a
// stop of the gateway does not end it.

#include "gateway/upgrade.hpp"

namespace tarsk::gateway {

inline constexpr std::size_t kRealtimeMaxMessageBytes = std::size_t{64} << 20;

// Starts the session on `connection` and returns at once.
void start_realtime_session(UpgradedConnection connection);

}  // namespace tarsk::gateway
