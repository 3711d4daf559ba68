#include "base/http/own_connections.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/http/curl_library.hpp"
#include "base/http/http1_response.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

namespace {

constexpr std::string_view kOwnLogTarget = "tarsk_base::http";

using unicode::ascii_lowercase;
using unicode::equals_ignoring_ascii_case;

// A request on the engine's own HTTP/1.1 connections (HttpEngine::Driven::
// own_connections): where it goes and its bytes, built on the caller's
// thread; the rest belongs to the engine thread.
struct OwnExchange final : Exchange {
  std::uint64_t sent_bytes() const override { return sent_total; }
  int link_socket() const override { return connecting ? -1 : fd; }

  std::string key;  // the pool's: the address and port as in the URL, and the scope
  sockaddr_storage address{};
  socklen_t address_length = 0;
  std::string host;  // as in messages: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  std::string bytes;  // the request: head and body
  bool no_body = false;

  std::uint64_t connection = 0;  // its connection's id while it has one
  int fd = -1;                   // and that connection's socket
  bool connecting = false;
  bool reused = false;
  bool keep = false;  // the connection goes back to the pool at the end
  std::size_t sent = 0;
  std::uint64_t sent_total = 0;
  int attempts = 0;
  bool counted = false;  // among its key's transfers in flight
  std::optional<Http1ResponseReader> reader;
  std::string held;  // a body piece the sink paused on, handed first on resume
  Clock::time_point started;
  Clock::time_point connect_deadline = Clock::time_point::max();
  Clock::time_point total_deadline = Clock::time_point::max();
};

}  // namespace

// The engine's own exchange for a request that can go over its own
// connections, or none. The URL is read by libcurl's URL parser, so that it
// names the same place either way.
std::unique_ptr<Exchange> plan_own_exchange(const HttpRequest& r) {
  if (r.connect_guard || !r.body_file.empty() || r.max_redirects > 0) return nullptr;
  if (r.proxy.mode != ProxyMode::None &&
      (r.proxy.mode != ProxyMode::System || system_proxy_for(r.url))) {
    return nullptr;
  }
  const std::unique_ptr<CURLU, decltype(&curl::url_cleanup)> url(curl::url(), curl::url_cleanup);
  if (!url || curl::url_set(url.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  const auto part = [&url](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl::url_get(url.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string value(text);
    curl::free(text);
    return value;
  };
  const std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  if (!scheme || ascii_lowercase(*scheme) != "http") return nullptr;
  // Credentials in the URL become libcurl's Basic authentication.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS)) return nullptr;
  const std::optional<std::string> host = part(CURLUPART_HOST);
  const std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::optional<std::string> target = part(CURLUPART_PATH);
  if (!host || !port || !target) return nullptr;
  if (target->empty()) *target = "/";
  if (const std::optional<std::string> query = part(CURLUPART_QUERY)) *target += "?" + *query;
  for (const char c : *target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return nullptr;
  }

  auto own = std::make_unique<OwnExchange>();
  unsigned number = 0;
  const auto [end, failed] = std::from_chars(port->data(), port->data() + port->size(), number);
  if (failed != std::errc{} || end != port->data() + port->size() || number == 0 ||
      number > 65535) {
    return nullptr;
  }
  own->port = static_cast<std::uint16_t>(number);
  own->host = *host;
  if (own->host.size() > 2 && own->host.front() == '[' && own->host.back() == ']') {
    own->host = own->host.substr(1, own->host.size() - 2);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&own->address);
    if (::inet_pton(AF_INET6, own->host.c_str(), &in6->sin6_addr) != 1) return nullptr;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(own->port);
    own->address_length = sizeof(sockaddr_in6);
  } else {
    // Host names go through libcurl and its resolver.
    auto* in = reinterpret_cast<sockaddr_in*>(&own->address);
    if (::inet_pton(AF_INET, own->host.c_str(), &in->sin_addr) != 1) return nullptr;
    in->sin_family = AF_INET;
    in->sin_port = htons(own->port);
    own->address_length = sizeof(sockaddr_in);
  }
  own->key = *host + ":" + *port;
  if (!r.connection_scope.empty()) own->key.append(" ").append(r.connection_scope);
  own->no_body = r.method == "HEAD";

  // The head as libcurl writes it: Host (the caller's value in its place),
  // Accept, the caller's headers (one of the same name replaces the
  // transport's Accept or Content-Length), then Content-Length.
  const std::optional<std::string_view> caller_host = find_header(r.headers, "host");
  const bool with_body = sends_body(r);
  std::string& bytes = own->bytes;
  bytes.reserve(r.method.size() + target->size() + 64 + (with_body ? r.body.size() : 0));
  bytes.append(r.method).append(" ").append(*target).append(" HTTP/1.1\r\n");
  if (caller_host) {
    bytes.append("Host: ").append(*caller_host).append("\r\n");
  } else {
    bytes.append("Host: ").append(*host);
    if (own->port != 80) bytes.append(":").append(*port);
    bytes.append("\r\n");
  }
  if (!find_header(r.headers, "accept")) bytes.append("Accept: */*\r\n");
  for (const Header& header : r.headers) {
    if (equals_ignoring_ascii_case(header.name, "host")) continue;
    bytes.append(header.name).append(header.value.empty() ? ":" : ": ");
    bytes.append(header.value).append("\r\n");
  }
  if (with_body && !find_header(r.headers, "content-length")) {
    bytes.append(fmt::format("Content-Length: {}\r\n", r.body.size()));
  }
  bytes.append("\r\n");
  if (with_body) bytes.append(r.body);
  return own;
}

namespace {

class OwnConnections final : public Transport {
 public:
  OwnConnections(TransferHost& host, const KeptConnectionLimits& limits)
      : host_(host), limits_(limits) {}
  ~OwnConnections() override {
    for (auto& [id, connection] : connections_) ::close(connection.fd);
  }
  OwnConnections(const OwnConnections&) = delete;
  OwnConnections& operator=(const OwnConnections&) = delete;

  void start(const std::shared_ptr<Transfer>& transfer) override { start_own(transfer); }

  void resume(const std::shared_ptr<Transfer>& transfer) override { resume_own(transfer); }

  void release(Transfer& transfer) override { release_own(exchange_of(transfer)); }

  void on_event(std::uint64_t data, std::uint32_t events) override {
    on_connection_event(data & ~kOwnConnectionTag, events);
  }

  Clock::time_point due() const override { return own_check_; }

  void run_timers(Clock::time_point now) override {
    own_check_ = Clock::time_point::max();
    const Clock::time_point next = std::min(check_own_deadlines(now), close_idle(now));
    own_check_ = std::min(own_check_, next);
  }

 private:
  static OwnExchange& exchange_of(Transfer& transfer) {
    return static_cast<OwnExchange&>(*transfer.exchange);
  }
  static const OwnExchange& exchange_of(const Transfer& transfer) {
    return static_cast<const OwnExchange&>(*transfer.exchange);
  }

  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::string key;
    std::uint32_t events = 0;   // what epoll watches it for
    Transfer* owner = nullptr;  // none while kept
    bool pooled = false;        // kept in idle_
    Clock::time_point idle_since;
    std::string input;  // read and not handed to the reader yet (a paused transfer's)
  };

  // Kept connections (KeptConnectionLimits): for one address and scope (a
  // credential) as many as it has requests in flight, and at least
  // `per_scope`, so that each of as many requests at once finds its
  // connection kept when it comes back and a burst's connections go again
  // with the burst; `in_all` in all, so that each of some hundreds of
  // credentials keeps a warm one (each new connection to a local server is
  // a connect); once no request to an address and scope has started for
  // `idle_time`, only the `pool` kept last; none kept longer than
  // `max_idle`.

  // Body bytes for the sink; a handler that throws ends the transfer.
  static WriteAction offer(Transfer& transfer, std::string_view bytes) {
    try {
      return transfer.sink->on_data(bytes);
    } catch (const std::exception& e) {
      log::error(kOwnLogTarget, "response body handler failed: {}", e.what());
    }
    return WriteAction::Abort;
  }

  static HttpError write_error() {
    return {HttpError::Kind::Transport, curl::easy_strerror(CURLE_WRITE_ERROR)};
  }

  // What a transfer's connection waits for: the answer unless the transfer
  // is paused, and room to send while the request has not wholly gone out
  // (an answer that comes before that is read too).
  static std::uint32_t wanted_events(const Transfer& transfer) {
    const OwnExchange& own = exchange_of(transfer);
    return (transfer.paused ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
           (own.sent < own.bytes.size() ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
  }

  // What epoll watches a connection for. A connection watched for nothing
  // (its transfer paused) is taken out of the set: epoll would report its
  // hang-up or error all the same, on every turn until the resume.
  void watch(Connection& connection, std::uint32_t events) {
    if (connection.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = kOwnConnectionTag | connection.id;
    const int operation = events == 0              ? EPOLL_CTL_DEL
                          : connection.events == 0 ? EPOLL_CTL_ADD
                                                   : EPOLL_CTL_MOD;
    ::epoll_ctl(host_.epoll_descriptor(), operation, connection.fd, &event);
    connection.events = events;
  }

  void close_connection(std::uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = it->second;
    if (connection.pooled) {
      const auto kept = idle_.find(connection.key);
      if (kept != idle_.end()) {
        std::erase(kept->second, id);
        if (kept->second.empty()) idle_.erase(kept);
      }
      --idle_count_;
    }
    if (connection.events != 0)
      ::epoll_ctl(host_.epoll_descriptor(), EPOLL_CTL_DEL, connection.fd, nullptr);
    ::close(connection.fd);
    connections_.erase(it);
  }

  // The newest kept connection to `key` that is still usable.
  std::optional<std::uint64_t> take_idle(const std::string& key, Clock::time_point now) {
    const auto kept = idle_.find(key);
    if (kept == idle_.end()) return std::nullopt;
    std::optional<std::uint64_t> found;
    std::vector<std::uint64_t> dead;
    std::vector<std::uint64_t>& ids = kept->second;
    while (!ids.empty() && !found) {
      const std::uint64_t id = ids.back();
      ids.pop_back();
      --idle_count_;
      Connection& connection = connections_.at(id);
      connection.pooled = false;
      const Clock::duration idle = now - connection.idle_since;
      // Looked at on every reuse, however briefly it was kept: the event
      // of what came may not have been handled yet (a turn takes new
      // requests before it reads its events).
      if (idle < limits_.max_idle && kept_connection_usable(connection.fd)) {
        found = id;
      } else {
        dead.push_back(id);
      }
    }
    if (ids.empty()) idle_.erase(kept);
    for (const std::uint64_t id : dead) close_connection(id);
    return found;
  }

  void start_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = exchange_of(*transfer);
    const Clock::time_point now = Clock::now();
    own.started = now;
    ++in_flight_[own.key];
    last_start_[own.key] = now;
    own.counted = true;
    if (transfer->request.total_timeout) {
      own.total_deadline = now + *transfer->request.total_timeout;
      own_check_ = std::min(own_check_, own.total_deadline);
    }
    attempt_own(transfer, now, false);
  }

  // Sends the request on a kept connection (unless `fresh`), or opens one.
  void attempt_own(const std::shared_ptr<Transfer>& transfer, Clock::time_point now, bool fresh) {
    OwnExchange& own = exchange_of(*transfer);
    own.sent = 0;
    own.reused = false;
    own.held.clear();
    own.reader.emplace(own.no_body);
    ++own.attempts;
    if (!fresh) {
      if (const std::optional<std::uint64_t> id = take_idle(own.key, now)) {
        connections_.at(*id).owner = transfer.get();
        own.connection = *id;
        own.fd = connections_.at(*id).fd;
        own.reused = true;
        begin_sending(transfer, now);
        return;
      }
    }
    open_connection(transfer, now);
  }

  void open_connection(const std::shared_ptr<Transfer>& transfer, Clock::time_point now) {
    OwnExchange& own = exchange_of(*transfer);
    const int fd = ::socket(own.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      host_.end_transfer(transfer, connect_failure(own, now, std::strerror(errno)));
      return;
    }
    // As libcurl sets its sockets: no Nagle delay, TCP keep-alive probes
    // after a minute.
    const int one = 1;
    const int minute = 60;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &minute, sizeof minute);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &minute, sizeof minute);
    const std::uint64_t id = next_connection_++;
    Connection& connection = connections_[id];
    connection.id = id;
    connection.fd = fd;
    connection.key = own.key;
    connection.owner = transfer.get();
    connection.events = EPOLLOUT;
    own.connection = id;
    own.fd = fd;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = kOwnConnectionTag | id;
    ::epoll_ctl(host_.epoll_descriptor(), EPOLL_CTL_ADD, fd, &event);
    int result = 0;
    do {
      result = ::connect(fd, reinterpret_cast<const sockaddr*>(&own.address), own.address_length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      begin_sending(transfer, now);
      return;
    }
    if (errno != EINPROGRESS) {
      host_.end_transfer(transfer,
                         connect_failure(own, now, curl::easy_strerror(CURLE_COULDNT_CONNECT)));
      return;
    }
    own.connecting = true;
    own.connect_deadline =
        now + std::max(std::chrono::milliseconds(1), transfer->request.connect_timeout);
    own_check_ = std::min(own_check_, own.connect_deadline);
  }

  static HttpError connect_failure(const OwnExchange& own, Clock::time_point now,
                                   std::string_view reason) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - own.started).count();
    return {HttpError::Kind::Connect, fmt::format("Failed to connect to {} port {} after {} ms: {}",
                                                  own.host, own.port, elapsed, reason)};
  }

  void begin_sending(const std::shared_ptr<Transfer>& transfer, Clock::time_point now) {
    OwnExchange& own = exchange_of(*transfer);
    own.connecting = false;
    own.connect_deadline = Clock::time_point::max();
    transfer->monitoring = true;
    transfer->start_window(now);
    send_own(transfer);
  }

  void send_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = exchange_of(*transfer);
    Connection& connection = connections_.at(own.connection);
    while (own.sent < own.bytes.size()) {
      const ssize_t sent = ::send(connection.fd, own.bytes.data() + own.sent,
                                  own.bytes.size() - own.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        own.sent += static_cast<std::size_t>(sent);
        own.sent_total += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      const int error = errno;
      if (own.reused && !own.reader->started()) {
        resend_or_fail(transfer);
        return;
      }
      host_.end_transfer(transfer,
                         HttpError{HttpError::Kind::Transport,
                                   fmt::format("Send failure: {}", std::strerror(error))});
      return;
    }
    watch(connection, wanted_events(*transfer));
  }

  // A kept connection closed before a byte of the answer came. The request
  // goes again on a fresh connection, as libcurl sends it, unless it went
  // out and is to be sent at most once (request.hpp).
  void resend_or_fail(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = exchange_of(*transfer);
    close_connection(std::exchange(own.connection, 0));
    own.fd = -1;
    if (own.attempts >= 2 || (own.sent > 0 && transfer->request.send_at_most_once)) {
      host_.end_transfer(transfer,
                         HttpError{HttpError::Kind::Transport, "Empty reply from server"});
      return;
    }
    attempt_own(transfer, Clock::now(), true);
  }

  void on_connection_event(std::uint64_t id, std::uint32_t events) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = it->second;
    if (connection.owner == nullptr) {
      // A kept connection: its server closed it, or sent what nobody asked
      // for.
      if (!kept_connection_usable(connection.fd)) close_connection(id);
      return;
    }
    const std::shared_ptr<Transfer> transfer = host_.carried(connection.owner);
    if (!transfer) return;
    OwnExchange& own = exchange_of(*transfer);
    if (own.connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (events & EPOLLOUT) == 0) {
        host_.end_transfer(transfer, connect_failure(own, Clock::now(),
                                                     curl::easy_strerror(CURLE_COULDNT_CONNECT)));
        return;
      }
      begin_sending(transfer, Clock::now());
      return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !transfer->paused) {
      receive_own(transfer);
    }
    if ((events & EPOLLOUT) != 0 && host_.carried(transfer.get()) && own.connection == id &&
        own.sent < own.bytes.size()) {
      send_own(transfer);
    }
  }

  void receive_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = exchange_of(*transfer);
    const Connection& connection = connections_.at(own.connection);
    if (!receive_buffer_) receive_buffer_ = std::make_unique<char[]>(kReceivePieceBytes);
    ssize_t got = -1;
    do {
      got = ::recv(connection.fd, receive_buffer_.get(), kReceivePieceBytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0 && own.reused && !own.reader->started()) {
      resend_or_fail(transfer);
      return;
    }
    if (got < 0) {
      host_.end_transfer(transfer,
                         HttpError{HttpError::Kind::Transport,
                                   fmt::format("Recv failure: {}", std::strerror(errno))});
      return;
    }
    if (got == 0) {
      Http1ResponseReader::Event end = own.reader->at_close();
      if (end.kind == Http1ResponseReader::Event::Kind::End) {
        host_.end_transfer(transfer, std::nullopt);
      } else {
        host_.end_transfer(transfer, std::move(end.error));
      }
      return;
    }
    transfer->received += static_cast<std::uint64_t>(got);
    pump_own(transfer, std::string_view(receive_buffer_.get(), static_cast<std::size_t>(got)));
  }

  // Hands what the reader makes of `input` to the sink, until the input is
  // used up, the sink pauses (the rest waits in the connection's input) or
  // the response ends.
  void pump_own(const std::shared_ptr<Transfer>& transfer, std::string_view input) {
    using Kind = Http1ResponseReader::Event::Kind;
    OwnExchange& own = exchange_of(*transfer);
    while (true) {
      std::size_t used = 0;
      Http1ResponseReader::Event event = own.reader->next(input, used);
      switch (event.kind) {
        case Kind::NeedMore:
          return;
        case Kind::Head:
          input.remove_prefix(used);
          transfer->head = own.reader->take_head();
          try {
            transfer->deliver_head();
          } catch (const std::exception& e) {
            log::error(kOwnLogTarget, "response head handler failed: {}", e.what());
            host_.end_transfer(transfer, write_error());
            return;
          }
          break;
        case Kind::Data: {
          const WriteAction action = offer(*transfer, event.data);
          if (action == WriteAction::Abort) {
            host_.end_transfer(transfer, write_error());
            return;
          }
          if (action == WriteAction::Pause) {
            transfer->paused = true;
            own.held.assign(event.data);
            input.remove_prefix(used);
            Connection& connection = connections_.at(own.connection);
            connection.input.assign(input);
            watch(connection, wanted_events(*transfer));
            return;
          }
          input.remove_prefix(used);
          break;
        }
        case Kind::End:
          input.remove_prefix(used);
          // Bytes past the answer, or a request not wholly sent: the
          // connection is not used again.
          own.keep = own.reader->keep_alive() && input.empty() && own.sent == own.bytes.size();
          host_.end_transfer(transfer, std::nullopt);
          return;
        case Kind::Error:
          host_.end_transfer(transfer, std::move(event.error));
          return;
      }
    }
  }

  void resume_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = exchange_of(*transfer);
    if (!own.held.empty()) {
      const WriteAction action = offer(*transfer, own.held);
      if (action == WriteAction::Abort) {
        host_.end_transfer(transfer, write_error());
        return;
      }
      if (action == WriteAction::Pause) {
        transfer->paused = true;
        return;
      }
      own.held.clear();
    }
    const std::string pending = std::move(connections_.at(own.connection).input);
    connections_.at(own.connection).input.clear();
    pump_own(transfer, pending);
    if (!host_.carried(transfer.get()) || transfer->paused) return;
    watch(connections_.at(own.connection), wanted_events(*transfer));
  }

  // After the sink heard of the end: the connection is kept for the next
  // request to its address in its scope, or closed.
  void release_own(OwnExchange& own) {
    std::size_t in_flight = 0;
    if (std::exchange(own.counted, false)) {
      const auto counted = in_flight_.find(own.key);
      in_flight = --counted->second;
      if (in_flight == 0) in_flight_.erase(counted);
    }
    const std::uint64_t id = std::exchange(own.connection, 0);
    own.fd = -1;
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    if (!own.keep) {
      close_connection(id);
      return;
    }
    Connection& connection = it->second;
    connection.owner = nullptr;
    connection.pooled = true;
    connection.idle_since = Clock::now();
    connection.input.clear();
    watch(connection, EPOLLIN);
    std::vector<std::uint64_t>& kept = idle_[connection.key];
    kept.push_back(id);
    ++idle_count_;
    // Looked at again once it may be closed for its idle time.
    own_check_ = std::min(own_check_, connection.idle_since + limits_.max_idle);
    if (kept.size() > limits_.pool) {
      own_check_ = std::min(own_check_, last_start_[connection.key] + limits_.idle_time);
    }
    // Past its own bound, the connection its credential kept longest goes;
    // past the bound of all, the one kept longest of all.
    if (kept.size() > std::max(limits_.per_scope, in_flight)) {
      return close_connection(kept.front());
    }
    if (idle_count_ <= limits_.in_all) return;
    std::optional<std::uint64_t> oldest;
    Clock::time_point since = Clock::time_point::max();
    for (const auto& [key, ids] : idle_) {
      const Connection& first = connections_.at(ids.front());
      if (first.idle_since < since) {
        since = first.idle_since;
        oldest = first.id;
      }
    }
    if (oldest) close_connection(*oldest);
  }

  // Closes the kept connections idle for `max_idle`, and those of an address
  // and scope to which no request has started for `idle_time` past the
  // `pool` kept last; gives when to look next.
  Clock::time_point close_idle(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::uint64_t> closing;
    for (const auto& [key, ids] : idle_) {
      const auto started = last_start_.find(key);
      const Clock::time_point quiet_from =
          (started != last_start_.end() ? started->second : Clock::time_point::min()) +
          limits_.idle_time;
      const bool quiet = now >= quiet_from;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const Connection& connection = connections_.at(ids[i]);
        const bool past_pool = ids.size() - i > limits_.pool;
        if (now - connection.idle_since >= limits_.max_idle || (quiet && past_pool)) {
          closing.push_back(ids[i]);
          continue;
        }
        next = std::min(next, connection.idle_since + limits_.max_idle);
        if (past_pool) next = std::min(next, quiet_from);
      }
    }
    for (const std::uint64_t id : closing) close_connection(id);
    std::erase_if(last_start_, [this](const auto& entry) {
      return idle_.count(entry.first) == 0 && in_flight_.count(entry.first) == 0;
    });
    return next;
  }

  // Fails the transfers on own connections whose connect or total time is
  // up; gives when the next is due. Each transfer carried holds a
  // connection from its start to its release.
  Clock::time_point check_own_deadlines(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::pair<std::shared_ptr<Transfer>, HttpError>> expired;
    for (const auto& [id, connection] : connections_) {
      if (connection.owner == nullptr) continue;
      const std::shared_ptr<Transfer> transfer = host_.carried(connection.owner);
      if (!transfer) continue;
      const OwnExchange& own = exchange_of(*transfer);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - own.started).count();
      if (own.connecting && now >= own.connect_deadline) {
        expired.emplace_back(transfer,
                             HttpError{HttpError::Kind::Timeout,
                                       fmt::format("Connection timeout after {} ms", elapsed)});
      } else if (now >= own.total_deadline) {
        expired.emplace_back(
            transfer, HttpError{HttpError::Kind::Timeout,
                                fmt::format("Operation timed out after {} milliseconds with {} "
                                            "bytes received",
                                            elapsed, transfer->received)});
      } else {
        if (own.connecting) next = std::min(next, own.connect_deadline);
        next = std::min(next, own.total_deadline);
      }
    }
    for (auto& [transfer, error] : expired) host_.end_transfer(transfer, std::move(error));
    return next;
  }

  TransferHost& host_;
  const KeptConnectionLimits limits_;
  // The engine's own connections, by id (an epoll event names one by its id
  // with kOwnConnectionTag set), and those kept for the next request to their address,
  // oldest first.
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> idle_;
  std::unordered_map<std::string, std::size_t> in_flight_;  // transfers per key
  // When a transfer to each key last started (kept while the key has
  // connections or transfers).
  std::unordered_map<std::string, Clock::time_point> last_start_;
  std::size_t idle_count_ = 0;
  std::uint64_t next_connection_ = 1;
  Clock::time_point own_check_ = Clock::time_point::max();
  std::unique_ptr<char[]> receive_buffer_;
};

}  // namespace

std::unique_ptr<Transport> make_own_connections(TransferHost& host,
                                                const KeptConnectionLimits& limits) {
  return std::make_unique<OwnConnections>(host, limits);
}

}  // namespace tarsk::base::http
