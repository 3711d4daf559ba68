#pragma once

// The bridge's events: numbered as they are emitted, kept for replay in a
// buffer bounded in number and in bytes (the newest event is always kept,
// whatever its size), and written to every `/events` listener whose window
// they are for. Each listener's frames wait in a
// queue bounded in bytes; one that falls that far behind is dropped (its
// stream ends, and it may come back with `Last-Event-ID`).

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge_request.hpp"

namespace tarsk::platform::bridge_detail {

class EventSession;

// An event frame as written to the wire, shared by the replay buffer and
// every listener's queue: a slow listener holds references, not copies.
using Frame = std::shared_ptr<const std::string>;

// The numbered events, the replay buffer and the listeners. Shared with the
// sessions and responders so that a late answer never reaches a freed bridge.
class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // At most this many events, and this many bytes of frames, are kept for
  // replay (set before the bridge serves).
  std::size_t capacity = 1;
  std::size_t capacity_bytes = 0;

  // Numbers the event (its data compact JSON), keeps it for replay and sends
  // it to the listeners of `window` (empty: to every listener).
  void emit(std::string_view window, std::string_view event, std::string_view data);

  // The id of the newest event (0 before the first).
  std::uint64_t last();
  // The id of the newest event a listener of `window` receives: the newest
  // sent to all or to that window (0 before the first). An answer names
  // this one, so that a client that waits for it waits only for what its
  // stream delivers.
  std::uint64_t last_for(std::string_view window);

  std::size_t listener_count();

  // Starts a listener's stream on `socket` for the `GET /events` request:
  // the answer's head, ": connected N" and, with `Last-Event-ID`, the kept
  // events after it, then every event emitted from then on.
  void subscribe(boost::asio::ip::tcp::socket socket, const Request& request,
                 std::size_t queue_limit);

  void remove(const std::shared_ptr<EventSession>& session);
  // When the bridge stops, once no thread runs its io loop: every
  // listener's stream ends (its connection closes) and none is sent
  // anything more.
  void drop_listeners();

 private:
  struct Event {
    std::uint64_t id;
    Frame frame;
    std::string window;  // empty: every listener
  };
  std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::uint64_t last_to_all_ = 0;
  // The newest event sent to each window that was sent one (a handful of
  // windows: their labels come from the program's code).
  std::vector<std::pair<std::string, std::uint64_t>> last_to_window_;
  std::size_t buffered_bytes_ = 0;
  std::deque<Event> buffer_;
  std::set<std::shared_ptr<EventSession>> listeners_;
};

}  // namespace tarsk::platform::bridge_detail
