#pragma once

// A chat call that holds no thread: the request runs on the HTTP engine's
// push face and the reply is decoded on the engine thread as it arrives.
// For callers that serve many calls at once and must not give each a
// thread (the gateway).
//
//   ChatCall call;   // kept by the caller, e.g. in the state its handler reaches
//   auto started = adapter->start_chat(ctx, request, limits, call, ChatCallHandler{
//       .on_items = [](std::vector<ChunkItem>& items) { ... },      // streamed
//       .on_reply = [](core::Result<ChatResponse> reply) { ... }});  // whole
//
// What the handler sees is what the pull operations give (`chat`,
// `chat_stream`), with the same error texts:
// - a streamed call (`request.stream`): `on_items` with the items of each
//   network read, in order, and exactly one terminal item (a chunk with
//   `done` or an error), the last one of its batch; nothing after it;
// - a whole call: `on_reply` once.
// The handler runs on the engine thread, one call at a time: it must return
// quickly and must not wait for another thread. It may run before
// `start_chat` has returned.
//
// The handle: `pause` (from the handler only) stops the delivery of
// streamed items until `resume` (from any thread); the transfer stops
// reading, so the server is slowed down. A pause asked for before the
// transfer is attached takes effect when it is. `cancel` stops the call (no
// handler runs after it returns, and none is running unless it was called
// from one); `cancel_without_waiting`, and dropping the handle, stop it
// without waiting for a handler running at that moment. A cancelled call
// never calls its handler again. Neither `cancel` nor dropping the last
// handle may happen under a lock that the handler takes.
//
// The handler keeps what it captures until the call's transfer is dropped:
// a caller whose handler captures the handle's owner breaks that cycle by
// dropping (or cancelling) the handle once it is done.

#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::base::http {
class PushTransfer;
}

namespace tarsk::providers {

struct ChatResponse;

struct ChatCallHandler {
  std::function<void(std::vector<ChunkItem>& items)> on_items;
  std::function<void(core::Result<ChatResponse> reply)> on_reply;
};

class ChatCall {
 public:
  ChatCall();
  ChatCall(ChatCall&&) noexcept = default;
  ChatCall& operator=(ChatCall&& other) noexcept;
  ChatCall(const ChatCall&) = delete;
  ChatCall& operator=(const ChatCall&) = delete;
  ~ChatCall();

  void pause();
  void resume();
  void cancel();
  void cancel_without_waiting();

  // For adapters: the transfer the call runs on (once).
  void attach(base::http::PushTransfer transfer);

 private:
  struct Control;
  std::shared_ptr<Control> control_;
};

}  // namespace tarsk::providers
