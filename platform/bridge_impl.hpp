#pragma once

// The bridge's own state, shared by the files that serve it:
// - bridge.cpp: start, stop and what the bridge tells of itself;
// - bridge_connection.cpp: one HTTP connection, from its request head to
//   its answer;
// - bridge_limits.cpp: accepting connections and the bounds on them (the
//   connections without the token, the idle ones, deadlines, running out of
//   descriptors);
// - bridge_events.cpp: the numbered events, their replay and the `/events`
//   listeners;
// - bridge_assets.cpp: the front-end files;
// - bridge_loop.cpp: the io loop, on a thread of its own or moving from
//   worker to worker;
// - bridge_keep.cpp: connections kept by the worker that answered them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/bridge.hpp"
#include "platform/bridge_events.hpp"

namespace tarsk::platform::bridge_detail {

inline constexpr std::string_view kBridgeTarget = "tarsk_platform::bridge";
// How long a request's body, or an answer, may take on the wire.
inline constexpr auto kTransferTimeout = std::chrono::minutes(5);

class HttpSession;
struct Keeper;
struct KeptConnection;
struct LateAnswer;
struct LoopLead;
struct OutgoingAnswer;

// Lets a responder on a worker reach the io thread while the bridge runs,
// and drops its answer once the bridge has stopped.
struct Gate {
  std::mutex mutex;
  boost::asio::io_context* ioc = nullptr;

  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (ioc) boost::asio::post(*ioc, std::forward<F>(f));
  }
};

}  // namespace tarsk::platform::bridge_detail

namespace tarsk::platform {

struct Bridge::Impl {
  boost::asio::io_context ioc{1};  // first member: destroyed last
  BridgeOptions options;
  InvokeHandler handler;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer accept_timer{ioc};
  std::chrono::milliseconds accept_delay{0};
  std::chrono::steady_clock::time_point last_accept_report{};
  std::size_t unreported_accept_errors = 0;
  std::shared_ptr<bridge_detail::Gate> gate = std::make_shared<bridge_detail::Gate>();
  // Connections waiting for a command's answer (io thread only).
  std::set<std::shared_ptr<bridge_detail::HttpSession>> waiting;
  // Connections that have not shown the token, oldest first (io thread
  // only); the count is read from other threads.
  std::list<std::weak_ptr<bridge_detail::HttpSession>> unauthenticated;
  std::atomic<std::size_t> unauthenticated_count{0};
  // Connections that have shown the token and wait for their next request,
  // longest waiting first (io thread only); closed first when descriptors
  // run out.
  std::list<std::weak_ptr<bridge_detail::HttpSession>> idle;
  std::atomic<std::size_t> idle_count{0};
  std::chrono::steady_clock::time_point last_idle_report{};
  std::size_t unreported_idle_closes = 0;
  std::thread thread;
  std::string token;
  std::string url;
  std::string host_header;       // "127.0.0.1:PORT"
  std::string localhost_header;  // "localhost:PORT"
  std::uint16_t port = 0;
  // bridge.json once written; `publish` and the end of `stop` hold the
  // mutex, so that a file is never written after the bridge has stopped.
  std::mutex bridge_file_mutex;
  std::filesystem::path bridge_file;
  std::atomic<bool> stopped{false};

  std::shared_ptr<bridge_detail::EventHub> events = std::make_shared<bridge_detail::EventHub>();

  // The loop on a worker pool (null: on `thread`). Whoever runs the loop
  // holds `lead->mutex`; `moving` and `after_loop` are the loop's own.
  WorkerPool* loop_workers = nullptr;
  std::shared_ptr<bridge_detail::LoopLead> lead;
  bool moving = false;
  std::function<void()> after_loop;
  // Connections kept on the workers that answered them (null: none are).
  std::shared_ptr<bridge_detail::Keeper> keeper;

  // bridge_limits.cpp
  void accept();
  void accept_failed(const boost::beast::error_code& ec);
  // Closes the longest idle connection; false when there is none.
  bool close_oldest_idle();

  // bridge_loop.cpp
  // Runs the loop on a thread of its own, or on `options.loop_workers` when
  // it has a worker to spare (with the keeper, when there is room for one).
  HostResult<void> start_loop();
  void run_io();
  // The same, logging what the loop throws and going on.
  void run_io_guarded();
  // Whether this thread runs the loop now.
  bool loop_runs_here() const;
  // Once the loop is stopped: no worker runs it again. `on_loop`: this
  // thread runs it now (and so holds it already).
  void release_workers(bool on_loop);

  // bridge_keep.cpp
  // With `loop_workers`: makes the keeper when the options and the pool
  // allow one.
  HostResult<void> make_keeper();
  // A connection a worker kept, back with the io thread.
  void adopt(bridge_detail::KeptConnection& back,
             std::shared_ptr<bridge_detail::OutgoingAnswer> outgoing,
             std::shared_ptr<bridge_detail::LateAnswer> late);
};

}  // namespace tarsk::platform
