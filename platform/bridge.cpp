#include "platform/bridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/base64.hpp"
#include "base/json/text.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "platform/bridge_answer.hpp"
#include "platform/bridge_file.hpp"
#include "platform/spin_wait.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tarsk_platform::bridge";
constexpr auto kIdleTimeout = std::chrono::minutes(5);
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr std::string_view kEventIdHeader = "X-Tarsk-Event-Id";
constexpr std::string_view kWindowHeader = "X-Tarsk-Window";

std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  base::secure_random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

// A nonce for one page answer: 16 random bytes, base64.
std::string new_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  base::secure_random_bytes(bytes);
  return base::base64_encode(std::span<const std::uint8_t>(bytes));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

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

bool equal_ci(std::string_view a, std::string_view b);

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ci(a, b);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// ---------------------------------------------------------------- impl

class EventSession;

// An event frame as written to the wire, shared by the replay buffer and
// every listener's queue: a slow listener holds references, not copies.
using Frame = std::shared_ptr<const std::string>;

// The numbered events, the replay buffer and the listeners. Shared with the
// sessions and responders so that a late answer never reaches a freed bridge.
struct EventHub {
  struct Event {
    std::uint64_t id;
    Frame frame;
    std::string window;  // empty: every listener
  };
  std::mutex mutex;
  std::uint64_t last_id = 0;
  std::size_t capacity = 1;
  std::size_t capacity_bytes = 0;
  std::size_t buffered_bytes = 0;
  std::deque<Event> buffer;
  std::set<std::shared_ptr<EventSession>> listeners;

  std::uint64_t last() {
    std::lock_guard lock(mutex);
    return last_id;
  }
  void remove(const std::shared_ptr<EventSession>& session) {
    std::lock_guard lock(mutex);
    listeners.erase(session);
  }
};

class HttpSession;

// Lets a responder on a worker reach the io thread while the bridge runs,
// and drops its answer once the bridge has stopped.
struct Gate {
  std::mutex mutex;
  asio::io_context* ioc = nullptr;

  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (ioc) asio::post(*ioc, std::forward<F>(f));
  }
};

// A connection's socket as the thread that answers a command sees it: its
// descriptor while the connection is open. The io thread closes the socket
// only under the lock, so a descriptor taken here is never one reused by
// another connection.
struct AnswerLine {
  std::mutex mutex;
  int fd = -1;

  void close() {
    std::lock_guard lock(mutex);
    fd = -1;
  }

  // For a descriptor the line owns (a connection a worker keeps): closes
  // it, once no answer is being sent on it.
  void close_owned() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// An answer on its way: its head and body and how much of them is sent,
// so that what the answering thread could not send at once the io thread
// sends from where it stopped.
struct OutgoingAnswer {
  AnswerText text;
  bool keep_alive;
  std::size_t sent = 0;  // of the head, then of the body

  OutgoingAnswer(AnswerText text_, bool keep_alive_)
      : text(std::move(text_)), keep_alive(keep_alive_) {}

  bool done() const { return sent == text.head.size() + text.body.size(); }

  // What is left to send, as two pieces (either may be empty).
  std::array<asio::const_buffer, 2> rest() const {
    const std::size_t head = text.head.size();
    const std::size_t in_head = std::min(sent, head);
    const std::size_t in_body = sent - in_head;
    return {asio::const_buffer(text.head.data() + in_head, head - in_head),
            asio::const_buffer(text.body.data() + in_body, text.body.size() - in_body)};
  }

  // Sends what the socket takes without waiting (nothing when the
  // connection is closed or its buffer is full); the rest stays for the io
  // thread.
  void send_now(AnswerLine& line) {
    std::lock_guard lock(line.mutex);
    if (line.fd < 0) return;
    while (!done()) {
      const auto pieces = rest();
      std::array<iovec, 2> vectors{};
      std::size_t count = 0;
      for (const auto& piece : pieces) {
        if (piece.size() == 0) continue;
        vectors[count++] = {const_cast<void*>(piece.data()), piece.size()};
      }
      msghdr message{};
      message.msg_iov = vectors.data();
      message.msg_iovlen = count;
      const ssize_t n = ::sendmsg(line.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Would block, or failed: the io thread goes on and sees why.
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
};

// Connections kept by the workers that answered them. A worker that has
// just sent a command's whole answer on a kept-alive connection, from the
// work the command ran on it, keeps that connection for a moment: it waits
// for the next request itself, reads it, checks it as the io thread would
// and runs it, with no other thread in between. The client's next request
// thus wakes the thread that will answer it, as with a server that gives
// each connection a thread of its own. Whatever is not plainly a command
// request (another route, an expectation, a head or body that does not come
// whole, anything the checks refuse), no request within the moment, and an
// answer that comes later or from another thread, hands the connection back
// to the io thread with every byte read, which then goes on as it would
// have: it reads the request again from the start, decides on it and
// answers, and its limits and deadlines hold from there.
struct Keeper {
  // Shared by a worker while it hands a request to the handler; taken
  // whole by `stop`, which thus waits for those under way.
  std::shared_mutex serving;
  std::atomic<bool> stopped{false};
  // Readable once the bridge stops: wakes the waiting workers.
  int stop_fd = -1;
  Bridge::Impl* impl = nullptr;  // only passed to the io thread, through the gate
  InvokeHandler handler;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<EventHub> hub;
  // What the checks of a request compare with, as the bridge started.
  std::string host_header;
  std::string localhost_header;
  std::string token;
  std::size_t body_limit = 0;
  // How long a worker waits for the next request.
  std::chrono::milliseconds wait{0};
  // Workers that keep a connection, and how many may.
  std::atomic<std::size_t> keeping{0};
  std::size_t max_keeping = 0;
  // The lines of the connections workers keep now: shut down by `stop`.
  std::mutex lines_mutex;
  std::set<std::shared_ptr<AnswerLine>> lines;

  ~Keeper() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  bool enter() {
    std::size_t now = keeping.load();
    while (now < max_keeping) {
      if (keeping.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
  void leave() { keeping.fetch_sub(1); }
};

// Answers of this size or more are not kept on their worker: what makes a
// large answer (many rows, much text) may well have more to do once it is
// sent (the program's commands give memory back then), and the connection's
// next request should not wait for that; the hand-off costs little beside
// the answer itself.
constexpr std::size_t kLargeKeptAnswer = std::size_t{1} << 20;

bool large_answer(const OutgoingAnswer& answer) {
  return answer.text.body.size() >= kLargeKeptAnswer;
}

// A kept connection as its worker holds it: the descriptor (through the
// line answers are sent on) and the bytes read but not yet used. `owned`
// turns false once the connection went back to the io thread.
struct KeptConnection {
  std::shared_ptr<AnswerLine> line;
  std::string bytes;
  bool owned = true;

  ~KeptConnection() {
    if (owned && line) line->close_owned();
  }
};

// The answer of a command read on a kept connection that did not answer on
// its worker: it comes from another thread, before or after the io thread
// has the connection back; whichever comes second sends it on.
struct LateAnswer {
  std::mutex mutex;
  std::shared_ptr<OutgoingAnswer> answer;
  std::weak_ptr<HttpSession> session;
  bool adopted = false;
};

// The request whose command this thread hands to the handler or runs.
struct KeptRequest {
  std::shared_ptr<AnswerLine> line;
  // The connection as its worker holds it (null: read by the io thread).
  KeptConnection* kept = nullptr;
  // Read by the io thread: the session to take the connection from.
  std::weak_ptr<HttpSession> session;
  // The work `run_here_once_the_loop_moves` left for this thread, on a kept
  // connection.
  std::function<void()> work;
  // The answer, sent whole on this thread.
  std::shared_ptr<OutgoingAnswer> answer;
};

// While the handler runs on this thread: the request it was given.
thread_local std::shared_ptr<KeptRequest> t_reading;
// While this thread runs a command's work: the request it runs for.
thread_local KeptRequest* t_running = nullptr;

// The bridge's loop as the workers that run it in turn see it: held by
// each lead task while it runs the loop; `impl` is null once the bridge
// stopped, so that a lead task that starts late finds nothing to run.
struct LoopLead {
  std::mutex mutex;
  Bridge::Impl* impl = nullptr;
};

// The bridge whose loop this thread is running as a worker, if any.
thread_local Bridge::Impl* t_leading = nullptr;

struct Bridge::Impl {
  asio::io_context ioc{1};  // first member: destroyed last
  BridgeOptions options;
  InvokeHandler handler;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_timer{ioc};
  std::chrono::milliseconds accept_delay{0};
  std::chrono::steady_clock::time_point last_accept_report{};
  std::size_t unreported_accept_errors = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Connections waiting for a command's answer (io thread only).
  std::set<std::shared_ptr<HttpSession>> waiting;
  // Connections that have not shown the token, oldest first (io thread
  // only); the count is read from other threads.
  std::list<std::weak_ptr<HttpSession>> unauthenticated;
  std::atomic<std::size_t> unauthenticated_count{0};
  // Connections that have shown the token and wait for their next request,
  // longest waiting first (io thread only); closed first when descriptors
  // run out.
  std::list<std::weak_ptr<HttpSession>> idle;
  std::atomic<std::size_t> idle_count{0};
  std::chrono::steady_clock::time_point last_idle_report{};
  std::size_t unreported_idle_closes = 0;
  std::thread thread;
  std::string token;
  std::string url;
  std::string host_header;       // "127.0.0.1:PORT"
  std::string localhost_header;  // "localhost:PORT"
  std::uint16_t port = 0;
  std::filesystem::path bridge_file;
  std::atomic<bool> stopped{false};

  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();

  // The loop on a worker pool (null: on `thread`). Whoever runs the loop
  // holds `lead->mutex`; `moving` and `after_loop` are the loop's own.
  WorkerPool* loop_workers = nullptr;
  std::shared_ptr<LoopLead> lead;
  bool moving = false;
  std::function<void()> after_loop;
  // Connections kept on the workers that answered them (null: none are).
  std::shared_ptr<Keeper> keeper;

  void accept();
  void accept_failed(const beast::error_code& ec);
  // Closes the longest idle connection; false when there is none.
  bool close_oldest_idle();
  void run_io();
  // The same, logging what the loop throws and going on.
  void run_io_guarded();
  // A connection a worker kept, back with the io thread.
  void adopt(KeptConnection& back, std::shared_ptr<OutgoingAnswer> outgoing,
             std::shared_ptr<LateAnswer> late);
};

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

  void send(Frame frame) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame)]() mutable {
                 self->enqueue(std::move(frame));
               });
  }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

 private:
  void enqueue(Frame frame) {
    if (closed_) return;
    if (!queue_.empty() && queued_bytes_ + frame->size() > limit_) {
      base::log::warn(kTarget, "dropping an event listener that fell {} bytes behind",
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
    closed_ = true;
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // The queue is kept: a write under way still points into its front
    // frame. It goes with the session.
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

namespace {

using Request = http::request<http::string_body>;

// Heads are small; a body goes straight into the parser's string, so the
// read buffer never grows beyond this.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
constexpr std::uint32_t kHeadLimit = 16 * 1024;

// The request names the bridge as its one host.
bool host_allowed(const Request& request, std::string_view host_header,
                  std::string_view localhost_header) {
  auto range = request.equal_range(http::field::host);
  if (range.first == range.second || std::next(range.first) != range.second) return false;
  auto value = range.first->value();
  std::string_view host(value.data(), value.size());
  return host == host_header || host == localhost_header;
}

bool authorized(const Request& request, std::string_view token) {
  auto header = request[http::field::authorization];
  std::string_view value(header.data(), header.size());
  if (!starts_with_ci(value, "Bearer ")) return false;
  return constant_time_equal(value.substr(7), token);
}

// A command request as the handler receives it (without its responder).
Invocation invocation_for(std::string command, Request request) {
  Invocation invocation;
  invocation.command = std::move(command);
  auto type = request[http::field::content_type];
  std::string_view content_type(type.data(), type.size());
  invocation.bytes_payload = starts_with_ci(content_type, "application/octet-stream");
  invocation.payload = std::move(request.body());
  invocation.headers.reserve(8);
  for (const auto& field : request) {
    invocation.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  auto window = request[kWindowHeader];
  if (!window.empty()) invocation.window_label = std::string(window);
  return invocation;
}

// Hands a command's answer to its session on the io thread, which sends
// what the answering thread could not and reads the next request.
void post_answer(Gate& gate, std::weak_ptr<HttpSession> session,
                 std::shared_ptr<OutgoingAnswer> outgoing);

// Sets the request a thread runs a command's work for, while it runs it.
class RunningFor {
 public:
  explicit RunningFor(KeptRequest* request) : before_(t_running) { t_running = request; }
  ~RunningFor() { t_running = before_; }
  RunningFor(const RunningFor&) = delete;
  RunningFor& operator=(const RunningFor&) = delete;

 private:
  KeptRequest* before_;
};

// Sets the request the handler is given, while it runs.
class ReadingFor {
 public:
  explicit ReadingFor(std::shared_ptr<KeptRequest> request) : before_(std::move(t_reading)) {
    t_reading = std::move(request);
  }
  ~ReadingFor() { t_reading = std::move(before_); }
  ReadingFor(const ReadingFor&) = delete;
  ReadingFor& operator=(const ReadingFor&) = delete;

 private:
  std::shared_ptr<KeptRequest> before_;
};

}  // namespace

// One HTTP connection: reads a request head, decides on it (host, token,
// method, size), reads the body only when the request is accepted, answers
// (for /ipc, once the responder delivers), then reads the next head while
// the client keeps the connection.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Bridge::Impl* bridge)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(kReadBufferLimit),
        bridge_(bridge),
        line_(std::make_shared<AnswerLine>()) {
    line_->fd = socket_.native_handle();
  }
  // A connection a worker kept and gives back: it has shown the token, and
  // answers go on being sent through the same line.
  HttpSession(tcp::socket socket, Bridge::Impl* bridge, std::shared_ptr<AnswerLine> line)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(kReadBufferLimit),
        bridge_(bridge),
        authenticated_(true),
        line_(std::move(line)) {}
  // The socket closes with the session (when the bridge stops): no
  // answering thread may use its descriptor from then on.
  ~HttpSession() { line_->close(); }

  // Counts the connection as unauthenticated (closing the oldest such one
  // when there are too many) and reads the first head.
  void start() {
    auto& list = bridge_->unauthenticated;
    while (!list.empty() && list.size() >= bridge_->options.max_unauthenticated) {
      auto oldest = list.front().lock();
      list.pop_front();
      bridge_->unauthenticated_count.store(list.size());
      if (oldest) {
        oldest->listed_ = false;
        oldest->evict();
      }
    }
    list.push_back(weak_from_this());
    listed_ = true;
    place_ = std::prev(list.end());
    bridge_->unauthenticated_count.store(list.size());
    read_head();
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;
  using Clock = std::chrono::steady_clock;

  enum class Route { Ipc, Events, Media, File };

  void unlist() {
    if (!listed_) return;
    listed_ = false;
    bridge_->unauthenticated.erase(place_);
    bridge_->unauthenticated_count.store(bridge_->unauthenticated.size());
  }

  // Waiting idle for the next request (after the token): listed so that it
  // can be closed first when descriptors run out.
  void list_idle() {
    if (idle_listed_) return;
    bridge_->idle.push_back(weak_from_this());
    idle_place_ = std::prev(bridge_->idle.end());
    idle_listed_ = true;
    bridge_->idle_count.store(bridge_->idle.size());
  }
  void unlist_idle() {
    if (!idle_listed_) return;
    idle_listed_ = false;
    bridge_->idle.erase(idle_place_);
    bridge_->idle_count.store(bridge_->idle.size());
  }

 public:
  // Closed by the bridge (too many unauthenticated connections, or out of
  // descriptors while idle).
  void evict() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    shut();
  }

 private:
  // Closes the socket (an operation under way ends with an error) and
  // stops the deadline.
  void shut() {
    unlist_idle();
    line_->close();
    beast::error_code ignored;
    socket_.close(ignored);
    stop_deadline();
  }

  // No deadline and no timer any more (the connection closed or was handed
  // over).
  void stop_deadline() {
    clear_deadline();
    armed_ = false;
    timer_.cancel();
  }

  // The time the I/O under way must end by. Moving it later, as every
  // request on a kept connection does, costs nothing: the timer stays armed
  // for the earlier time and, when it fires, waits again for the rest.
  // Only a deadline earlier than the armed one re-arms it.
  void set_deadline(Clock::duration within) {
    deadline_ = Clock::now() + within;
    if (!armed_ || timer_.expiry() > deadline_) arm(deadline_);
  }

  // No I/O under way (a command runs): no deadline.
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  void arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);  // a wait under way ends as aborted
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_timer();
    });
  }

  void on_timer() {
    armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return arm(deadline_);
    shut();
  }

  void read_head() {
    head_only_ = false;
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The size is judged on the head, after the token: nothing is read
    // before that.
    parser_->body_limit(boost::none);
    set_deadline(authenticated_ ? Clock::duration(bridge_->options.idle_timeout)
                                : Clock::duration(bridge_->options.head_timeout));
    if (authenticated_) list_idle();
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void close() {
    unlist();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    shut();
  }

  // After an answer sent without reading the request's body: no more
  // requests on this connection. What the client still sends is read and
  // thrown away for a moment, so that closing does not reset the connection
  // before the client has read the answer.
  void linger_close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->close();
                              self->drain();
                            });
  }
  static constexpr std::size_t kDrainLimit = 1024 * 1024;

  void on_head(beast::error_code ec) {
    unlist_idle();
    if (ec == http::error::header_limit) {
      return refuse(11, http::status::request_header_fields_too_large, "request head too large");
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::bad_descriptor) {
      return close();
    }
    if (ec) return refuse(11, http::status::bad_request, "malformed request");

    const Request& request = parser_->get();
    head_only_ = request.method() == http::verb::head;
    keep_alive_ = request.keep_alive();
    version_ = request.version();

    if (!host_allowed(request)) return refuse(version_, http::status::forbidden, "forbidden host");
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    Route route = Route::File;
    if (path.starts_with("/ipc/")) {
      route = Route::Ipc;
    } else if (path == "/events") {
      route = Route::Events;
    } else if (path.starts_with("/media/")) {
      route = Route::Media;
    }
    if (route != Route::File) {
      if (!authorized(request)) return refuse(version_, http::status::unauthorized, "unauthorized");
      authenticated_ = true;
      unlist();
    }
    const http::verb method = request.method();
    bool method_ok = false;
    switch (route) {
      case Route::Ipc:
        method_ok = method == http::verb::post;
        break;
      case Route::Events:
        method_ok = method == http::verb::get;
        break;
      case Route::Media:  // the media handler answers other methods itself
        method_ok = true;
        break;
      case Route::File:
        method_ok = method == http::verb::get || method == http::verb::head;
        break;
    }
    if (!method_ok) return refuse(version_, http::status::method_not_allowed, "method not allowed");

    // Whether a body follows the head, and how much is announced.
    const bool has_body = !parser_->is_done();
    if (has_body && parser_->content_length() &&
        *parser_->content_length() > bridge_->options.body_limit) {
      return refuse(version_, http::status::payload_too_large, "request body too large");
    }
    bool send_continue = false;
    auto expect = request[http::field::expect];
    if (!expect.empty() && version_ >= 11) {
      if (!equal_ci(std::string_view(expect.data(), expect.size()), "100-continue")) {
        return refuse(version_, http::status::expectation_failed, "unsupported expectation");
      }
      send_continue = has_body;
    }

    if (route != Route::Ipc) {
      // These take no body: answer on the head; a body that was announced
      // is not read, and the connection ends after the answer.
      if (has_body) keep_alive_ = false;
      switch (route) {
        case Route::Events:
          if (has_body) return refuse(version_, http::status::bad_request, "unexpected body");
          return subscribe(request);
        case Route::Media:
          return media(request, target.substr(7));
        default:
          return serve_file(path);
      }
    }

    std::string command = percent_decode(path.substr(5));
    if (!has_body) return invoke(std::move(command));
    parser_->body_limit(bridge_->options.body_limit);
    if (!send_continue) {
      // A small body usually came with the head: take it from the buffer
      // here rather than through another turn of the io loop.
      switch (take_buffered_body()) {
        case BufferedBody::Complete:
          return invoke(std::move(command));
        case BufferedBody::TooLarge:
          return refuse(version_, http::status::payload_too_large, "request body too large");
        case BufferedBody::Malformed:
          return refuse(version_, http::status::bad_request, "malformed request");
        case BufferedBody::Partial:
          break;
      }
    }
    set_deadline(kIdleTimeout);
    auto read_body = [self = shared_from_this(), command = std::move(command)]() mutable {
      http::async_read(
          self->socket_, self->buffer_, *self->parser_,
          [self, command = std::move(command)](beast::error_code ec, std::size_t) mutable {
            if (ec == http::error::body_limit) {
              return self->refuse(self->version_, http::status::payload_too_large,
                                  "request body too large");
            }
            if (ec) return self->close();
            self->invoke(std::move(command));
          });
    };
    if (!send_continue) return read_body();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), read_body = std::move(read_body)](
                          beast::error_code ec, std::size_t) mutable {
                        if (ec) return self->close();
                        read_body();
                      });
  }

  enum class BufferedBody { Complete, Partial, TooLarge, Malformed };

  // Feeds the parser the body bytes already read with the head.
  BufferedBody take_buffered_body() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) return BufferedBody::TooLarge;
      if (ec) return BufferedBody::Malformed;
      if (used == 0) break;
    }
    return parser_->is_done() ? BufferedBody::Complete : BufferedBody::Partial;
  }

  bool host_allowed(const Request& request) const {
    return platform::host_allowed(request, bridge_->host_header, bridge_->localhost_header);
  }

  bool authorized(const Request& request) const {
    return platform::authorized(request, bridge_->token);
  }

  Response make_response(http::status status) const {
    return make_response(status, version_, keep_alive_);
  }
  static Response make_response(http::status status, unsigned version, bool keep_alive) {
    Response response{status, version};
    response.set(http::field::server, "tarsk");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keep_alive);
    return response;
  }

  // Answers with the text as a JSON string; the request's body (if any) is
  // not read, so the connection ends after the answer.
  void refuse(unsigned version, http::status status, std::string_view text) {
    version_ = version;
    keep_alive_ = false;
    auto response = make_response(status);
    response.set(http::field::content_type, "application/json");
    response.body() = base::json::compact_string(text);
    write(std::move(response));
  }

  void send_text(http::status status, std::string_view text) {
    auto response = make_response(status);
    response.set(http::field::content_type, "application/json");
    response.body() = base::json::compact_string(text);
    write(std::move(response));
  }

  // `head_length`: for HEAD, the length to announce when the answer was
  // made without its body.
  void write(Response response, std::optional<std::uint64_t> head_length = std::nullopt) {
    response.prepare_payload();
    if (head_only_) {
      // The length of the answer GET would give, without its body.
      auto length = head_length.value_or(response.body().size());
      response.body().clear();
      response.content_length(length);
    }
    auto shared = std::make_shared<Response>(std::move(response));
    set_deadline(kIdleTimeout);
    http::async_write(socket_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->written(shared->keep_alive());
                      });
  }

  // An answer is out: the next request, or the end of the connection.
  void written(bool keep_alive) {
    if (!keep_alive) {
      // A body still on its way (a refused request) is never read.
      if (parser_ && !parser_->is_done()) return linger_close();
      return close();
    }
    read_head();
  }

  void serve_file(std::string_view path) {
    const EmbeddedAssetTable& assets = bridge_->options.assets;
    std::string key = percent_decode(path);
    std::optional<std::string> body = assets.get(key);
    if (!body) {
      const std::string tried = key;
      for (std::string next :
           {tried + ".html", tried + "/index.html", std::string("/index.html")}) {
        base::log::debug(kTarget, "asset `{}` not found; trying `{}`", key, next);
        key = std::move(next);
        body = assets.get(key);
        if (body) break;
      }
    }
    if (!body) return send_text(http::status::not_found, "not found");
    auto response = make_response(http::status::ok);
    response.set(http::field::content_type, asset_content_type(key));
    if (key.ends_with(".html") && !bridge_->options.content_security_policy.empty()) {
      std::string script_nonce;
      std::string style_nonce;
      if (body->find(kScriptNoncePlaceholder) != std::string::npos) {
        script_nonce = new_nonce();
        replace_all(*body, kScriptNoncePlaceholder, script_nonce);
      }
      if (body->find(kStyleNoncePlaceholder) != std::string::npos) {
        style_nonce = new_nonce();
        replace_all(*body, kStyleNoncePlaceholder, style_nonce);
      }
      response.set("Content-Security-Policy",
                   page_security_policy(bridge_->options.content_security_policy, assets, key,
                                        script_nonce, style_nonce));
    }
    response.body() = std::move(*body);
    write(std::move(response));
  }

  void invoke(std::string command) {
    Invocation invocation = invocation_for(std::move(command), parser_->release());
    unsigned version = version_;
    bool keep_alive = keep_alive_;
    // The connection stays in `waiting` until the answer is written; the
    // responder holds it weakly, so an answer that comes after the bridge
    // stopped is dropped.
    auto self = shared_from_this();
    bridge_->waiting.insert(self);
    clear_deadline();
    std::weak_ptr<HttpSession> weak = self;
    auto hub = bridge_->events;
    auto gate = bridge_->gate;
    auto line = line_;
    // The thread that answers sends the answer itself, as far as the socket
    // takes it without waiting: going through the io thread first would cost
    // every command one more hand-off between threads. Nothing else uses
    // the socket meanwhile (no read or write is under way while a command
    // runs); the io thread then sends what is left and reads the next
    // request.
    invocation.responder = std::make_shared<Responder>(
        [weak, hub, gate, line, version, keep_alive](InvokeAnswer answer) {
          auto outgoing = std::make_shared<OutgoingAnswer>(
              command_answer_text(version, keep_alive, hub->last(), std::move(answer)), keep_alive);
          outgoing->send_now(*line);
          // Sent whole from the work of its command, on the worker that
          // runs it: that worker takes the connection on, or hands the
          // answer to the io thread, once the work is done.
          if (keep_alive && outgoing->done() && !large_answer(*outgoing) && t_running != nullptr &&
              t_running->line == line) {
            t_running->answer = std::move(outgoing);
            return;
          }
          post_answer(*gate, weak, std::move(outgoing));
        });
    std::shared_ptr<KeptRequest> request;
    if (bridge_->keeper) {
      request = std::make_shared<KeptRequest>();
      request->line = line_;
      request->session = self;
    }
    ReadingFor reading(std::move(request));
    try {
      bridge_->handler(std::move(invocation));
    } catch (const std::exception& error) {
      base::log::error(kTarget, "invoke handler failed: {}", error.what());
    }
  }

 public:
  // Goes on with a connection a worker kept: `bytes` were read from it and
  // not used; `outgoing` is an answer the worker could not send whole, and
  // `late` the answer of a command that did not answer on the worker.
  void resume(std::string_view bytes, std::shared_ptr<OutgoingAnswer> outgoing,
              std::shared_ptr<LateAnswer> late) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(bytes.size()), asio::buffer(bytes)));
    if (!outgoing && !late) return read_head();
    bridge_->waiting.insert(shared_from_this());
    if (!outgoing) {
      std::lock_guard lock(late->mutex);
      outgoing = std::move(late->answer);
      if (!outgoing) {
        late->session = weak_from_this();
        late->adopted = true;
        return;
      }
    }
    answered(std::move(outgoing));
  }

  // For the worker that has sent a command's whole answer, while the
  // connection waits in `waiting` and nothing else uses it (the gate's lock
  // held): the descriptor, no longer watched by the io thread, and what was
  // read past the request. -1 when the connection is closed already.
  int give_up(std::string& bytes) {
    if (!socket_.is_open()) return -1;
    beast::error_code ec;
    const int fd = socket_.release(ec);
    if (ec) return -1;
    const auto data = buffer_.data();
    bytes.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    line_->close();
    return fd;
  }

  // The connection went to a worker: nothing is left to wait for here.
  void forget() { bridge_->waiting.erase(shared_from_this()); }

  // A command's answer, on the io thread, once the answering thread has
  // sent what it could.
  void answered(std::shared_ptr<OutgoingAnswer> outgoing) {
    bridge_->waiting.erase(shared_from_this());
    keep_alive_ = outgoing->keep_alive;
    head_only_ = false;
    if (outgoing->done()) return written(keep_alive_);
    set_deadline(kIdleTimeout);
    const auto rest = outgoing->rest();
    asio::async_write(socket_, rest,
                      [self = shared_from_this(), outgoing = std::move(outgoing)](
                          beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->written(outgoing->keep_alive);
                      });
  }

 private:
  void subscribe(const Request& request) {
    std::uint64_t after = 0;
    bool replay = false;
    auto last = request["Last-Event-ID"];
    if (!last.empty()) {
      std::string_view text(last.data(), last.size());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
      replay = ec == std::errc() && end == text.data() + text.size();
    }
    auto window = request[kWindowHeader];
    std::string label = window.empty() ? std::string("main") : std::string(window);
    stop_deadline();
    auto hub = bridge_->events;
    auto session = std::make_shared<EventSession>(
        std::move(socket_), hub, bridge_->options.listener_queue_bytes, std::move(label));
    std::vector<Frame> initial;
    initial.push_back(std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nServer: tarsk\r\nContent-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n"));
    {
      std::lock_guard lock(hub->mutex);
      // A comment naming the newest event at the moment of subscription:
      // everything after it reaches this listener.
      initial.push_back(std::make_shared<const std::string>(": connected " +
                                                            std::to_string(hub->last_id) + "\n\n"));
      if (replay) {
        for (const auto& event : hub->buffer) {
          if (event.id > after && session->receives(event.window)) {
            initial.push_back(event.frame);
          }
        }
      }
      hub->listeners.insert(session);
    }
    // Already-read bytes past the request (a pipelined request) are dropped:
    // the connection now only carries events.
    session->start(std::move(initial));
  }

  // The handler answers later, from a worker thread; like an invocation,
  // the connection waits in `waiting` and a late answer is dropped.
  void media(const Request& request, std::string_view rest) {
    if (!bridge_->options.media) return send_text(http::status::not_found, "not found");
    MediaRequest media_request;
    media_request.method = std::string(request.method_string());
    media_request.uri = "tarsk-media://" + std::string(rest);
    for (const auto& field : request) {
      media_request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
    }
    auto self = shared_from_this();
    bridge_->waiting.insert(self);
    clear_deadline();
    std::weak_ptr<HttpSession> weak = self;
    auto gate = bridge_->gate;
    const unsigned version = version_;
    const bool keep_alive = keep_alive_;
    const bool head_only = head_only_;
    auto respond = [weak, gate, version, keep_alive, head_only](MediaResponse answer) {
      gate->post([weak, version, keep_alive, head_only, answer = std::move(answer)]() mutable {
        if (auto session = weak.lock()) {
          session->media_answer(version, keep_alive, head_only, std::move(answer));
        }
      });
    };
    try {
      bridge_->options.media(std::move(media_request), std::move(respond));
    } catch (const std::exception& error) {
      base::log::error(kTarget, "media handler failed: {}", error.what());
    }
  }

  void media_answer(unsigned version, bool keep_alive, bool head_only, MediaResponse answer) {
    bridge_->waiting.erase(shared_from_this());
    version_ = version;
    keep_alive_ = keep_alive;
    head_only_ = head_only;
    Response response{static_cast<http::status>(answer.status), version_};
    response.set(http::field::server, "tarsk");
    response.keep_alive(keep_alive_);
    std::optional<std::uint64_t> length;
    for (auto& [name, value] : answer.headers) {
      // No other origin may read the bridge's answers.
      if (beast::iequals(name, "Access-Control-Allow-Origin")) continue;
      if (beast::iequals(name, "Content-Length")) {
        std::uint64_t parsed = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec == std::errc() && end == value.data() + value.size()) length = parsed;
        continue;
      }
      response.insert(name, value);
    }
    response.body() = std::move(answer.body);
    // HEAD: the length GET would give, as the handler says (the body is
    // empty here, so write() alone would announce 0).
    write(std::move(response), head_only_ ? length : std::nullopt);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Bridge::Impl* bridge_;
  std::list<std::weak_ptr<HttpSession>>::iterator place_;
  bool listed_ = false;
  std::list<std::weak_ptr<HttpSession>>::iterator idle_place_;
  bool idle_listed_ = false;
  bool authenticated_ = false;
  bool head_only_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_{};
  std::shared_ptr<AnswerLine> line_;
};

void Bridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped.load()) return;
      return accept_failed(ec);
    }
    accept_delay = std::chrono::milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), this)->start();
    accept();
  });
}

// Runs the io loop until it stops (or, on a worker, until it moves to
// another). After handling anything the thread polls for more for a moment
// before it sleeps in the reactor: a command's answer or the client's next
// request usually follows within microseconds.
void Bridge::Impl::run_io() {
  // Runs what is ready, the reactor's news included, one handler at a time
  // so that nothing more runs here once the loop is moving.
  auto run_ready = [this] {
    bool ran = false;
    while (!moving && ioc.poll_one() > 0) ran = true;
    return ran || moving || ioc.stopped();
  };
  while (!ioc.stopped() && !moving) {
    if (!spin_for(run_ready, kHandOffSpin)) ioc.run_one();
  }
}

void Bridge::Impl::run_io_guarded() {
  for (;;) {
    try {
      run_io();
      return;
    } catch (const std::exception& error) {
      base::log::error(kTarget, "bridge loop caught: {}", error.what());
    }
  }
}

void Bridge::Impl::adopt(KeptConnection& back, std::shared_ptr<OutgoingAnswer> outgoing,
                         std::shared_ptr<LateAnswer> late) {
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), back.line->fd, ec);
  if (ec) {
    base::log::warn(kTarget, "could not take a connection back from a worker: {}", ec.message());
    return;
  }
  back.owned = false;
  std::make_shared<HttpSession>(std::move(socket), this, back.line)
      ->resume(back.bytes, std::move(outgoing), std::move(late));
}

namespace {

void post_answer(Gate& gate, std::weak_ptr<HttpSession> session,
                 std::shared_ptr<OutgoingAnswer> outgoing) {
  gate.post([session = std::move(session), outgoing = std::move(outgoing)]() mutable {
    if (auto live = session.lock()) live->answered(std::move(outgoing));
  });
}

// Gives a kept connection back to the io thread, with what was read from it
// and not used, and the answer still being sent or still to come. Once the
// bridge has stopped, the connection closes instead.
void hand_back(Keeper& keeper, KeptConnection& kept, std::shared_ptr<OutgoingAnswer> outgoing,
               std::shared_ptr<LateAnswer> late) {
  auto back = std::make_shared<KeptConnection>();
  back->line = kept.line;
  back->bytes = std::move(kept.bytes);
  kept.owned = false;
  keeper.gate->post(
      [impl = keeper.impl, back, outgoing = std::move(outgoing), late = std::move(late)]() mutable {
        impl->adopt(*back, std::move(outgoing), std::move(late));
      });
}

// The responder of a command read on a kept connection.
std::shared_ptr<Responder> kept_responder(std::shared_ptr<Keeper> keeper,
                                          std::shared_ptr<AnswerLine> line,
                                          std::shared_ptr<LateAnswer> late, unsigned version,
                                          bool keep_alive) {
  return std::make_shared<Responder>([keeper = std::move(keeper), line = std::move(line),
                                      late = std::move(late), version,
                                      keep_alive](InvokeAnswer answer) {
    // Like every request still open, dropped once the bridge has stopped.
    if (keeper->stopped.load()) return;
    auto outgoing = std::make_shared<OutgoingAnswer>(
        command_answer_text(version, keep_alive, keeper->hub->last(), std::move(answer)),
        keep_alive);
    outgoing->send_now(*line);
    if (t_running != nullptr && t_running->line == line) {
      // On the worker that keeps the connection. A large answer, and one
      // that could not go out at once, is left to the io thread, so that
      // the next request does not wait for the rest of the command's work.
      if ((!outgoing->done() || large_answer(*outgoing)) && t_running->kept != nullptr &&
          t_running->kept->owned) {
        return hand_back(*keeper, *t_running->kept, std::move(outgoing), nullptr);
      }
      t_running->answer = std::move(outgoing);
      return;
    }
    std::unique_lock lock(late->mutex);
    if (!late->adopted) {
      late->answer = std::move(outgoing);
      return;
    }
    std::weak_ptr<HttpSession> session = late->session;
    lock.unlock();
    post_answer(*keeper->gate, std::move(session), std::move(outgoing));
  });
}

// Lists a kept connection's line with the keeper while its worker serves
// it, so that a stop can shut it down.
class KeptLine {
 public:
  KeptLine(Keeper& keeper, std::shared_ptr<AnswerLine> line)
      : keeper_(keeper), line_(std::move(line)) {
    std::lock_guard lock(keeper_.lines_mutex);
    keeper_.lines.insert(line_);
  }
  ~KeptLine() {
    std::lock_guard lock(keeper_.lines_mutex);
    keeper_.lines.erase(line_);
  }
  KeptLine(const KeptLine&) = delete;
  KeptLine& operator=(const KeptLine&) = delete;

 private:
  Keeper& keeper_;
  std::shared_ptr<AnswerLine> line_;
};

// What a kept connection's bytes hold.
enum class KeptBytes { Request, More, Other };

// Parses `bytes` from the start; on `Request`, `used` is the request's
// length.
KeptBytes parse_kept(const std::string& bytes, std::size_t body_limit,
                     std::optional<http::request_parser<http::string_body>>& parser,
                     std::size_t& used) {
  parser.emplace();
  parser->header_limit(kHeadLimit);
  parser->body_limit(body_limit);
  parser->eager(true);
  used = 0;
  beast::error_code ec;
  while (!parser->is_done() && used < bytes.size()) {
    const std::size_t n = parser->put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if (parser->is_done()) return KeptBytes::Request;
  if (ec && ec != http::error::need_more) return KeptBytes::Other;
  return bytes.size() < kReadBufferLimit ? KeptBytes::More : KeptBytes::Other;
}

// Runs a command's work for the request; what it throws is logged, as the
// worker pool would, and the connection goes on.
void run_work(const std::shared_ptr<KeptRequest>& request, std::function<void()>& work) {
  RunningFor running(request.get());
  auto taken = std::move(work);
  try {
    taken();
  } catch (const std::exception& error) {
    base::log::error(kTarget, "a command's work failed: {}", error.what());
  } catch (...) {
    base::log::error(kTarget, "a command's work failed");
  }
}

// Serves a kept connection on this worker for as long as its requests are
// plain command requests that come within the keeper's wait and answer on
// this worker; then hands it back to the io thread (or closes it, when the
// client closed it or the bridge stopped).
void serve_kept(const std::shared_ptr<Keeper>& keeper, KeptConnection& kept) {
  using Clock = std::chrono::steady_clock;
  KeptLine listed(*keeper, kept.line);
  std::array<char, 16 * 1024> chunk{};
  const int fd = kept.line->fd;
  for (;;) {
    const auto until = Clock::now() + keeper->wait;
    std::optional<http::request_parser<http::string_body>> parser;
    std::size_t used = 0;
    for (;;) {
      const KeptBytes read = kept.bytes.empty()
                                 ? KeptBytes::More
                                 : parse_kept(kept.bytes, keeper->body_limit, parser, used);
      if (read == KeptBytes::Request) break;
      if (read == KeptBytes::Other) return hand_back(*keeper, kept, nullptr, nullptr);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return hand_back(*keeper, kept, nullptr, nullptr);
      std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{keeper->stop_fd, POLLIN, 0}};
      const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return hand_back(*keeper, kept, nullptr, nullptr);
      if (watched[1].revents != 0 || keeper->stopped.load()) return;
      if (ready <= 0) continue;
      const std::size_t room = kReadBufferLimit - kept.bytes.size();
      const ssize_t n = ::recv(fd, chunk.data(), std::min(chunk.size(), room), MSG_DONTWAIT);
      if (n > 0) {
        kept.bytes.append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return;  // the client closed the connection, or it failed
      }
    }

    // Only a plain command request is taken here; anything else goes back
    // to the io thread, which decides on it and answers it.
    const Request& head = parser->get();
    std::string_view target(head.target().data(), head.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (head.method() != http::verb::post || !path.starts_with("/ipc/") ||
        !host_allowed(head, keeper->host_header, keeper->localhost_header) ||
        !authorized(head, keeper->token) || head.find(http::field::expect) != head.end()) {
      return hand_back(*keeper, kept, nullptr, nullptr);
    }
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    std::string command = percent_decode(path.substr(5));
    kept.bytes.erase(0, used);
    Invocation invocation = invocation_for(std::move(command), parser->release());
    auto late = std::make_shared<LateAnswer>();
    invocation.responder = kept_responder(keeper, kept.line, late, version, keep_alive);
    auto request = std::make_shared<KeptRequest>();
    request->line = kept.line;
    request->kept = &kept;
    {
      std::shared_lock lock(keeper->serving);
      if (keeper->stopped.load()) return;
      RunningFor running(request.get());
      ReadingFor reading(request);
      try {
        keeper->handler(std::move(invocation));
      } catch (const std::exception& error) {
        base::log::error(kTarget, "invoke handler failed: {}", error.what());
      }
    }
    if (request->work) run_work(request, request->work);
    if (!kept.owned) return;  // the answer went back with the connection
    auto outgoing = std::move(request->answer);
    if (!outgoing) return hand_back(*keeper, kept, nullptr, std::move(late));
    if (!outgoing->keep_alive) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

// Leaves the keeper's count when the worker lets the connection go.
class Keeping {
 public:
  explicit Keeping(Keeper& keeper) : keeper_(keeper) {}
  ~Keeping() { keeper_.leave(); }
  Keeping(const Keeping&) = delete;
  Keeping& operator=(const Keeping&) = delete;

 private:
  Keeper& keeper_;
};

// Runs a command's work on this worker for a request the io thread read;
// when the whole answer went out from here, keeps the connection (or, with
// no room to keep it, hands the answer to the io thread).
void run_then_keep(const std::shared_ptr<Keeper>& keeper,
                   const std::shared_ptr<KeptRequest>& request, std::function<void()>& work) {
  run_work(request, work);
  auto outgoing = std::move(request->answer);
  if (!outgoing) return;
  Gate& gate = *keeper->gate;
  if (!keeper->enter()) return post_answer(gate, request->session, std::move(outgoing));
  Keeping keeping(*keeper);
  KeptConnection kept;
  int fd = -1;
  {
    std::lock_guard lock(gate.mutex);
    auto session = gate.ioc != nullptr ? request->session.lock() : nullptr;
    if (!session) return;
    fd = session->give_up(kept.bytes);
    if (fd >= 0) asio::post(*gate.ioc, [session] { session->forget(); });
  }
  // Closed already: the io thread goes on with it as it would have.
  if (fd < 0) return post_answer(gate, request->session, std::move(outgoing));
  kept.line = std::make_shared<AnswerLine>();
  kept.line->fd = fd;
  serve_kept(keeper, kept);
}

}  // namespace

namespace {

// A lead task: runs the loop on this worker until it stops or moves on,
// then the work the move left for this thread.
void lead_loop(const std::shared_ptr<LoopLead>& lead) {
  std::function<void()> work;
  {
    std::lock_guard lock(lead->mutex);
    Bridge::Impl* impl = lead->impl;
    if (impl == nullptr) return;
    t_leading = impl;
    impl->run_io_guarded();
    t_leading = nullptr;
    impl->moving = false;
    work = std::move(impl->after_loop);
    impl->after_loop = nullptr;
  }
  // The next worker runs the loop from here on.
  if (work) work();
}

}  // namespace

bool run_here_once_the_loop_moves(std::function<void()>& work) {
  // A worker that keeps a connection runs what it reads itself.
  if (t_reading != nullptr && t_reading->kept != nullptr) {
    if (t_reading->work) return false;  // one command's work per request
    t_reading->work = std::move(work);
    return true;
  }
  Bridge::Impl* impl = t_leading;
  if (impl == nullptr || impl->moving || impl->stopped.load() || impl->ioc.stopped()) return false;
  WorkerPool::Task next = [lead = impl->lead] { lead_loop(lead); };
  if (!impl->loop_workers->spawn_if_idle(next)) return false;
  impl->moving = true;
  if (impl->keeper && t_reading != nullptr) {
    impl->after_loop = [keeper = impl->keeper, request = t_reading,
                        work = std::move(work)]() mutable { run_then_keep(keeper, request, work); };
  } else {
    impl->after_loop = std::move(work);
  }
  return true;
}

// Out of descriptors (or memory), accepting again at once would fail again
// at once: wait a little, longer each time, and say so at most once a
// second.
void Bridge::Impl::accept_failed(const beast::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  // Out of descriptors with connections that only wait: the longest idle
  // one makes room, and accepting goes on at once.
  if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && close_oldest_idle()) {
    if (now - last_idle_report >= std::chrono::seconds(1)) {
      base::log::warn(kTarget,
                      "out of descriptors: closed the longest idle connection ({} more since "
                      "the last report)",
                      unreported_idle_closes);
      last_idle_report = now;
      unreported_idle_closes = 0;
    } else {
      ++unreported_idle_closes;
    }
    return accept();
  }
  if (now - last_accept_report >= std::chrono::seconds(1)) {
    if (unreported_accept_errors > 0) {
      base::log::warn(kTarget, "accept failed: {} ({} more failures since the last report)",
                      ec.message(), unreported_accept_errors);
    } else {
      base::log::warn(kTarget, "accept failed: {}", ec.message());
    }
    last_accept_report = now;
    unreported_accept_errors = 0;
  } else {
    ++unreported_accept_errors;
  }
  accept_delay =
      std::clamp(accept_delay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  accept_timer.expires_after(accept_delay);
  accept_timer.async_wait([this](beast::error_code wait_error) {
    if (wait_error || stopped.load()) return;
    accept();
  });
}

bool Bridge::Impl::close_oldest_idle() {
  while (!idle.empty()) {
    auto oldest = idle.front().lock();
    if (!oldest) {
      idle.pop_front();
      idle_count.store(idle.size());
      continue;
    }
    oldest->evict();  // takes it off the list
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- Bridge

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

HostResult<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options, InvokeHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->events->capacity = std::max<std::size_t>(1, impl->options.event_buffer);
  impl->events->capacity_bytes = impl->options.event_buffer_bytes;
  impl->options.max_unauthenticated = std::max<std::size_t>(1, impl->options.max_unauthenticated);

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("could not listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->token = new_token();
  impl->host_header = "127.0.0.1:" + std::to_string(impl->port);
  impl->localhost_header = "localhost:" + std::to_string(impl->port);
  impl->url = "http://" + impl->host_header;

  if (!impl->options.home.empty()) {
    std::error_code io;
    std::filesystem::create_directories(impl->options.home, io);
    impl->bridge_file = impl->options.home / "bridge.json";
    auto written = write_bridge_file(impl->bridge_file, impl->url, impl->token);
    if (!written) return std::unexpected(written.error());
  }

  impl->gate->ioc = &impl->ioc;
  impl->accept();
  Impl* raw = impl.get();
  // The loop holds a worker for good: a pool of one would have none left
  // for the commands.
  if (impl->options.loop_workers != nullptr && impl->options.loop_workers->thread_count() >= 2) {
    impl->loop_workers = impl->options.loop_workers;
    impl->lead = std::make_shared<LoopLead>();
    impl->lead->impl = raw;
    const std::size_t command_workers = impl->loop_workers->thread_count() - 1;
    if (impl->options.keep_on_worker.count() > 0 && command_workers >= 2) {
      auto keeper = std::make_shared<Keeper>();
      keeper->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (keeper->stop_fd < 0) return std::unexpected(std::string("could not make an eventfd"));
      keeper->impl = raw;
      keeper->handler = impl->handler;
      keeper->gate = impl->gate;
      keeper->hub = impl->events;
      keeper->host_header = impl->host_header;
      keeper->localhost_header = impl->localhost_header;
      keeper->token = impl->token;
      keeper->body_limit = impl->options.body_limit;
      keeper->wait = impl->options.keep_on_worker;
      // Half the workers that run commands, at most.
      keeper->max_keeping = command_workers / 2;
      impl->keeper = std::move(keeper);
    }
    if (!impl->loop_workers->spawn([lead = impl->lead] { lead_loop(lead); })) {
      return std::unexpected(std::string("the worker pool takes no more tasks"));
    }
  } else {
    impl->thread = std::thread([raw] { raw->run_io_guarded(); });
  }
  base::log::info(kTarget, "bridge listening on {}", impl->url);
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

const std::string& Bridge::url() const { return impl_->url; }
const std::string& Bridge::token() const { return impl_->token; }
std::uint16_t Bridge::port() const { return impl_->port; }

void Bridge::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_to({}, event, payload);
}

void Bridge::emit_to(std::string_view window, std::string_view event,
                     const nlohmann::ordered_json& payload) {
  std::string data = base::json::compact(payload);
  auto& hub = *impl_->events;
  std::lock_guard lock(hub.mutex);
  std::uint64_t id = ++hub.last_id;
  Frame frame = std::make_shared<const std::string>(sse_frame(id, event, data));
  // Sending under the lock keeps each listener's frames in id order; `send`
  // only posts to the io thread.
  for (const auto& listener : hub.listeners) {
    if (listener->receives(window)) listener->send(frame);
  }
  hub.buffered_bytes += frame->size();
  hub.buffer.push_back(EventHub::Event{id, std::move(frame), std::string(window)});
  while (!hub.buffer.empty() &&
         (hub.buffer.size() > hub.capacity || hub.buffered_bytes > hub.capacity_bytes)) {
    hub.buffered_bytes -= hub.buffer.front().frame->size();
    hub.buffer.pop_front();
  }
}

std::uint64_t Bridge::last_event_id() const { return impl_->events->last(); }

std::size_t Bridge::event_listeners() const {
  std::lock_guard lock(impl_->events->mutex);
  return impl_->events->listeners.size();
}

std::size_t Bridge::unauthenticated_connections() const {
  return impl_->unauthenticated_count.load();
}

std::size_t Bridge::idle_connections() const { return impl_->idle_count.load(); }

void Bridge::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  const bool on_workers = impl_->lead != nullptr;
  const bool on_loop =
      on_workers ? t_leading == impl_.get() : impl_->thread.get_id() == std::this_thread::get_id();
  // Answers already handed to the io thread (a `force_quit` answering just
  // before the program ends) go out first: wait, briefly, for two turns of
  // the io loop.
  if ((on_workers || impl_->thread.joinable()) && !on_loop) {
    auto flushed = std::make_shared<std::promise<void>>();
    auto done = flushed->get_future();
    asio::post(impl_->ioc, [impl = impl_.get(), flushed] {
      asio::post(impl->ioc, [flushed] { flushed->set_value(); });
    });
    done.wait_for(std::chrono::milliseconds(250));
  }
  if (auto& keeper = impl_->keeper) {
    // No worker hands a request on from now on; those waiting wake up, and
    // every kept connection is shut down (a command still running there
    // answers nothing). A stop from a handler on a kept connection does
    // not wait for itself.
    keeper->stopped.store(true);
    if (t_reading == nullptr || t_reading->kept == nullptr) {
      std::unique_lock wait_for_those_under_way(keeper->serving);
    }
    ::eventfd_write(keeper->stop_fd, 1);
    std::lock_guard lock(keeper->lines_mutex);
    for (const auto& line : keeper->lines) {
      std::lock_guard sending(line->mutex);
      if (line->fd >= 0) ::shutdown(line->fd, SHUT_RDWR);
    }
  }
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->ioc = nullptr;
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (on_workers) {
    // Once the worker that runs the loop lets go of it, no lead task runs
    // it again. (On the loop itself, this thread holds it already.)
    std::unique_lock lock(impl_->lead->mutex, std::defer_lock);
    if (!on_loop) lock.lock();
    impl_->lead->impl = nullptr;
  }
  // The io thread is gone: close what is left from here. Sessions still
  // referenced by pending operations are destroyed with the io_context.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->waiting.clear();
  impl_->unauthenticated.clear();
  impl_->idle.clear();
  {
    std::lock_guard lock(impl_->events->mutex);
    impl_->events->listeners.clear();
  }
  if (!impl_->bridge_file.empty()) {
    auto info = read_bridge_info(impl_->bridge_file.parent_path());
    if (info && info->token == impl_->token) {
      std::error_code ignored;
      std::filesystem::remove(impl_->bridge_file, ignored);
    }
  }
}

}  // namespace tarsk::platform
