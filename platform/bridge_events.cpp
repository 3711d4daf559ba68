#include "platform/bridge_events.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/bridge_impl.hpp"

namespace tarsk::platform::bridge_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

// Event names come from code and channel ids that are checked, but a line
// break would end the frame early, so none gets through.
std::string frame_field(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string sse_frame(std::uint64_t id, std::string_view name, std::string_view data) {
  std::string frame;
  frame.reserve(name.size() + data.size() + 40);
  frame += "id: ";
  frame += std::to_string(id);
  frame += "\nevent: ";
  frame += frame_field(name);
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";
  return frame;
}

}  // namespace

// One /events listener: writes frames in order and watches for the peer to
// go away. Frames wait in a queue bounded in bytes; a listener that falls
// that far behind is dropped.
class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(tcp::socket socket, std::shared_ptr<EventHub> hub, std::size_t limit,
               std::string window)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        hub_(std::move(hub)),
        limit_(limit),
        window_(std::move(window)) {}

  // Whether an event addressed to `window` (empty: to all) is for this
  // listener.
  bool receives(std::string_view window) const { return window.empty() || window == window_; }

  // Runs on the io thread.
  void start(std::vector<Frame> initial) {
    for (auto& frame : initial) {
      queued_bytes_ += frame->size();
      queue_.push_back(std::move(frame));
    }
    write_next();
    watch_peer();
    schedule_keep_alive();
  }

  // Ends the stream at once: the listener sees its connection close. On the
  // io thread, or once no thread runs the io loop any more (the bridge's
  // stop).
  void end_stream() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // The queue is kept: a write under way still points into its front
    // frame. It goes with the session.
  }

  void send(Frame frame) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame)]() mutable {
                 self->enqueue(std::move(frame));
               });
  }

 private:
  void enqueue(Frame frame) {
    if (closed_) return;
    if (!queue_.empty() && queued_bytes_ + frame->size() > limit_) {
      base::log::warn(kBridgeTarget, "dropping an event listener that fell {} bytes behind",
                      queued_bytes_);
      return shut();
    }
    bool idle = queue_.empty();
    queued_bytes_ += frame->size();
    queue_.push_back(std::move(frame));
    if (idle) write_next();
  }

  void write_next() {
    if (closed_ || queue_.empty()) return;
    asio::async_write(socket_, asio::buffer(*queue_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        // A write that completes after shut() (the peer went
                        // away while it was under way) leaves the queue alone.
                        if (ec || self->closed_) return self->shut();
                        self->queued_bytes_ -= self->queue_.front()->size();
                        self->queue_.pop_front();
                        self->write_next();
                      });
  }

  void watch_peer() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->shut();
                              self->watch_peer();
                            });
  }

  void schedule_keep_alive() {
    timer_.expires_after(kKeepAliveInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      static const Frame kKeepAlive = std::make_shared<const std::string>(": keep-alive\n\n");
      self->enqueue(kKeepAlive);
      self->schedule_keep_alive();
    });
  }

  void shut() {
    if (closed_) return;
    end_stream();
    hub_->remove(shared_from_this());
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<EventHub> hub_;
  std::size_t limit_;
  const std::string window_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  std::array<char, 512> scratch_{};
  bool closed_ = false;
};

void EventHub::emit(std::string_view window, std::string_view event, std::string_view data) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = ++last_id_;
  if (window.empty()) {
    last_to_all_ = id;
  } else {
    auto known = std::find_if(last_to_window_.begin(), last_to_window_.end(),
                              [&](const auto& entry) { return entry.first == window; });
    if (known == last_to_window_.end()) {
      last_to_window_.emplace_back(std::string(window), id);
    } else {
      known->second = id;
    }
  }
  Frame frame = std::make_shared<const std::string>(sse_frame(id, event, data));
  // Sending under the lock keeps each listener's frames in id order; `send`
  // only posts to the io thread.
  for (const auto& listener : listeners_) {
    if (listener->receives(window)) listener->send(frame);
  }
  buffered_bytes_ += frame->size();
  buffer_.push_back(Event{id, std::move(frame), std::string(window)});
  // The newest stays, even when it alone is larger than the bound: an
  // answer may name it, and a client that missed it live asks for it again.
  while (buffer_.size() > 1 && (buffer_.size() > capacity || buffered_bytes_ > capacity_bytes)) {
    buffered_bytes_ -= buffer_.front().frame->size();
    buffer_.pop_front();
  }
}

std::uint64_t EventHub::last() {
  std::lock_guard lock(mutex_);
  return last_id_;
}

std::uint64_t EventHub::last_for(std::string_view window) {
  std::lock_guard lock(mutex_);
  std::uint64_t last = last_to_all_;
  for (const auto& [label, id] : last_to_window_) {
    if (label == window) last = std::max(last, id);
  }
  return last;
}

std::size_t EventHub::listener_count() {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void EventHub::subscribe(tcp::socket socket, const Request& request, std::size_t queue_limit) {
  std::uint64_t after = 0;
  bool replay = false;
  auto last_seen = request["Last-Event-ID"];
  if (!last_seen.empty()) {
    std::string_view text(last_seen.data(), last_seen.size());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
    replay = ec == std::errc() && end == text.data() + text.size();
  }
  auto window = request[kWindowHeader];
  std::string label = window.empty() ? std::string("main") : std::string(window);
  auto session = std::make_shared<EventSession>(std::move(socket), shared_from_this(), queue_limit,
                                                std::move(label));
  std::vector<Frame> initial;
  initial.push_back(std::make_shared<const std::string>(
      "HTTP/1.1 200 OK\r\nServer: tarsk\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n"));
  {
    std::lock_guard lock(mutex_);
    // A comment naming the newest event at the moment of subscription:
    // everything after it reaches this listener.
    initial.push_back(
        std::make_shared<const std::string>(": connected " + std::to_string(last_id_) + "\n\n"));
    if (replay) {
      for (const auto& event : buffer_) {
        if (event.id > after && session->receives(event.window)) initial.push_back(event.frame);
      }
    }
    listeners_.insert(session);
  }
  session->start(std::move(initial));
}

void EventHub::remove(const std::shared_ptr<EventSession>& session) {
  std::lock_guard lock(mutex_);
  listeners_.erase(session);
}

void EventHub::drop_listeners() {
  std::set<std::shared_ptr<EventSession>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
  }
  for (const auto& listener : listeners) listener->end_stream();
}

}  // namespace tarsk::platform::bridge_detail
