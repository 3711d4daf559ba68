#pragma once

// The interface bridge: the program's loopback HTTP entrance for the
// interface, `tarsk invoke` and tests.
//
// - Listens on 127.0.0.1 on a free port and writes `bridge.json` in the home
//   folder (mode 0600): {"url": "http://127.0.0.1:PORT", "token": "<64 hex>"},
//   with a new token each start.
// - Every request must name the bridge in `Host`, as "127.0.0.1:PORT" or
//   "localhost:PORT" and nothing else (403 otherwise) and, except the
//   front-end files, carry `Authorization: Bearer <token>` (401 otherwise;
//   compared in constant time). No cross-origin headers are ever sent.
// - Both checks, the method and the announced body size (413 above the
//   limit) are decided on the request head, before any byte of a body is
//   read; a refused request's body is never read and its connection closes.
//   `Expect: 100-continue` is answered once the checks pass; any other
//   expectation gets 417. A connection that has not yet shown the token has
//   a short time to send its head and buffers a few kilobytes at most; the
//   number of such connections is bounded (the oldest goes first). `HEAD`
//   answers the headers of `GET` alone.
// - `POST /ipc/<command>`: the body is the JSON argument object, or a byte
//   payload when sent as `application/octet-stream`. Answers 200 with the
//   command's JSON result (or its bytes), 404 with "Command {name} not found"
//   as a JSON string for an unknown command, 400 with the error text as a
//   JSON string when the command fails. The request header `X-Tarsk-Window`
//   names the sending window (default "main"), for pages that stand in for
//   other windows. The header `X-Tarsk-Event-Id` of the answer holds the id
//   of the last event emitted before the answer that a listener of that
//   window receives (one sent to all, or to that window), so a client can
//   wait for the events a command sent before it answered: its window's
//   stream, or a replay, delivers that id (or opened past it).
// - `GET /events`: server-sent events, each with `id:` (a sequence number
//   from 1), `event:` (the name) and `data:` (the compact JSON payload). A
//   reconnect with `Last-Event-ID: n` first replays the buffered events after
//   n (the buffer keeps the newest events, bounded in number and in bytes;
//   the newest one is kept whatever its size).
//   The stream opens with the comment ": connected N", N being the newest
//   event id at that moment: every later event reaches this listener. A
//   listener whose unsent frames exceed its byte bound is dropped: its
//   stream ends, and it may reconnect with `Last-Event-ID`. A listener
//   names its window with `X-Tarsk-Window` (default "main") and receives
//   the events sent to all and those addressed to its window; a replay
//   keeps the same rule.
// - The command name in the path is percent-decoded.
// - `GET` of every other path: the embedded front-end files (no token
//   needed, since a browser page loads them). The path key is the
//   percent-decoded path; a missing key is tried with ".html", then with
//   "/index.html" appended, then "/index.html" itself, so every client-side
//   route of the interface gets the page. An HTML answer carries the
//   `Content-Security-Policy` header: the configured policy with the page's
//   nonces and script hashes and the global script hashes added.
//   `/media/...` goes to the media handler when one is set.
// - A connection that has shown the token and waits idle for its next
//   request is closed after an idle time. When descriptors run out, the
//   oldest such idle connection is closed to accept the new one; without
//   one to close, accept failures pause accepting with a growing delay and
//   are logged at most once a second.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/embedded_assets.hpp"
#include "platform/event_sink.hpp"
#include "platform/host.hpp"
#include "platform/invocation.hpp"
#include "platform/media_route.hpp"

namespace tarsk::platform {

class WorkerPool;

struct BridgeOptions {
  // Where `bridge.json` is written; empty writes none.
  std::filesystem::path home;
  // The file is written by `publish` rather than at start: clients find
  // the bridge once the program can answer them.
  bool publish_later = false;
  // Events kept for replay: at most this many, and at most this many bytes
  // of frames (the newest are kept; the newest one whatever its size).
  std::size_t event_buffer = 4096;
  std::size_t event_buffer_bytes = 8u * 1024 * 1024;
  // Bytes of frames waiting to be sent to one /events listener before it is
  // dropped. A single frame is always accepted by an empty queue.
  std::size_t listener_queue_bytes = 16u * 1024 * 1024;
  // Largest request body; a larger one is answered 413 without being read.
  std::size_t body_limit = 256u * 1024 * 1024;
  // Connections that have not shown the token (still sending their first
  // head, or fetching front-end files); a new one beyond this closes the
  // oldest.
  std::size_t max_unauthenticated = 256;
  // How long such a connection may take to send a request head.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(5);
  // How long a connection that has shown the token may wait, idle, for its
  // next request before it is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  EmbeddedAssetTable assets = embedded_asset_table();
  // The policy of HTML answers; empty sends no policy header.
  std::string content_security_policy;
  // /media/<rest>[?query] goes to the handler as the request for
  // tarsk-media://<rest>[?query] (platform/media_route.hpp), whatever the
  // method; its answer is sent as it stands, without the bridge's
  // Cache-Control, without Access-Control-Allow-Origin, and for HEAD with
  // the Content-Length it gives. Empty: 404.
  MediaHandler media;
  // When set, the io loop runs on a worker of this pool instead of a
  // thread of its own, and moves from worker to worker (see
  // `run_here_once_the_loop_moves`); while the bridge runs it holds one
  // worker. The pool must outlive the bridge.
  WorkerPool* loop_workers = nullptr;
  // With `loop_workers`: how long the worker that has just sent a command's
  // whole answer, from the command's work, waits for the connection's next
  // request to read and run itself (see `run_here_once_the_loop_moves`),
  // before it gives the connection back to the loop. It gives it back at
  // once when tasks wait that no idle worker of the pool takes
  // (`WorkerPool::shortage_fd`), so the wait can cover calls a person
  // spaces (clicks, keys) without holding up queued work. At most half the
  // workers that run commands keep a connection at a time; a pool with
  // fewer than two such workers keeps none. An answer of 1 MiB or more is
  // never kept. Zero: never.
  std::chrono::milliseconds keep_on_worker{25};
};

// For an invoke handler, on the thread it was called on: when the bridge's
// io loop runs on a worker pool, runs on this thread, and another worker
// of the pool is idle, the loop moves to that worker and `work` runs on
// this thread as soon as the handler has returned, so that the worker that
// read a request also runs it, with no hand-off between threads: true then
// (`work` was taken). The same when the handler runs on a worker that keeps
// the request's connection (`BridgeOptions::keep_on_worker`): `work` runs
// there once the handler has returned. False, with `work` left to the
// caller, in every other case (another thread, a loop of its own, no idle
// worker, the loop already moving, the bridge stopped).
bool run_here_once_the_loop_moves(std::function<void()>& work);

class Bridge final : public EventSink {
 public:
  // Binds, writes bridge.json (unless `publish_later`) and starts serving
  // on a thread of its own (or on `loop_workers`). `handler` receives every
  // invocation there.
  static HostResult<std::unique_ptr<Bridge>> start(BridgeOptions options, InvokeHandler handler);

  // Writes bridge.json in the home folder, if it has not been written
  // (nothing without a home folder). Fails with the reason.
  HostResult<void> publish();

  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& url() const;    // "http://127.0.0.1:PORT"
  const std::string& token() const;  // 64 lower-case hex digits
  std::uint16_t port() const;

  // Numbers the event, keeps it for replay and sends it to every listener.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  // The same, for the listeners of one window only. Ids are shared with
  // the events to all.
  void emit_to(std::string_view window, std::string_view event,
               const nlohmann::ordered_json& payload) override;
  // The id of the newest event (0 before the first), whichever window it
  // was sent to.
  std::uint64_t last_event_id() const;
  // Listeners connected to /events now.
  std::size_t event_listeners() const;
  // Connections open now that have not shown the token.
  std::size_t unauthenticated_connections() const;
  // Connections that have shown the token and wait idle for a request.
  std::size_t idle_connections() const;

  // Stops serving (open requests are dropped) and removes bridge.json if it
  // still holds this bridge's token. Idempotent; the destructor calls it.
  void stop();

  struct Impl;  // implementation detail (platform/bridge_impl.hpp)

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a client reads from bridge.json.
struct BridgeInfo {
  std::string url;
  std::string token;
  std::string host;  // "127.0.0.1"
  std::uint16_t port = 0;
};

// Reads `bridge.json` from the home folder. Errors: the file is missing (no
// running instance), unreadable or malformed.
HostResult<BridgeInfo> read_bridge_info(const std::filesystem::path& home);

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tarsk::platform
