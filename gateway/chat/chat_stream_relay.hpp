#pragma once

// The relay of a streamed chat completion. The provider call runs on the
// HTTP engine's push face (providers/chat_call.hpp) and hands its items to
// `take` on the engine thread; each becomes its server-sent events in the
// answer's 32-chunk channel at once. No thread waits for the provider or
// for the client:
// - while the channel is full the events wait in the relay and the call is
//   paused (so it stops reading the provider); the connection taking a
//   chunk sends them on and resumes it. The channel's watch for room holds
//   the relay meanwhile: a stream whose end came while the channel was full
//   has let go of its call, and nothing else holds the relay then;
// - a client that goes (the connection's end of the channel is done)
//   cancels the call; when it went before the stream's end reached it, the
//   log row keeps status 200 and says "The client went away";
// - a stream that can no longer move (the client has waited
//   `stall_after` for an event while the relay waits for no provider
//   call: events that wait for a room that never came, a call paused for
//   good) ends with an error event, "The stream made no progress for {}
//   seconds", and its rows with that text; a stream that waits for its
//   provider is left to the call's own idle limit;
// - at the end (the terminal item, an error, or the client gone) the usage
//   row and the log row are handed to the traffic writer and the body is
//   closed at once (without a writer: the rows are written on the
//   short-work pool, and then the body is closed, so that after "[DONE]"
//   the client's answer ends only once both rows are written).
// - the credential is blanked out of the answer's text: a content or
//   reasoning text is redacted across its deltas (`base::StreamRedactor`:
//   what may begin a secret at the end of one delta waits for the next, and
//   goes out at the stream's end at the latest), a tool call whole.
// What the events and rows hold is chat_completions.hpp's.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/redact.hpp"
#include "core/db.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/types/chat.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/executor.hpp"
#include "providers/chat_call.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::gateway {

// What the rows of one streamed answer are made of.
struct ChatStreamRecord {
  core::DbPool db;
  std::shared_ptr<BlockingExecutor> pool;
  std::string key_id;
  std::string key_name;
  std::string provider_id;
  std::string model_id;
  std::chrono::steady_clock::time_point start;
  std::vector<std::string> secrets;  // blanked out of error texts
  std::shared_ptr<core::GatewayTrafficWriter> traffic{};
  // How long the client may wait for an event while the relay waits for
  // nothing (the provider calls' idle limit); zero: no such watch.
  std::chrono::milliseconds stall_after{0};
  // Blanked out of the answer's text (its content, reasoning and tool
  // calls), across the events that carry it (gateway/relay_secrets.hpp).
  std::vector<std::string> text_secrets{};
};

class ChatStreamRelay : public std::enable_shared_from_this<ChatStreamRelay> {
 public:
  explicit ChatStreamRelay(ChatStreamRecord record);
  ~ChatStreamRelay();
  ChatStreamRelay(const ChatStreamRelay&) = delete;
  ChatStreamRelay& operator=(const ChatStreamRelay&) = delete;

  // The answer's body.
  const std::shared_ptr<BodyChannel>& channel() const { return channel_; }
  // The provider call whose items this relay takes (start it on this, and
  // hold the pointer until the start returned: the call's handler may end
  // the relay before that). None once the relay was abandoned or ended.
  std::shared_ptr<providers::ChatCall> call() const;

  // The answer is on its way to the client: from now on a client that goes
  // ends the relay.
  void begin();
  // The call's items, in order (on the engine thread, or at once for a
  // call that could not start).
  void take(std::vector<providers::ChunkItem>& items);
  // Drops the call without answering or writing anything (an attempt given
  // up before its answer went out).
  void abandon();

 private:
  // Under mutex_: the relay's course.
  bool enqueue(std::string event);
  void mark_gone();
  void report(std::string message);
  void finish(std::optional<std::string> error_message);
  // The closing task, once nothing waits to be sent any more; under mutex_.
  void close_when_drained();

  void watch_room();
  void room();
  void receiver_gone();
  void stalled();
  // Under mutex_: the secrets out of a chunk's texts; at its end (or the
  // stream's) what was held back goes with it.
  void redact(core::ChatStreamChunk& chunk, bool last);
  // Under mutex_: what the redactors hold, as a content event of its own
  // (before an error ends the stream).
  void flush_held_text();

  const ChatStreamRecord record_;
  const std::shared_ptr<BodyChannel> channel_;

  mutable std::mutex mutex_;
  std::shared_ptr<providers::ChatCall> call_;
  std::deque<std::string> pending_;  // events waiting for room, in order
  core::TokenUsage usage_;
  std::optional<std::string> error_message_;
  bool role_sent_ = false;  // the first chunk names the role
  bool paused_ = false;     // the call is paused while events wait
  base::StreamRedactor content_redactor_;
  base::StreamRedactor thinking_redactor_;
  bool finished_ = false;      // nothing more is taken from the call
  bool gone_ = false;          // the client's end is done
  bool client_left_ = false;   // it was done before the stream's end reached it
  bool rows_started_ = false;  // the closing task was posted
};

}  // namespace tarsk::gateway
