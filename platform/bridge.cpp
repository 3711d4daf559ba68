#include "platform/bridge.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace tarsk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tarsk_platform::bridge";
constexpr std::size_t kBodyLimit = 256u * 1024 * 1024;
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

std::string json_string(std::string_view text) {
  return base::json::compact(base::json::Json(text));
}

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

// The numbered events, the replay buffer and the listeners. Shared with the
// sessions and responders so that a late answer never reaches a freed bridge.
struct EventHub {
  struct Event {
    std::uint64_t id;
    std::string frame;
  };
  std::mutex mutex;
  std::uint64_t last_id = 0;
  std::size_t capacity = 1;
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

struct Bridge::Impl {
  asio::io_context ioc{1};  // first member: destroyed last
  BridgeOptions options;
  InvokeHandler handler;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Connections waiting for a command's answer (io thread only).
  std::set<std::shared_ptr<HttpSession>> waiting;
  std::thread thread;
  std::string token;
  std::string url;
  std::string host_header;  // "127.0.0.1:PORT"
  std::uint16_t port = 0;
  std::filesystem::path bridge_file;
  std::atomic<bool> stopped{false};

  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();

  void accept();
};

// One /events listener: writes frames in order and watches for the peer to
// go away.
class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(tcp::socket socket, std::shared_ptr<EventHub> hub)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), hub_(std::move(hub)) {}

  // Runs on the io thread.
  void start(std::vector<std::string> initial) {
    for (auto& frame : initial) queue_.push_back(std::move(frame));
    write_next();
    watch_peer();
    schedule_keep_alive();
  }

  void send(std::string frame) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame)]() mutable {
                 if (self->closed_) return;
                 bool idle = self->queue_.empty();
                 self->queue_.push_back(std::move(frame));
                 if (idle) self->write_next();
               });
  }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

 private:
  void write_next() {
    if (closed_ || queue_.empty()) return;
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->shut();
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
      bool idle = self->queue_.empty();
      self->queue_.push_back(": keep-alive\n\n");
      if (idle) self->write_next();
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
    queue_.clear();
    hub_->remove(shared_from_this());
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<EventHub> hub_;
  std::deque<std::string> queue_;
  std::array<char, 512> scratch_{};
  bool closed_ = false;
};

// One HTTP connection: reads a request, answers it (for /ipc, once the
// responder delivers), then reads the next while the client keeps the
// connection.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Bridge::Impl* bridge)
      : stream_(std::move(socket)), bridge_(bridge) {}

  void start() { read(); }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->handle(self->parser_->release());
                     });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  Response make_response(const Request& request, http::status status) {
    Response response{status, request.version()};
    response.set(http::field::server, "tarsk");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    return response;
  }

  void send_text(const Request& request, http::status status, std::string_view text) {
    auto response = make_response(request, status);
    response.set(http::field::content_type, "application/json");
    response.body() = json_string(text);
    write(std::move(response));
  }

  void write(Response response) {
    response.prepare_payload();
    auto shared = std::make_shared<Response>(std::move(response));
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || !shared->keep_alive()) return self->close();
                        self->read();
                      });
  }

  bool authorized(const Request& request) const {
    auto header = request[http::field::authorization];
    std::string_view value(header.data(), header.size());
    if (!starts_with_ci(value, "Bearer ")) return false;
    return constant_time_equal(value.substr(7), bridge_->token);
  }

  void handle(Request request) {
    auto host = request[http::field::host];
    if (std::string_view(host.data(), host.size()) != bridge_->host_header) {
      return send_text(request, http::status::forbidden, "forbidden host");
    }
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    if (path.starts_with("/ipc/")) {
      if (!authorized(request))
        return send_text(request, http::status::unauthorized, "unauthorized");
      if (request.method() != http::verb::post) {
        return send_text(request, http::status::method_not_allowed, "method not allowed");
      }
      return invoke(std::move(request), percent_decode(path.substr(5)));
    }
    if (path == "/events") {
      if (!authorized(request))
        return send_text(request, http::status::unauthorized, "unauthorized");
      if (request.method() != http::verb::get) {
        return send_text(request, http::status::method_not_allowed, "method not allowed");
      }
      return subscribe(request);
    }
    if (path.starts_with("/media/")) {
      if (!authorized(request))
        return send_text(request, http::status::unauthorized, "unauthorized");
      return media(request, target.substr(7));
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return send_text(request, http::status::method_not_allowed, "method not allowed");
    }
    std::string_view file_path = path == "/" ? std::string_view("/index.html") : path;
    for (const auto& file : bridge_->options.files) {
      if (file.path == file_path) {
        auto response = make_response(request, http::status::ok);
        response.set(http::field::content_type, file.content_type);
        response.body() = std::string(file.body);
        return write(std::move(response));
      }
    }
    send_text(request, http::status::not_found, "not found");
  }

  void invoke(Request request, std::string command) {
    Invocation invocation;
    invocation.command = std::move(command);
    auto type = request[http::field::content_type];
    std::string_view content_type(type.data(), type.size());
    invocation.bytes_payload = starts_with_ci(content_type, "application/octet-stream");
    invocation.payload = std::move(request.body());
    for (const auto& field : request) {
      invocation.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto window = request[kWindowHeader];
    if (!window.empty()) invocation.window_label = std::string(window);
    unsigned version = request.version();
    bool keep_alive = request.keep_alive();
    // The connection stays in `waiting` until the answer is written; the
    // responder holds it weakly, so an answer that comes after the bridge
    // stopped is dropped.
    auto self = shared_from_this();
    bridge_->waiting.insert(self);
    std::weak_ptr<HttpSession> weak = self;
    auto hub = bridge_->events;
    auto gate = bridge_->gate;
    invocation.responder =
        std::make_shared<Responder>([weak, hub, gate, version, keep_alive](InvokeAnswer answer) {
          std::uint64_t last_event = hub->last();
          gate->post([weak, version, keep_alive, last_event, answer = std::move(answer)]() mutable {
            if (auto session = weak.lock()) {
              session->answer(version, keep_alive, last_event, std::move(answer));
            }
          });
        });
    try {
      bridge_->handler(std::move(invocation));
    } catch (const std::exception& error) {
      base::log::error(kTarget, "invoke handler failed: {}", error.what());
    }
  }

  void answer(unsigned version, bool keep_alive, std::uint64_t last_event, InvokeAnswer answer) {
    bridge_->waiting.erase(shared_from_this());
    http::status status = http::status::ok;
    std::string content_type = "application/json";
    std::string body;
    switch (answer.kind) {
      case InvokeAnswer::Kind::Json:
        body = std::move(answer.body);
        break;
      case InvokeAnswer::Kind::Bytes:
        content_type = "application/octet-stream";
        body = std::move(answer.body);
        break;
      case InvokeAnswer::Kind::Error:
        status = http::status::bad_request;
        body = json_string(answer.body);
        break;
      case InvokeAnswer::Kind::NotFound:
        status = http::status::not_found;
        body = json_string(answer.body);
        break;
    }
    Response response{status, version};
    response.set(http::field::server, "tarsk");
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::content_type, content_type);
    response.set(kEventIdHeader, std::to_string(last_event));
    response.keep_alive(keep_alive);
    response.body() = std::move(body);
    write(std::move(response));
  }

  void subscribe(const Request& request) {
    std::uint64_t after = 0;
    bool replay = false;
    auto last = request["Last-Event-ID"];
    if (!last.empty()) {
      std::string_view text(last.data(), last.size());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
      replay = ec == std::errc() && end == text.data() + text.size();
    }
    stream_.expires_never();
    auto hub = bridge_->events;
    auto session = std::make_shared<EventSession>(stream_.release_socket(), hub);
    std::vector<std::string> initial;
    initial.push_back(
        "HTTP/1.1 200 OK\r\nServer: tarsk\r\nContent-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    {
      std::lock_guard lock(hub->mutex);
      // A comment naming the newest event at the moment of subscription:
      // everything after it reaches this listener.
      initial.push_back(": connected " + std::to_string(hub->last_id) + "\n\n");
      if (replay) {
        for (const auto& event : hub->buffer) {
          if (event.id > after) initial.push_back(event.frame);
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
    if (!bridge_->options.media) return send_text(request, http::status::not_found, "not found");
    MediaRequest media_request;
    media_request.method = std::string(request.method_string());
    media_request.uri = "tarsk-media://" + std::string(rest);
    for (const auto& field : request) {
      media_request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
    }
    auto self = shared_from_this();
    bridge_->waiting.insert(self);
    std::weak_ptr<HttpSession> weak = self;
    auto gate = bridge_->gate;
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    auto respond = [weak, gate, version, keep_alive, head](MediaResponse answer) {
      gate->post([weak, version, keep_alive, head, answer = std::move(answer)]() mutable {
        if (auto session = weak.lock()) {
          session->media_answer(version, keep_alive, head, std::move(answer));
        }
      });
    };
    try {
      bridge_->options.media(std::move(media_request), std::move(respond));
    } catch (const std::exception& error) {
      base::log::error(kTarget, "media handler failed: {}", error.what());
    }
  }

  void media_answer(unsigned version, bool keep_alive, bool head, MediaResponse answer) {
    bridge_->waiting.erase(shared_from_this());
    Response response{static_cast<http::status>(answer.status), version};
    response.set(http::field::server, "tarsk");
    response.keep_alive(keep_alive);
    std::string length;
    for (auto& [name, value] : answer.headers) {
      // No other origin may read the bridge's answers.
      if (beast::iequals(name, "Access-Control-Allow-Origin")) continue;
      if (beast::iequals(name, "Content-Length")) {
        length = value;
        continue;
      }
      response.insert(name, value);
    }
    response.body() = std::move(answer.body);
    response.prepare_payload();
    // HEAD: the length of the body GET would give, as the handler says.
    if (head && !length.empty()) response.set(http::field::content_length, length);
    auto shared = std::make_shared<Response>(std::move(response));
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || !shared->keep_alive()) return self->close();
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Bridge::Impl* bridge_;
};

void Bridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped.load()) return;
      base::log::warn(kTarget, "accept failed: {}", ec.message());
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), this)->start();
    }
    accept();
  });
}

// ---------------------------------------------------------------- Bridge

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

HostResult<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options, InvokeHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->events->capacity = std::max<std::size_t>(1, impl->options.event_buffer);

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("could not listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->token = new_token();
  impl->host_header = "127.0.0.1:" + std::to_string(impl->port);
  impl->url = "http://" + impl->host_header;

  if (!impl->options.home.empty()) {
    std::error_code io;
    std::filesystem::create_directories(impl->options.home, io);
    base::json::Json info;
    info["url"] = impl->url;
    info["token"] = impl->token;
    impl->bridge_file = impl->options.home / "bridge.json";
    auto written = base::write_file_atomically(impl->bridge_file, base::json::compact(info), 0600);
    if (!written) {
      return std::unexpected("could not write " + impl->bridge_file.string() + ": " +
                             written.error().message());
    }
  }

  impl->gate->ioc = &impl->ioc;
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    for (;;) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception& error) {
        base::log::error(kTarget, "bridge thread caught: {}", error.what());
      }
    }
  });
  base::log::info(kTarget, "bridge listening on {}", impl->url);
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

const std::string& Bridge::url() const { return impl_->url; }
const std::string& Bridge::token() const { return impl_->token; }
std::uint16_t Bridge::port() const { return impl_->port; }

void Bridge::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string data = base::json::compact(payload);
  auto& hub = *impl_->events;
  std::lock_guard lock(hub.mutex);
  std::uint64_t id = ++hub.last_id;
  std::string frame = sse_frame(id, event, data);
  // Sending under the lock keeps each listener's frames in id order; `send`
  // only posts to the io thread.
  for (const auto& listener : hub.listeners) listener->send(frame);
  hub.buffer.push_back(EventHub::Event{id, std::move(frame)});
  while (hub.buffer.size() > hub.capacity) hub.buffer.pop_front();
}

std::uint64_t Bridge::last_event_id() const { return impl_->events->last(); }

std::size_t Bridge::event_listeners() const {
  std::lock_guard lock(impl_->events->mutex);
  return impl_->events->listeners.size();
}

void Bridge::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  // Answers already handed to the io thread (a `force_quit` answering just
  // before the program ends) go out first: wait, briefly, for two turns of
  // the io loop.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    auto flushed = std::make_shared<std::promise<void>>();
    auto done = flushed->get_future();
    asio::post(impl_->ioc, [impl = impl_.get(), flushed] {
      asio::post(impl->ioc, [flushed] { flushed->set_value(); });
    });
    done.wait_for(std::chrono::milliseconds(250));
  }
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->ioc = nullptr;
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The io thread is gone: close what is left from here. Sessions still
  // referenced by pending operations are destroyed with the io_context.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->waiting.clear();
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

// ---------------------------------------------------------------- clients

HostResult<BridgeInfo> read_bridge_info(const std::filesystem::path& home) {
  auto file = home / "bridge.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("no running instance (" + file.string() + " not found)");
  std::stringstream text;
  text << in.rdbuf();
  // Written by our own program; a repeated key is not worth refusing here.
  auto read = base::json::parse_lenient(text.str());
  if (!read) return std::unexpected(file.string() + " is malformed");
  base::json::Json& parsed = *read;
  if (!parsed.is_object() || !parsed.contains("url") || !parsed.contains("token") ||
      !parsed["url"].is_string() || !parsed["token"].is_string()) {
    return std::unexpected(file.string() + " is malformed");
  }
  BridgeInfo info;
  info.url = parsed["url"].get<std::string>();
  info.token = parsed["token"].get<std::string>();
  constexpr std::string_view kPrefix = "http://";
  std::string_view rest(info.url);
  if (!rest.starts_with(kPrefix)) return std::unexpected(file.string() + " is malformed");
  rest.remove_prefix(kPrefix.size());
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(file.string() + " is malformed");
  info.host = std::string(rest.substr(0, colon));
  auto port_text = rest.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::unexpected(file.string() + " is malformed");
  }
  info.port = static_cast<std::uint16_t>(port);
  return info;
}

}  // namespace tarsk::platform
