#include "base/http/curl_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/http/curl_library.hpp"
#include "base/http/header_lines.hpp"
#include "base/http/trust_store.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

namespace {

constexpr std::string_view kCurlLogTarget = "tarsk_base::http";

using unicode::ascii_lowercase;

HttpError curl_error(CURLcode code, const char* error_buffer) {
  HttpError error;
  error.message = (error_buffer != nullptr && error_buffer[0] != '\0')
                      ? std::string(error_buffer)
                      : std::string(curl::easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      error.kind = HttpError::Kind::Timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      error.kind = HttpError::Kind::Connect;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      error.kind = HttpError::Kind::InvalidRequest;
      break;
    default:
      error.kind = HttpError::Kind::Transport;
      break;
  }
  return error;
}

// "HTTP/1.1 200 OK", "HTTP/2 404" -> the status code, 0 when unreadable.
int parse_status(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::string proxy_host(const std::string& address) {
  if (address.find(':') != std::string::npos && address.front() != '[') {
    return "[" + address + "]";
  }
  return address;
}

// Where a connection leads, as libcurl names it: its local address and
// port, and the remote (a proxy's, through one) address and port.
std::string connection_ends(const char* local_ip, long local_port, const char* remote_ip,
                            long remote_port) {
  return fmt::format("{} {} {} {}", local_ip != nullptr ? local_ip : "", local_port,
                     remote_ip != nullptr ? remote_ip : "", remote_port);
}

// The connections of one scope (HttpRequest::connection_scope): libcurl
// matches a kept connection by its place alone, so each scope has a cache
// of its own, a share object holding one (CURL_LOCK_DATA_CONNECT). Only the
// engine thread touches it, so it needs no lock functions.
struct ScopeCache {
  CURLSH* share = nullptr;
  std::string scope;
  std::size_t users = 0;        // transfers whose handle it is set on
  std::uint64_t last_used = 0;  // the transport's count of scoped starts
  Clock::time_point last_start{};
  // The connections libcurl has open in it, kept or in use (counted as
  // libcurl opens and closes their sockets), and whether one of those it
  // kept was closed by its server.
  std::size_t connections = 0;
  bool holds_closed = false;
};

// An epoll event's data with this bit set names a kept connection's socket
// (the low bits), watched for its server's close while libcurl does not
// watch it.
constexpr std::uint64_t kKeptSocketTag = std::uint64_t{1} << 62;

// The connections libcurl kept after their transfers, each socket with where
// it leads and the cache it is in, oldest first.
//
// libcurl 7.88 counts a kept HTTP/1.x socket with unread bytes as alive and
// reuses it; its pre-request callback names the connection a request is
// about to go out on only by its addresses, so they find the socket to look
// at. A socket closed since may stay listed until its number comes back or
// it is the oldest: at worst a request then takes a fresh connection it did
// not need.
//
// libcurl does not watch a kept connection either: one its server closes
// would sit in CLOSE-WAIT until the cache is next looked into. The list
// watches each in the engine's epoll set (edge-triggered) until libcurl
// takes it again; an HTTP/2 connection is watched for its close only, since
// its server may send it frames (a PING) at any time.
//
// The list is also the bound on what all the scopes' caches keep together
// (each of them keeps up to the transport's connection bound, as the common
// one): past the limit, the HTTP/1.x connection kept longest is given up
// alone (shut down; libcurl finds it closed at its next look into that
// cache and lets it go), rather than a whole cache with its connections.
class KeptConnections {
 public:
  explicit KeptConnections(std::size_t max_kept) : max_kept_(max_kept) {}
  void watch_in(int epoll_fd) { epoll_fd_ = epoll_fd; }

  void remember(curl_socket_t socket, std::string ends, ScopeCache* cache, bool http2) {
    // Listed and watched already (an HTTP/2 connection whose other streams
    // went on meanwhile): the watch stays as it is.
    bool watched = false;
    if (const auto listed = by_socket_.find(socket); listed != by_socket_.end()) {
      watched = listed->second->watched && listed->second->ends == ends;
      forget(listed->second);  // the number of a connection closed since, or this one again
    }
    if (const auto listed = by_ends_.find(ends); listed != by_ends_.end()) {
      forget(listed->second);  // its ends, a closed connection's before
    }
    sockets_.push_back({socket, std::move(ends), cache, http2, watched});
    const auto entry = std::prev(sockets_.end());
    by_socket_[socket] = entry;
    by_ends_[entry->ends] = entry;
    if (!http2) ++http1_;
    // libcurl stopped watching it as its transfer ended (for an HTTP/2 one,
    // unless other streams still use it: then it is watched once the last
    // of them has ended and listed it again).
    if (!watched && epoll_fd_ >= 0) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      event.data.u64 = kKeptSocketTag | static_cast<std::uint32_t>(socket);
      entry->watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket, &event) == 0;
    }
    while (http1_ > max_kept_) give_up_oldest();
  }

  // The kept HTTP/1.x socket that leads there, out of the list.
  std::optional<curl_socket_t> take(std::string_view ends) {
    const auto listed = by_ends_.find(std::string(ends));
    if (listed == by_ends_.end() || listed->second->http2) return std::nullopt;
    const curl_socket_t socket = listed->second->socket;
    unwatch(*listed->second);
    forget(listed->second);
    return socket;
  }

  // libcurl watches the socket again (it carries a transfer): the list
  // leaves the watching to it.
  void taken_over(curl_socket_t socket) {
    if (const auto listed = by_socket_.find(socket); listed != by_socket_.end()) {
      listed->second->watched = false;
    }
  }

  // A watched socket's event. When its server closed the connection (or,
  // HTTP/1.x, sent what nobody asked for) it is watched no more and the
  // answer names its cache (null: the common one's); none when it is still
  // usable or not listed. It stays listed, so that a request about to go
  // out on it is stopped as before, should libcurl still keep it.
  std::optional<ScopeCache*> closed(curl_socket_t socket, std::uint32_t events) {
    const auto listed = by_socket_.find(socket);
    if (listed == by_socket_.end() || !listed->second->watched) return std::nullopt;
    const Entry entry = listed->second;
    if (ends_of(socket) != entry->ends) {
      forget(entry);
      return std::nullopt;
    }
    bool dead = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (!dead && !entry->http2) dead = !kept_connection_usable(socket);
    if (!dead && entry->http2) {
      char byte = 0;
      const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      dead = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (!dead) return std::nullopt;
    unwatch(*entry);
    return entry->cache;
  }

  // The cache went with its connections: its entries too.
  void forget_cache(const ScopeCache* cache) {
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      const auto next = std::next(it);
      if (it->cache == cache) forget(it);
      it = next;
    }
  }

  // Where a socket leads, read from the socket itself; none when it is no
  // connected socket.
  static std::optional<std::string> ends_of(curl_socket_t socket) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t local_length = sizeof local;
    socklen_t remote_length = sizeof remote;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
      return std::nullopt;
    }
    return socket_ends(local, remote);
  }

 private:
  struct Kept {
    curl_socket_t socket;
    std::string ends;
    ScopeCache* cache;
    bool http2;
    bool watched;  // in the epoll set with kKeptSocketTag
  };
  using Entry = std::list<Kept>::iterator;

  void forget(Entry entry) {
    if (!entry->http2) --http1_;
    by_ends_.erase(entry->ends);
    by_socket_.erase(entry->socket);
    sockets_.erase(entry);
  }

  // Out of the epoll set, when the socket still leads where it was listed
  // (a number that came back for another connection is left alone).
  void unwatch(Kept& kept) {
    if (!kept.watched) return;
    kept.watched = false;
    if (ends_of(kept.socket) == kept.ends)
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, kept.socket, nullptr);
  }

  // Shuts the oldest HTTP/1.x connection down when its socket still leads
  // where it was listed.
  void give_up_oldest() {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (it->http2) continue;
      if (ends_of(it->socket) == it->ends) {
        unwatch(*it);
        ::shutdown(it->socket, SHUT_RDWR);
      }
      forget(it);
      return;
    }
  }

  static std::string socket_ends(const sockaddr_storage& local, const sockaddr_storage& remote) {
    const auto text = [](const sockaddr_storage& address, long& port) {
      char buffer[INET6_ADDRSTRLEN] = {};
      if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
        port = ntohs(in6.sin6_port);
      } else {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
        port = ntohs(in.sin_port);
      }
      return std::string(buffer);
    };
    long local_port = 0;
    long remote_port = 0;
    const std::string local_ip = text(local, local_port);
    const std::string remote_ip = text(remote, remote_port);
    return connection_ends(local_ip.c_str(), local_port, remote_ip.c_str(), remote_port);
  }

  const std::size_t max_kept_;
  int epoll_fd_ = -1;
  std::list<Kept> sockets_;
  std::size_t http1_ = 0;
  std::unordered_map<curl_socket_t, Entry> by_socket_;
  std::unordered_map<std::string, Entry> by_ends_;
};

// libcurl's side of one transfer: its handle, and what its callbacks keep.
struct CurlExchange final : Exchange {
  explicit CurlExchange(Transfer& owner) : transfer(owner) {}
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;
  ~CurlExchange() override {
    if (easy != nullptr) curl::easy_cleanup(easy);
    if (header_list != nullptr) curl::slist_free_all(header_list);
    if (body_fd >= 0) ::close(body_fd);
  }

  std::uint64_t sent_bytes() const override {
    curl_off_t uploaded = 0;
    if (easy != nullptr) curl::easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return static_cast<std::uint64_t>(uploaded);
  }

  // The socket of the connection libcurl carries the transfer on now (one
  // that other transfers share, HTTP/2, included), else the one it last
  // said the transfer watches.
  int link_socket() const override {
    curl_socket_t active = CURL_SOCKET_BAD;
    if (easy != nullptr && curl::easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK &&
        active != CURL_SOCKET_BAD) {
      return active;
    }
    return socket;
  }

  // The status libcurl read, where the head's own line gave none.
  void fill_status() {
    if (transfer.head.status != 0 || easy == nullptr) return;
    long code = 0;
    curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    transfer.head.status = static_cast<int>(code);
  }

  void deliver_head() {
    fill_status();
    transfer.deliver_head();
  }

  Transfer& transfer;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The body file (`request.body_file`), read at `body_offset`.
  int body_fd = -1;
  std::uint64_t body_size = 0;
  std::uint64_t body_offset = 0;
  // The connect guard's text for the last address it refused.
  std::optional<std::string> refusal;
  // The request's attempts on this handle: curl sends a request again, on a
  // fresh connection, when a kept connection it reused closed without an
  // answer byte, or when an HTTP/2 server refused the request's stream; the
  // first is stopped for a request to be sent at most once, the second is
  // sent again by the transport itself, after a pause (see prereq_callback).
  int attempts = 0;
  std::uint64_t received_before_attempt = 0;
  bool resend_refused = false;
  bool last_attempt_http2 = false;  // the attempt before went out as an HTTP/2 stream
  // The server refused the stream unprocessed: the transfer goes out again
  // (CurlTransport::send_refused_stream_again).
  bool stream_refused = false;
  int refusals = 0;
  Clock::time_point started;          // when the engine took the transfer
  Clock::time_point first_refusal{};  // and when its stream was first refused
  // Why a line of the answer's head was refused (header_lines.hpp).
  std::optional<std::string_view> header_fault;
  // The transport's list, set once the engine has the transfer.
  KeptConnections* kept = nullptr;
  // The kept connection libcurl chose held unread bytes or was closed: the
  // request did not go out, and goes again on a fresh connection.
  bool stale_connection = false;
  // The socket libcurl last said the transfer watches.
  curl_socket_t socket = CURL_SOCKET_BAD;
  // The connection cache of the request's scope, while the transfer uses it.
  ScopeCache* scope = nullptr;
  // Counted among the transfers the transport carries.
  bool counted = false;
};

// A response the transport follows when redirects are on: its body is
// skipped and the next response's head comes after it.
bool is_followed_redirect(const ResponseHead& head) {
  switch (head.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return head.header("Location").has_value();
    default:
      return false;
  }
}

size_t header_callback(char* buffer, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<CurlExchange*>(user);
  Transfer* transfer = &exchange->transfer;
  const size_t length = size * count;
  try {
    transfer->received += length;
    // The line end: LF, or CR LF; any other CR is the line's own.
    std::string_view line(buffer, length);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (transfer->head_delivered) {  // trailers: read past, but refused as head lines are
      if (line.empty()) return length;
      if (auto trailer = read_header_line(line); !trailer) {
        exchange->header_fault = trailer.error();
        return 0;
      }
      return length;
    }
    ResponseHead& head = transfer->head;
    if (line.starts_with("HTTP/")) {
      // A header line's characters are checked as it is read (read_header_line).
      if (const std::optional<std::string_view> fault = head_line_fault(line)) {
        exchange->header_fault = *fault;
        return 0;
      }
      head = {};
      head.status = parse_status(line);
    } else if (line.empty()) {
      if (head.status >= 100 && head.status < 200) {
        head = {};  // an informational response; the real one follows
      } else if (transfer->request.max_redirects > 0 && is_followed_redirect(head)) {
        head = {};  // the transport goes on to the new address (or fails)
      } else {
        exchange->deliver_head();
      }
    } else if (auto header = read_header_line(line); !header) {
      exchange->header_fault = header.error();
      return 0;
    } else {
      add_header_line(head.headers, *header);
    }
    return length;
  } catch (const std::exception& e) {
    log::error(kCurlLogTarget, "response head handler failed: {}", e.what());
  } catch (...) {
    log::error(kCurlLogTarget, "response head handler failed");
  }
  return 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<CurlExchange*>(user);
  Transfer* transfer = &exchange->transfer;
  const size_t length = size * count;
  if (length == 0) return 0;
  try {
    if (!transfer->head_delivered) exchange->deliver_head();
    switch (transfer->sink->on_data(std::string_view(data, length))) {
      case WriteAction::Accept:
        transfer->received += length;
        return length;
      case WriteAction::Pause:
        transfer->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case WriteAction::Abort:
        return CURL_WRITEFUNC_ERROR;
    }
  } catch (const std::exception& e) {
    log::error(kCurlLogTarget, "response body handler failed: {}", e.what());
  } catch (...) {
    log::error(kCurlLogTarget, "response body handler failed");
  }
  return CURL_WRITEFUNC_ERROR;
}

// Whether the connection a handle is about to send on speaks HTTP/2 (its
// TLS connection chose "h2").
bool goes_out_on_http2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl::easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
  return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

// Called once the connection is up, before the request goes out: once per
// attempt (a followed redirect is one too).
int prereq_callback(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* exchange = static_cast<CurlExchange*>(user);
  Transfer* transfer = &exchange->transfer;
  // A first attempt on a connection that an earlier transfer left kept:
  // whatever waits to be read there is nobody's answer to this request.
  if (exchange->kept != nullptr) {
    std::string ends = connection_ends(local_ip, local_port, remote_ip, remote_port);
    if (exchange->attempts == 0) {
      if (const std::optional<curl_socket_t> socket = exchange->kept->take(ends)) {
        if (!kept_connection_usable(*socket)) {
          // Listed again: should libcurl keep it, it is refused again.
          exchange->kept->remember(*socket, std::move(ends), exchange->scope, false);
          exchange->stale_connection = true;
          return CURL_PREREQFUNC_ABORT;
        }
      }
    } else if (!exchange->last_attempt_http2) {
      // A later attempt (a followed redirect, libcurl's resend) on another
      // connection: the HTTP/1.x one the attempt before left kept is
      // listed, as the end of a transfer lists its own.
      curl_socket_t previous = CURL_SOCKET_BAD;
      if (curl::easy_getinfo(exchange->easy, CURLINFO_ACTIVESOCKET, &previous) == CURLE_OK &&
          previous != CURL_SOCKET_BAD) {
        std::optional<std::string> previous_ends = KeptConnections::ends_of(previous);
        if (previous_ends && *previous_ends != ends) {
          exchange->kept->remember(previous, std::move(*previous_ends), exchange->scope, false);
        }
      }
    }
  }
  // An attempt after one that got no byte back is curl's resend of a
  // request whose reused HTTP/1.x connection closed unanswered, or whose
  // HTTP/2 stream the server refused. In the first case whether the server
  // acted on the request cannot be known, so a request to be sent at most
  // once fails instead, as one that got an empty reply. In the second the
  // server says it did not process it (RST_STREAM with REFUSED_STREAM, or
  // the stream past the last one a GOAWAY names; libcurl 7.88 sends an
  // HTTP/2 request again only then): an HTTP/2 server that allows fewer
  // streams at once than libcurl assumes before the server's settings are
  // read refuses the streams a connection carried past them, which a burst
  // of requests (a throttled gateway catching up) makes likely, and a
  // server may refuse the same stream again and again while it is busy.
  // libcurl's own resend comes at once and at most five times; the
  // transport stops it and sends the request again itself, after a short
  // pause, for as long as the request's time allows.
  if (exchange->attempts++ > 0 && transfer->received == exchange->received_before_attempt) {
    if (exchange->last_attempt_http2) {
      exchange->stream_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (transfer->request.send_at_most_once) {
      exchange->resend_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  exchange->last_attempt_http2 = goes_out_on_http2(exchange->easy);
  exchange->received_before_attempt = transfer->received;
  transfer->monitoring = true;
  transfer->start_window(Clock::now());
  return CURL_PREREQFUNC_OK;
}

// Opens the sockets of a request: a guarded request's each after the guard
// allowed its address; a scoped request's counted among its cache's
// connections (close_socket_callback counts them out). Runs on the engine
// thread.
curl_socket_t open_socket_callback(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* exchange = static_cast<CurlExchange*>(user);
  const Transfer* transfer = &exchange->transfer;
  if (!transfer->request.connect_guard) {
    const curl_socket_t opened =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (opened != CURL_SOCKET_BAD && exchange->scope != nullptr) ++exchange->scope->connections;
    return opened;
  }
  try {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      IpAddress ip;
      if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        ip.family = IpAddress::Family::V6;
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      } else {
        exchange->refusal = "connection refused: not an IP address";
        return CURL_SOCKET_BAD;
      }
      if (auto refused = transfer->request.connect_guard(ip)) {
        exchange->refusal = std::move(*refused);
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  } catch (const std::exception& e) {
    log::error(kCurlLogTarget, "connect guard failed: {}", e.what());
  } catch (...) {
    log::error(kCurlLogTarget, "connect guard failed");
  }
  exchange->refusal = "connection refused: the connect guard failed";
  return CURL_SOCKET_BAD;
}

// Closes a socket of a scope's connection (libcurl calls it as it closes
// the connection, whichever handle does, the cache's own as it goes).
int close_socket_callback(void* user, curl_socket_t socket) {
  auto* cache = static_cast<ScopeCache*>(user);
  if (cache != nullptr && cache->connections > 0) --cache->connections;
  return ::close(socket);
}

// Hands curl the next piece of the body file. A file that ends before its
// announced size aborts the transfer rather than send a short body.
std::size_t body_file_read_callback(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* exchange = static_cast<CurlExchange*>(data);
  const std::uint64_t left = exchange->body_size - exchange->body_offset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  ssize_t got = -1;
  do {
    got = ::pread(exchange->body_fd, buffer, want, static_cast<off_t>(exchange->body_offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return CURL_READFUNC_ABORT;
  exchange->body_offset += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// Lets curl start the body file again (a retried or redirected request).
int body_file_seek_callback(void* data, curl_off_t offset, int origin) {
  auto* exchange = static_cast<CurlExchange*>(data);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > exchange->body_size)
    return CURL_SEEKFUNC_CANTSEEK;
  exchange->body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// How a transfer that curl ended with `code` failed.
HttpError transfer_error(const CurlExchange& exchange, CURLcode code) {
  if (exchange.refusal && code == CURLE_COULDNT_CONNECT) {
    return {HttpError::Kind::Refused, *exchange.refusal};
  }
  if (exchange.header_fault && code == CURLE_WRITE_ERROR) {
    return {HttpError::Kind::Transport, std::string(*exchange.header_fault)};
  }
  if (exchange.resend_refused && code == CURLE_ABORTED_BY_CALLBACK) {
    // The text curl gives a fresh connection that closes without an answer.
    return {HttpError::Kind::Transport, "Empty reply from server"};
  }
  return curl_error(code, exchange.error_buffer);
}

}  // namespace

HttpResult<void> prepare_curl_exchange(Transfer& transfer) {
  auto made = std::make_unique<CurlExchange>(transfer);
  CurlExchange& exchange = *made;
  transfer.exchange = std::move(made);
  exchange.easy = curl::easy_init();
  if (exchange.easy == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, "could not create a transfer"});
  }
  CURL* easy = exchange.easy;
  const HttpRequest& r = transfer.request;
  void* self = &exchange;
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl::easy_setopt(easy, option, value);
  };
  set(CURLOPT_PRIVATE, self);
  set(CURLOPT_ERRORBUFFER, exchange.error_buffer);
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, self);
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, self);
  // A reply that arrives faster than it is read is handed on in pieces of up
  // to kReceivePieceBytes (curl's default is 16 KiB): fewer, larger pieces
  // cost the reader fewer wake-ups. A piece is handed on as soon as it is
  // read, whatever its size, so nothing waits for a piece to fill.
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kReceivePieceBytes));
  set(CURLOPT_PREREQFUNCTION, &prereq_callback);
  set(CURLOPT_PREREQDATA, self);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<std::int64_t>(1, r.connect_timeout.count())));
  if (r.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.total_timeout->count())));
  }
  if (r.max_redirects > 0) {
    // The protocols stay http and https after a redirect, too.
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket_callback);
  set(CURLOPT_OPENSOCKETDATA, self);
  if (r.connect_guard) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  const long verify = r.verify_tls ? 1L : 0L;
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, verify * 2);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);

  // Method and body.
  const std::string& method = r.method;
  const bool with_body = sends_body(r);
  if (!r.body_file.empty() && method != "HEAD") {
    exchange.body_fd = ::open(r.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (exchange.body_fd < 0 || ::fstat(exchange.body_fd, &info) != 0) {
      return std::unexpected(
          HttpError{HttpError::Kind::InvalidRequest,
                    fmt::format("cannot read request body file: {}", std::strerror(errno))});
    }
    exchange.body_size = static_cast<std::uint64_t>(info.st_size);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &body_file_read_callback);
    set(CURLOPT_READDATA, self);
    set(CURLOPT_SEEKFUNCTION, &body_file_seek_callback);
    set(CURLOPT_SEEKDATA, self);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body_size));
    // Larger pieces than curl's 64 KiB: fewer calls for a large file.
    set(CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (with_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    set(CURLOPT_POSTFIELDS, r.body.c_str());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Proxy. An empty proxy text switches curl's own reading of the
  // environment off; an empty no-proxy list keeps NO_PROXY from bypassing an
  // explicit proxy.
  std::string proxy_url;
  std::optional<std::string> no_proxy;
  switch (r.proxy.mode) {
    case ProxyMode::None:
      break;
    case ProxyMode::System:
      if (auto found = system_proxy_for(r.url)) {
        proxy_url = std::move(*found);
        no_proxy = non_empty_env("no_proxy");
        if (!no_proxy) no_proxy = non_empty_env("NO_PROXY");
        if (!no_proxy) no_proxy = std::string();
      }
      break;
    case ProxyMode::Http:
    case ProxyMode::Socks5:
      proxy_url = fmt::format("{}://{}:{}", r.proxy.mode == ProxyMode::Socks5 ? "socks5" : "http",
                              proxy_host(r.proxy.address), r.proxy.port);
      no_proxy = std::string();
      break;
    case ProxyMode::Url:
      proxy_url = r.proxy.url;
      no_proxy = r.proxy.no_proxy;
      break;
  }
  set(CURLOPT_PROXY, proxy_url.c_str());
  if (no_proxy) set(CURLOPT_NOPROXY, no_proxy->c_str());
  // An http URL through an HTTP proxy goes out on the proxy's connection
  // itself, and proxies that keep no client connection (tinyproxy) close it
  // after each answer without saying so. A request to be sent at most once
  // that went out just before that close would fail, so it takes a
  // connection of its own.
  const std::string proxy_scheme = proxy_url.empty() ? std::string() : url_scheme(proxy_url);
  if (r.send_at_most_once && url_scheme(r.url) == "http" && !proxy_url.empty() &&
      (proxy_scheme.empty() || proxy_scheme == "http" || proxy_scheme == "https")) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  // Headers: the caller's, then removal of curl's Content-Type and Expect
  // unless the caller set them. An empty value is written "Name;".
  bool has_content_type = false;
  bool has_expect = false;
  const auto append = [&](const std::string& line) {
    if (code != CURLE_OK) return;
    curl_slist* list = curl::slist_append(exchange.header_list, line.c_str());
    if (list == nullptr) {
      code = CURLE_OUT_OF_MEMORY;
      return;
    }
    exchange.header_list = list;
  };
  for (const Header& header : r.headers) {
    const std::string lower = ascii_lowercase(header.name);
    has_content_type = has_content_type || lower == "content-type";
    has_expect = has_expect || lower == "expect";
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_content_type) append("Content-Type:");
  if (!has_expect) append("Expect:");
  set(CURLOPT_HTTPHEADER, exchange.header_list);

  if (code != CURLE_OK) {
    HttpError error = curl_error(code, exchange.error_buffer);
    error.kind = HttpError::Kind::InvalidRequest;
    return std::unexpected(std::move(error));
  }
  return {};
}

namespace {

// Waits in the engine's epoll set for the sockets libcurl names.
class CurlTransport final : public Transport {
 public:
  CurlTransport(TransferHost& host, CURLM* multi, const KeptConnectionLimits& limits)
      : host_(host),
        multi_(multi),
        limits_(limits),
        kept_(limits.in_all),
        connection_bound_(static_cast<long>(limits.per_scope)) {
    kept_.watch_in(host_.epoll_descriptor());
    curl::multi_setopt(multi_, CURLMOPT_MAXCONNECTS, connection_bound_);
    curl::multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::socket_callback);
    curl::multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl::multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::timer_callback);
    curl::multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlTransport() override {
    curl::multi_cleanup(multi_);
    // A share still set on a handle (a transfer the engine never let go of)
    // stays: freeing it would leave the handle pointing at nothing.
    for (auto& [scope, cache] : scopes_) {
      if (cache->users == 0) free_share(std::move(cache));
    }
    free_retired();
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  void start(const std::shared_ptr<Transfer>& transfer) override {
    CurlExchange& exchange = exchange_of(*transfer);
    exchange.kept = &kept_;
    exchange.started = Clock::now();
    // A guarded request neither reuses nor keeps a connection anyway.
    if (!transfer->request.connection_scope.empty() && !transfer->request.connect_guard) {
      use_scope(exchange, transfer->request.connection_scope);
    }
    if (transfer->request.verify_tls) use_trust_store(exchange.easy);
    curl::easy_setopt(
        exchange.easy, CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(limits_.max_idle).count())));
    ++carried_;
    exchange.counted = true;
    fit_connection_bound();
    const CURLMcode mc = curl::multi_add_handle(multi_, exchange.easy);
    if (mc != CURLM_OK) {
      host_.end_transfer(transfer, HttpError{HttpError::Kind::Transport, curl::multi_strerror(mc)});
    }
  }

  void resume(const std::shared_ptr<Transfer>& transfer) override {
    CurlExchange& exchange = exchange_of(*transfer);
    // May deliver the held data at once, and may pause again.
    const CURLcode code = curl::easy_pause(exchange.easy, CURLPAUSE_CONT);
    if (code != CURLE_OK && host_.carried(transfer.get())) {
      host_.end_transfer(transfer, curl_error(code, exchange.error_buffer));
    }
  }

  void release(Transfer& transfer) override {
    CurlExchange& exchange = exchange_of(transfer);
    std::erase_if(refused_, [&transfer](const RefusedStream& refused) {
      return refused.transfer == &transfer;
    });
    curl::multi_remove_handle(multi_, exchange.easy);
    curl::easy_cleanup(exchange.easy);
    exchange.easy = nullptr;
    std::erase_if(socket_users_,
                  [&exchange](const auto& entry) { return entry.second == &exchange; });
    if (exchange.scope != nullptr) --std::exchange(exchange.scope, nullptr)->users;
    if (std::exchange(exchange.counted, false)) {
      --carried_;
      fit_connection_bound();
    }
  }

  void on_event(std::uint64_t data, std::uint32_t events) override {
    if ((data & kKeptSocketTag) != 0) {
      if (const std::optional<ScopeCache*> closed =
              kept_.closed(static_cast<curl_socket_t>(data & 0xffffffffU), events)) {
        close_kept(*closed, static_cast<curl_socket_t>(data & 0xffffffffU));
      }
      return;
    }
    int flags = 0;
    if ((events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
    if ((events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
    act(static_cast<curl_socket_t>(data & 0xffffffffU), flags);
  }

  void after_events() override { collect_finished(); }

  Clock::time_point due() const override {
    Clock::time_point due = std::min(curl_due_, timer_tick_);
    for (const RefusedStream& refused : refused_) due = std::min(due, refused.again);
    return due;
  }

  // libcurl's timers when due, and once a second in any case: libcurl
  // reports a timer only when its earliest one changes, so a report missed
  // would otherwise leave a transfer waiting. Refused streams whose pause
  // is over go out again.
  void run_timers(Clock::time_point now) override {
    if (now >= curl_due_) curl_due_ = Clock::time_point::max();
    timer_tick_ = now + std::chrono::seconds(1);
    free_idle_caches(now);
    std::vector<std::shared_ptr<Transfer>> again;
    std::erase_if(refused_, [&](const RefusedStream& refused) {
      if (refused.again > now) return false;
      if (std::shared_ptr<Transfer> transfer = host_.carried(refused.transfer)) {
        again.push_back(std::move(transfer));
      }
      return true;
    });
    for (const std::shared_ptr<Transfer>& transfer : again) {
      CurlExchange& exchange = exchange_of(*transfer);
      exchange.attempts = 0;
      exchange.received_before_attempt = transfer->received;
      exchange.last_attempt_http2 = false;
      if (const CURLMcode mc = curl::multi_add_handle(multi_, exchange.easy); mc != CURLM_OK) {
        host_.end_transfer(transfer,
                           HttpError{HttpError::Kind::Transport, curl::multi_strerror(mc)});
      }
    }
    act(CURL_SOCKET_TIMEOUT, 0);
    collect_finished();
  }

 private:
  static CurlExchange& exchange_of(Transfer& transfer) {
    return static_cast<CurlExchange&>(*transfer.exchange);
  }

  // Called by libcurl (on the engine thread) when a socket's interest
  // changes.
  static int socket_callback(CURL* easy, curl_socket_t socket, int what, void* user, void* known) {
    auto* self = static_cast<CurlTransport*>(user);
    const int epoll_fd = self->host_.epoll_descriptor();
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr);  // may be closed already
      self->forget_socket(socket);
      return 0;
    }
    self->note_socket_user(easy, socket);
    self->kept_.taken_over(socket);
    epoll_event event{};
    event.data.fd = socket;
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (known == nullptr) {
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
      }
      curl::multi_assign(self->multi_, socket, self);
    } else {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
    }
    return 0;
  }

  // Which transfer a socket carries, as libcurl names the transfer that
  // starts watching it (several may share it: HTTP/2).
  void note_socket_user(CURL* easy, curl_socket_t socket) {
    void* user = nullptr;
    if (easy == nullptr || curl::easy_getinfo(easy, CURLINFO_PRIVATE, &user) != CURLE_OK ||
        user == nullptr) {
      return;
    }
    auto* exchange = static_cast<CurlExchange*>(user);
    exchange->socket = socket;
    socket_users_[socket] = exchange;
  }

  void forget_socket(curl_socket_t socket) {
    const auto it = socket_users_.find(socket);
    if (it == socket_users_.end()) return;
    if (it->second->socket == socket) it->second->socket = CURL_SOCKET_BAD;
    socket_users_.erase(it);
  }

  // Called by libcurl when the time until its next timeout changes.
  static int timer_callback(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlTransport*>(user);
    self->curl_due_ = timeout_ms < 0 ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  void act(curl_socket_t socket, int flags) {
    int running = 0;
    if (CURLMcode mc = curl::multi_socket_action(multi_, socket, flags, &running); mc != CURLM_OK) {
      log::warn(kCurlLogTarget, "curl::multi_socket_action: {}", curl::multi_strerror(mc));
    }
  }

  void collect_finished() {
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* message = curl::multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE)
        finished.emplace_back(message->easy_handle, message->data.result);
    }
    for (auto [easy, code] : finished) {
      void* user = nullptr;
      curl::easy_getinfo(easy, CURLINFO_PRIVATE, &user);
      auto* exchange = static_cast<CurlExchange*>(user);
      std::shared_ptr<Transfer> transfer = host_.carried(&exchange->transfer);
      if (!transfer) continue;
      if (code == CURLE_ABORTED_BY_CALLBACK && exchange->stale_connection) {
        send_on_a_fresh_connection(transfer, *exchange);
        continue;
      }
      if ((code == CURLE_ABORTED_BY_CALLBACK && exchange->stream_refused) ||
          refused_by_goaway(*transfer, *exchange, code)) {
        send_refused_stream_again(transfer, *exchange);
        continue;
      }
      if (reset_before_answer(*transfer, *exchange, code)) {
        send_refused_stream_again(transfer, *exchange, transfer_error(*exchange, code));
        continue;
      }
      if (code == CURLE_OK) {
        remember_kept_connection(easy, *exchange);
        if (!transfer->head_delivered) exchange->fill_status();
        host_.end_transfer(transfer, std::nullopt);
      } else {
        host_.end_transfer(transfer, transfer_error(*exchange, code));
      }
    }
  }

  // A request the pre-request callback stopped before it went out, its
  // kept connection holding unread bytes: the same again, on a connection
  // of its own. Nothing of it was sent, so `send_at_most_once` allows it.
  void send_on_a_fresh_connection(const std::shared_ptr<Transfer>& transfer,
                                  CurlExchange& exchange) {
    exchange.stale_connection = false;
    exchange.error_buffer[0] = '\0';
    curl::multi_remove_handle(multi_, exchange.easy);
    curl::easy_setopt(exchange.easy, CURLOPT_FRESH_CONNECT, 1L);
    if (const CURLMcode mc = curl::multi_add_handle(multi_, exchange.easy); mc != CURLM_OK) {
      host_.end_transfer(transfer, HttpError{HttpError::Kind::Transport, curl::multi_strerror(mc)});
    }
  }

  // libcurl 7.88 ends an HTTP/2 stream that a GOAWAY named as not
  // processed (one past the last stream it names), once its connection
  // has no other streams, with CURLE_HTTP2 instead of sending it again: a
  // stream that went out and got no byte of an answer before that is a
  // refused one.
  static bool refused_by_goaway(const Transfer& transfer, const CurlExchange& exchange,
                                CURLcode code) {
    return code == CURLE_HTTP2 && exchange.attempts > 0 && exchange.last_attempt_http2 &&
           transfer.received == exchange.received_before_attempt;
  }

  // A server may answer a request before it has read its body and then
  // close the stream, or close it so with no answer at all (Go's servers can
  // send the RST_STREAM with NO_ERROR ahead of the answer): libcurl 7.88
  // fails such a stream with CURLE_HTTP2_STREAM, whatever answer came before
  // the reset dropped. A request that may be sent again and got no byte of
  // an answer goes out again as a refused stream does; past that time it
  // fails with libcurl's text.
  static bool reset_before_answer(const Transfer& transfer, const CurlExchange& exchange,
                                  CURLcode code) {
    return code == CURLE_HTTP2_STREAM && !transfer.request.send_at_most_once &&
           exchange.attempts > 0 && exchange.last_attempt_http2 && !transfer.head_delivered &&
           transfer.received == exchange.received_before_attempt;
  }

  // A request whose HTTP/2 stream the server refused unprocessed (the
  // pre-request callback stopped libcurl's own resend): the same again
  // after a pause that doubles with each refusal (kRefusedStreamPause up to
  // kRefusedStreamPauseCap), for as long as the request's connect time-out
  // allows, counted from the first refusal, within its overall time-out.
  // It goes out on a handle libcurl starts afresh (its own count of resends
  // is the handle's: five, then it fails the request). Past the time the
  // request fails, the server's refusals counted in the text (or with
  // `past_time`, for a stream that was reset rather than refused).
  void send_refused_stream_again(const std::shared_ptr<Transfer>& transfer, CurlExchange& exchange,
                                 std::optional<HttpError> past_time = std::nullopt) {
    exchange.stream_refused = false;
    const Clock::time_point now = Clock::now();
    if (exchange.refusals++ == 0) exchange.first_refusal = now;
    Clock::time_point until = exchange.first_refusal + std::max(std::chrono::milliseconds(1),
                                                                transfer->request.connect_timeout);
    if (transfer->request.total_timeout) {
      until = std::min(until, exchange.started + *transfer->request.total_timeout);
    }
    const Clock::duration pause = std::min<Clock::duration>(
        kRefusedStreamPause * (1 << std::min(exchange.refusals - 1, 16)), kRefusedStreamPauseCap);
    curl::multi_remove_handle(multi_, exchange.easy);
    if (now + pause >= until || !renew_handle(exchange)) {
      if (past_time) return host_.end_transfer(transfer, std::move(*past_time));
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - exchange.first_refusal);
      host_.end_transfer(transfer, HttpError{HttpError::Kind::Transport,
                                             fmt::format("The server refused the stream {} times "
                                                         "in {} ms",
                                                         exchange.refusals, spent.count())});
      return;
    }
    exchange.error_buffer[0] = '\0';
    exchange.body_offset = 0;  // the fresh handle sends the body from its start
    refused_.push_back({transfer.get(), now + pause});
  }

  // Swaps the exchange's handle for a copy libcurl has kept nothing of
  // (`curl_easy_duphandle`), its connection cache set again.
  bool renew_handle(CurlExchange& exchange) {
    CURL* fresh = curl::easy_duphandle(exchange.easy);
    if (fresh == nullptr) return false;
    if (exchange.scope != nullptr &&
        curl::easy_setopt(fresh, CURLOPT_SHARE, exchange.scope->share) != CURLE_OK) {
      curl::easy_cleanup(fresh);
      return false;
    }
    std::erase_if(socket_users_,
                  [&exchange](const auto& entry) { return entry.second == &exchange; });
    exchange.socket = CURL_SOCKET_BAD;
    curl::easy_cleanup(std::exchange(exchange.easy, fresh));
    return true;
  }

  // Lists the connection a transfer that ended well left kept, if any: an
  // HTTP/1.x one to be looked at before it is used again and watched for
  // its server's close, an HTTP/2 one (which carries other streams' frames
  // at any time) watched for its close only.
  void remember_kept_connection(CURL* easy, const CurlExchange& exchange) {
    long version = 0;
    curl::easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    const bool http2 = version == CURL_HTTP_VERSION_2_0;
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1 && !http2) return;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl::easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
      return;
    }
    char* local_ip = nullptr;
    char* remote_ip = nullptr;
    long local_port = 0;
    long remote_port = 0;
    curl::easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip);
    curl::easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port);
    curl::easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remote_ip);
    curl::easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remote_port);
    kept_.remember(socket, connection_ends(local_ip, local_port, remote_ip, remote_port),
                   exchange.scope, http2);
  }

  // A kept connection its server closed: its cache goes with it when no
  // transfer uses the cache (libcurl 7.88 lets go of a cache's connections
  // only all together; whatever else it kept is soon opened again). A
  // cache in use, or the common one, has the connection shut down, and
  // lets it go at its next look into the cache (the first start of a
  // request there, or once its last user is gone: free_idle_caches).
  void close_kept(ScopeCache* cache, curl_socket_t socket) {
    if (cache != nullptr) {
      cache->holds_closed = true;
      if (cache->users == 0) return free_cache(*cache);
    }
    ::shutdown(socket, SHUT_RDWR);
  }

  // Frees the caches no transfer uses that hold a connection closed by its
  // server, that no request has started in for the longest idle time, or
  // for the idle time while they hold more connections than the pool
  // (KeptConnectionLimits). Looked at once a second.
  void free_idle_caches(Clock::time_point now) {
    std::vector<ScopeCache*> idle;
    for (auto& [scope, cache] : scopes_) {
      if (cache->users > 0) continue;
      const Clock::duration unused = now - cache->last_start;
      if (cache->holds_closed || unused >= limits_.max_idle ||
          (unused >= limits_.idle_time && cache->connections > limits_.pool)) {
        idle.push_back(cache.get());
      }
    }
    for (ScopeCache* cache : idle) free_cache(*cache);
  }

  // A cache no transfer uses goes, with its connections (libcurl closes
  // them as the share object goes).
  void free_cache(ScopeCache& cache) {
    kept_.forget_cache(&cache);
    const auto it = scopes_.find(cache.scope);
    if (it == scopes_.end()) return;
    std::unique_ptr<ScopeCache> going = std::move(it->second);
    scopes_.erase(it);
    free_share(std::move(going));
  }

  // The connections a cache keeps (libcurl's bound, which it applies to
  // each cache alike, and to the common one): twice the transfers carried
  // now, so that each of as many requests of one credential at once as
  // this engine carries finds its connection kept when it comes back, and
  // at least `per_scope` (KeptConnectionLimits); a cache past it gives up its oldest
  // connection as the next one comes back, so that after a burst the
  // caches shrink again with the traffic. All caches' HTTP/1.x
  // connections together stay within `in_all`.
  void fit_connection_bound() {
    const long bound = static_cast<long>(
        std::clamp(2 * carried_, limits_.per_scope, std::max(limits_.per_scope, limits_.in_all)));
    if (bound == connection_bound_) return;
    connection_bound_ = bound;
    curl::multi_setopt(multi_, CURLMOPT_MAXCONNECTS, bound);
  }

  // The handle's TLS connections (to the server and to an HTTPS proxy)
  // verify against this engine's store of the trusted certificates,
  // instead of each parsing the CA bundle into one of its own.
  void use_trust_store(CURL* easy) {
    if (!trust_store_fits_curl()) return;
    if (curl::easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::ssl_context_callback) !=
            CURLE_OK ||
        curl::easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this)) != CURLE_OK) {
      return;
    }
    // libcurl's own cache of a store would keep the first connection's
    // store for a day, past a change of the trusted certificates.
    curl::easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl::easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl::easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl::easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    curl::easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }

  // Called by libcurl (on the engine thread) as it sets a TLS connection
  // up, before it looks at the certificate store.
  static CURLcode ssl_context_callback(CURL*, void* context, void* user) {
    X509_STORE* store = static_cast<CurlTransport*>(user)->trust_.get();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
    return CURLE_OK;
  }

  // Sets the connection cache of `scope` on the transfer's handle. When
  // every one of the kMaxScopes caches is in use, the transfer takes a
  // connection of its own and keeps none.
  void use_scope(CurlExchange& exchange, const std::string& scope) {
    ScopeCache* cache = scope_cache(scope);
    if (cache == nullptr ||
        curl::easy_setopt(exchange.easy, CURLOPT_SHARE, cache->share) != CURLE_OK) {
      curl::easy_setopt(exchange.easy, CURLOPT_FRESH_CONNECT, 1L);
      curl::easy_setopt(exchange.easy, CURLOPT_FORBID_REUSE, 1L);
      return;
    }
    // Its connections counted out as libcurl closes them, whichever handle
    // does (close_socket_callback).
    if (curl::easy_setopt(exchange.easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket_callback) !=
            CURLE_OK ||
        curl::easy_setopt(exchange.easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(cache)) !=
            CURLE_OK) {
      curl::easy_setopt(exchange.easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
      curl::easy_setopt(exchange.easy, CURLOPT_FRESH_CONNECT, 1L);
      curl::easy_setopt(exchange.easy, CURLOPT_FORBID_REUSE, 1L);
      return;
    }
    ++cache->users;
    cache->last_used = ++scoped_starts_;
    cache->last_start = Clock::now();
    exchange.scope = cache;
  }

  // The cache of `scope`, made when it has none. The caches' connections
  // together are bounded one by one (KeptConnections::kMaxKept), so there
  // is room for a cache per credential of some hundreds; past kMaxScopes,
  // the cache no transfer uses that was used longest ago goes, with its
  // connections.
  ScopeCache* scope_cache(const std::string& scope) {
    if (const auto it = scopes_.find(scope); it != scopes_.end()) return it->second.get();
    free_retired();
    if (scopes_.size() >= kMaxScopes) {
      auto idle = scopes_.end();
      for (auto it = scopes_.begin(); it != scopes_.end(); ++it) {
        if (it->second->users == 0 &&
            (idle == scopes_.end() || it->second->last_used < idle->second->last_used)) {
          idle = it;
        }
      }
      if (idle == scopes_.end()) return nullptr;
      free_cache(*idle->second);
    }
    auto made = std::make_unique<ScopeCache>();
    made->share = curl::share_init();
    if (made->share == nullptr) return nullptr;
    made->scope = scope;
    if (curl::share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      free_share(std::move(made));
      return nullptr;
    }
    // A new TLS connection of the scope resumes a session an earlier one
    // made (a shorter handshake); one that cannot share them still works.
    curl::share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return scopes_.emplace(scope, std::move(made)).first->second.get();
  }

  // libcurl frees a share no handle holds; one it still counts as held
  // (CURLSHE_IN_USE) is kept, out of use, and freed once it can be. The
  // cache lives until then: libcurl counts its connections out to it as it
  // closes them.
  void free_share(std::unique_ptr<ScopeCache> cache) {
    if (curl::share_cleanup(cache->share) == CURLSHE_IN_USE) retired_.push_back(std::move(cache));
  }
  void free_retired() {
    std::erase_if(retired_, [](const std::unique_ptr<ScopeCache>& cache) {
      return curl::share_cleanup(cache->share) != CURLSHE_IN_USE;
    });
  }

  // Scopes with a cache of their own at once (each keeps up to the
  // connection bound, as the common one does, and all together `in_all`).
  static constexpr std::size_t kMaxScopes = 1024;
  // The pause before a refused stream goes out again, doubling up to the cap.
  static constexpr std::chrono::milliseconds kRefusedStreamPause{5};
  static constexpr std::chrono::milliseconds kRefusedStreamPauseCap{250};

  // A transfer whose refused stream goes out again once `again` has come.
  struct RefusedStream {
    Transfer* transfer;
    Clock::time_point again;
  };

  TransferHost& host_;
  CURLM* const multi_;
  const KeptConnectionLimits limits_;
  KeptConnections kept_;
  // The transfer each watched socket carries (the last to start watching
  // it); none once it has ended.
  std::unordered_map<curl_socket_t, CurlExchange*> socket_users_;
  std::unordered_map<std::string, std::unique_ptr<ScopeCache>> scopes_;
  std::vector<std::unique_ptr<ScopeCache>> retired_;  // caches libcurl would not free yet
  std::vector<RefusedStream> refused_;
  std::uint64_t scoped_starts_ = 0;
  std::size_t carried_ = 0;  // transfers started and not yet let go of
  long connection_bound_;
  TrustStore trust_;
  Clock::time_point curl_due_ = Clock::time_point::max();
  Clock::time_point timer_tick_ = Clock::time_point::min();
};

}  // namespace

std::unique_ptr<Transport> make_curl_transport(TransferHost& host,
                                               const KeptConnectionLimits& limits) {
  CURLM* multi = curl::multi_init();
  if (multi == nullptr) return nullptr;
  return std::make_unique<CurlTransport>(host, multi, limits);
}

}  // namespace tarsk::base::http
