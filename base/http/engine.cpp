#include "base/http/engine.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/http/http1_response.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

namespace {

constexpr std::string_view kLogTarget = "tarsk_base::http";

HttpError shutdown_error() { return {HttpError::Kind::Shutdown, "HTTP engine shut down"}; }
HttpError cancelled_error() { return {HttpError::Kind::Cancelled, "request cancelled"}; }

HttpError curl_error(CURLcode code, const char* error_buffer) {
  HttpError error;
  error.message = (error_buffer != nullptr && error_buffer[0] != '\0')
                      ? std::string(error_buffer)
                      : std::string(curl_easy_strerror(code));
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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

using unicode::ascii_lowercase;
using unicode::equals_ignoring_ascii_case;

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

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// The scheme of a URL in lower case; empty when it names none.
std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  return ascii_lowercase(url.substr(0, colon == std::string_view::npos ? 0 : colon));
}

// The proxy the environment names for a URL, as the System mode reads it.
std::optional<std::string> system_proxy_for(std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme == "https") {
    if (auto value = non_empty_env("https_proxy")) return value;
    if (auto value = non_empty_env("HTTPS_PROXY")) return value;
  } else if (scheme == "http") {
    if (auto value = non_empty_env("http_proxy")) return value;
    if (std::getenv("REQUEST_METHOD") == nullptr) {
      if (auto value = non_empty_env("HTTP_PROXY")) return value;
    }
  }
  if (auto value = non_empty_env("all_proxy")) return value;
  return non_empty_env("ALL_PROXY");
}

std::string proxy_host(const std::string& address) {
  if (address.find(':') != std::string::npos && address.front() != '[') {
    return "[" + address + "]";
  }
  return address;
}

std::string seconds_text(std::chrono::milliseconds window) {
  return fmt::format("{:g}", static_cast<double>(window.count()) / 1000.0);
}

enum class WriteAction { Accept, Pause, Abort };

}  // namespace

// The receiving side of one transfer. Called on the engine thread only.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_head(ResponseHead head) = 0;
  virtual WriteAction on_data(std::string_view bytes) = 0;
  // Exactly once, last; no error means the body is complete.
  virtual void on_done(std::optional<HttpError> error) = 0;
};

// A request on the engine's own HTTP/1.1 connections (HttpEngine::Driven::
// own_connections): where it goes and its bytes, built on the caller's
// thread; the rest belongs to the engine thread.
struct OwnExchange {
  std::string key;  // the pool's: the address and port as in the URL
  sockaddr_storage address{};
  socklen_t address_length = 0;
  std::string host;  // as in messages: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  std::string bytes;  // the request: head and body
  bool no_body = false;

  std::uint64_t connection = 0;  // its connection's id while it has one
  bool connecting = false;
  bool reused = false;
  bool keep = false;  // the connection goes back to the pool at the end
  std::size_t sent = 0;
  std::uint64_t sent_total = 0;
  int attempts = 0;
  std::optional<Http1ResponseReader> reader;
  std::string held;  // a body piece the sink paused on, handed first on resume
  Clock::time_point started;
  Clock::time_point connect_deadline = Clock::time_point::max();
  Clock::time_point total_deadline = Clock::time_point::max();
};

// One request on its way. Built on the caller's thread; once handed to the
// engine, only the engine thread touches the curl handle and the fields
// below it.
struct Transfer {
  HttpRequest request;  // keeps the body alive for curl
  std::shared_ptr<Sink> sink;
  CURL* easy = nullptr;
  std::unique_ptr<OwnExchange> own;  // instead of `easy`
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The body file (`request.body_file`), read at `body_offset`.
  int body_fd = -1;
  std::uint64_t body_size = 0;
  std::uint64_t body_offset = 0;

  ResponseHead head;  // being collected from the header lines
  bool head_delivered = false;
  bool paused = false;         // curl holds the transfer paused for the sink
  std::uint64_t received = 0;  // header and body bytes taken
  // The connect guard's text for the last address it refused.
  std::optional<std::string> refusal;
  // The request's attempts: curl sends a request again, on a fresh
  // connection, when a kept connection it reused closed without an answer
  // byte; a request to be sent at most once is not let through again.
  int attempts = 0;
  std::uint64_t received_before_attempt = 0;
  bool resend_refused = false;
  // Low-speed check: active once connected; the window restarts on resume.
  bool monitoring = false;
  Clock::time_point window_start;
  std::uint64_t window_progress = 0;
  // When the engine looks at the low-speed windows next (the engine's own,
  // set once the transfer is handed to it): a window that starts moves it
  // earlier when it ends sooner.
  Clock::time_point* low_speed_check = nullptr;

  void start_window(Clock::time_point now) {
    window_start = now;
    window_progress = progress();
    if (low_speed_check != nullptr && request.low_speed_limit != 0 &&
        request.low_speed_window.count() > 0) {
      *low_speed_check = std::min(*low_speed_check, now + request.low_speed_window);
    }
  }

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (body_fd >= 0) ::close(body_fd);
  }

  std::uint64_t progress() const {
    if (own) return received + own->sent_total;
    curl_off_t uploaded = 0;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return received + static_cast<std::uint64_t>(uploaded);
  }

  void deliver_head() {
    head_delivered = true;
    if (head.status == 0 && easy != nullptr) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      head.status = static_cast<int>(code);
    }
    sink->on_head(std::move(head));
    head = {};
  }
};

namespace {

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
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    transfer->received += length;
    if (transfer->head_delivered) return length;  // trailers
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ResponseHead& head = transfer->head;
    if (line.starts_with("HTTP/")) {
      head = {};
      head.status = parse_status(line);
    } else if (line.empty()) {
      if (head.status >= 100 && head.status < 200) {
        head = {};  // an informational response; the real one follows
      } else if (transfer->request.max_redirects > 0 && is_followed_redirect(head)) {
        head = {};  // the transport goes on to the new address (or fails)
      } else {
        transfer->deliver_head();
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!head.headers.empty()) {  // a folded continuation line
        std::string& value = head.headers.back().value;
        value += ' ';
        value += trim(line);
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      head.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1)))});
    }
    return length;
  } catch (const std::exception& e) {
    log::error(kLogTarget, "response head handler failed: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "response head handler failed");
  }
  return 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length == 0) return 0;
  try {
    if (!transfer->head_delivered) transfer->deliver_head();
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
    log::error(kLogTarget, "response body handler failed: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "response body handler failed");
  }
  return CURL_WRITEFUNC_ERROR;
}

// Called once the connection is up, before the request goes out: once per
// attempt (a followed redirect is one too).
int prereq_callback(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  // An attempt after one that got no byte back is curl's resend of a
  // request whose reused connection closed unanswered. Whether the server
  // acted on the first one cannot be known, so a request to be sent at most
  // once fails instead, as one that got an empty reply.
  if (transfer->attempts++ > 0 && transfer->received == transfer->received_before_attempt &&
      transfer->request.send_at_most_once) {
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->received_before_attempt = transfer->received;
  transfer->monitoring = true;
  transfer->start_window(Clock::now());
  return CURL_PREREQFUNC_OK;
}

// Opens the sockets of a guarded request, each after the guard allowed its
// address. Runs on the engine thread.
curl_socket_t open_socket_callback(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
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
        transfer->refusal = "connection refused: not an IP address";
        return CURL_SOCKET_BAD;
      }
      if (auto refused = transfer->request.connect_guard(ip)) {
        transfer->refusal = std::move(*refused);
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "connect guard failed: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "connect guard failed");
  }
  transfer->refusal = "connection refused: the connect guard failed";
  return CURL_SOCKET_BAD;
}

// Hands curl the next piece of the body file. A file that ends before its
// announced size aborts the transfer rather than send a short body.
std::size_t body_file_read_callback(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::uint64_t left = transfer->body_size - transfer->body_offset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  ssize_t got = -1;
  do {
    got = ::pread(transfer->body_fd, buffer, want, static_cast<off_t>(transfer->body_offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return CURL_READFUNC_ABORT;
  transfer->body_offset += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// Lets curl start the body file again (a retried or redirected request).
int body_file_seek_callback(void* data, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(data);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->body_size)
    return CURL_SEEKFUNC_CANTSEEK;
  transfer->body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// How a transfer that curl ended with `code` failed.
HttpError transfer_error(const Transfer& transfer, CURLcode code) {
  if (transfer.refusal && code == CURLE_COULDNT_CONNECT) {
    return {HttpError::Kind::Refused, *transfer.refusal};
  }
  if (transfer.resend_refused && code == CURLE_ABORTED_BY_CALLBACK) {
    // The text curl gives a fresh connection that closes without an answer.
    return {HttpError::Kind::Transport, "Empty reply from server"};
  }
  return curl_error(code, transfer.error_buffer);
}

// Whether a request's body goes with Content-Length (libcurl's rule, which
// the engine's own connections keep).
bool sends_body(const HttpRequest& r) {
  return r.method != "HEAD" &&
         (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH");
}

// The engine's own exchange for a request that can go over its own
// connections, or none. The URL is read by libcurl's URL parser, so that it
// names the same place either way.
std::unique_ptr<OwnExchange> plan_own_exchange(const HttpRequest& r) {
  if (r.connect_guard || !r.body_file.empty() || r.max_redirects > 0) return nullptr;
  if (r.proxy.mode != ProxyMode::None &&
      (r.proxy.mode != ProxyMode::System || system_proxy_for(r.url))) {
    return nullptr;
  }
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  const auto part = [&url](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string value(text);
    curl_free(text);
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

// Builds the curl handle for a request, or its own exchange when
// `own_connections` allows one. Runs on the caller's thread.
HttpResult<std::shared_ptr<Transfer>> prepare(HttpRequest request, std::shared_ptr<Sink> sink,
                                              bool own_connections) {
  TRY(validate_request(request));
  auto transfer = std::make_shared<Transfer>();
  if (own_connections) transfer->own = plan_own_exchange(request);
  transfer->request = std::move(request);
  transfer->sink = std::move(sink);
  if (transfer->own) return transfer;
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, "could not create a transfer"});
  }
  CURL* easy = transfer->easy;
  const HttpRequest& r = transfer->request;
  void* self = transfer.get();

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PRIVATE, self);
  set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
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
  if (r.connect_guard) {
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket_callback);
    set(CURLOPT_OPENSOCKETDATA, self);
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
    transfer->body_fd = ::open(r.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (transfer->body_fd < 0 || ::fstat(transfer->body_fd, &info) != 0) {
      return std::unexpected(
          HttpError{HttpError::Kind::InvalidRequest,
                    fmt::format("cannot read request body file: {}", std::strerror(errno))});
    }
    transfer->body_size = static_cast<std::uint64_t>(info.st_size);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &body_file_read_callback);
    set(CURLOPT_READDATA, self);
    set(CURLOPT_SEEKFUNCTION, &body_file_seek_callback);
    set(CURLOPT_SEEKDATA, self);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body_size));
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
    curl_slist* list = curl_slist_append(transfer->header_list, line.c_str());
    if (list == nullptr) {
      code = CURLE_OUT_OF_MEMORY;
      return;
    }
    transfer->header_list = list;
  };
  for (const Header& header : r.headers) {
    const std::string lower = ascii_lowercase(header.name);
    has_content_type = has_content_type || lower == "content-type";
    has_expect = has_expect || lower == "expect";
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_content_type) append("Content-Type:");
  if (!has_expect) append("Expect:");
  set(CURLOPT_HTTPHEADER, transfer->header_list);

  if (code != CURLE_OK) {
    HttpError error = curl_error(code, transfer->error_buffer);
    error.kind = HttpError::Kind::InvalidRequest;
    return std::unexpected(std::move(error));
  }
  return transfer;
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine thread.

struct Command {
  enum class Kind { Add, Cancel, Resume };
  Kind kind;
  std::shared_ptr<Transfer> transfer;
};

// The engine thread waits in epoll for the sockets libcurl names (its socket
// interface: a wake-up runs only the transfers whose sockets are ready, so
// the cost of one event does not grow with the transfers open) and for an
// eventfd that the posting threads write. A posting thread writes it only
// when no wake-up is pending already.
class EngineCore {
 public:
  // With `own_thread`, a thread of the engine's own runs it; else the
  // constructing thread drives it (HttpEngine::drive).
  explicit EngineCore(bool own_thread, std::function<void()> driver_wake = {},
                      bool own_connections = false)
      : own_thread_(own_thread),
        own_connections_(own_connections),
        driver_wake_(std::move(driver_wake)) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    multi_ = curl_multi_init();
    if (epoll_fd_ < 0 || wake_fd_ < 0 || multi_ == nullptr) {
      close_descriptors();
      throw std::runtime_error("the HTTP engine could not start");
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &EngineCore::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &EngineCore::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (own_thread_) {
      thread_ = std::thread([this] { run(); });
      thread_id_ = thread_.get_id();
    } else {
      thread_id_ = std::this_thread::get_id();
    }
  }

  ~EngineCore() {
    shutdown();
    close_descriptors();
  }

  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Queues a command and wakes the engine. False once shut down.
  bool post(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      commands_.push_back(std::move(command));
      has_commands_ = true;
    }
    if (driver_wake_ && std::this_thread::get_id() == thread_id_) {
      driver_wake_();
    } else {
      wake();
    }
    return true;
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (!own_thread_) {
      // The driving thread, or any once it drives no more: the transfers
      // end here.
      std::lock_guard lock(join_mutex_);
      if (!ended_) {
        ended_ = true;
        end_all();
      }
      return;
    }
    wake();
    if (std::this_thread::get_id() == thread_id_) return;
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  int descriptor() const { return epoll_fd_; }
  bool own_connections() const { return own_connections_; }

  // One turn of a driven engine, waiting for nothing: what was posted, the
  // timers due and the sockets ready, until no socket is ready (a few
  // rounds at most). Gives when the next timer is due, and whether sockets
  // may still be ready (the driver turns again at once).
  HttpEngine::Turn drive() {
    HttpEngine::Turn turn;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return turn;
    }
    std::array<epoll_event, 64> events{};
    try {
      for (int round = 0; round < 4; ++round) {
        take_commands();
        run_timers();
        const int ready =
            ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
        if (ready > 0) handle_events(events, ready);
        if (ready >= 0) collect_finished();
        turn.more = ready > 0 || has_commands_.load();
        if (!turn.more) break;
      }
    } catch (const std::exception& e) {
      // The next turn (a second later at most) goes on with what is left.
      log::error(kLogTarget, "HTTP engine turn failed: {}", e.what());
    }
    turn.due = std::min({curl_due_, low_speed_check_, timer_tick_, own_check_});
    return turn;
  }

  std::thread::id thread_id() const { return thread_id_; }
  std::size_t active_count() const { return active_count_.load(); }

 private:
  void close_descriptors() {
    for (auto& [id, connection] : connections_) ::close(connection.fd);
    connections_.clear();
    idle_.clear();
    idle_count_ = 0;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    epoll_fd_ = -1;
  }

  void wake() {
    if (wake_pending_.exchange(true)) return;
    const std::uint64_t one = 1;
    ssize_t written = -1;
    do {
      written = ::write(wake_fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
  }

  // Called by libcurl (on the engine thread) when a socket's interest
  // changes.
  static int socket_callback(CURL*, curl_socket_t socket, int what, void* user, void* known) {
    auto* self = static_cast<EngineCore*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);  // may be closed already
      return 0;
    }
    epoll_event event{};
    event.data.fd = socket;
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (known == nullptr) {
      if (::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
        ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, socket, &event);
      }
      curl_multi_assign(self->multi_, socket, self);
    } else {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, socket, &event);
    }
    return 0;
  }

  // Called by libcurl when the time until its next timeout changes.
  static int timer_callback(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<EngineCore*>(user);
    self->curl_due_ = timeout_ms < 0 ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "HTTP engine stopped: {}", e.what());
    } catch (...) {
      log::error(kLogTarget, "HTTP engine stopped");
    }
    end_all();
  }

  // Every command not taken and every transfer open ends with the Shutdown
  // error.
  void end_all() {
    std::vector<Command> rest;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      rest.swap(commands_);
    }
    for (Command& command : rest) {
      if (command.kind == Command::Kind::Add) command.transfer->sink->on_done(shutdown_error());
    }
    std::vector<std::shared_ptr<Transfer>> active;
    for (auto& entry : active_) active.push_back(entry.second);
    for (auto& transfer : active) end_transfer(transfer, shutdown_error());
  }

  // After activity, while few transfers are open, the thread looks for the
  // next event for a moment before it sleeps: the answer to a request just
  // sent, or the next request, often follows sooner than a sleep and a
  // wake-up would take. With many transfers open the next event comes soon
  // anyway, and the processor is left to others. While the thread looks,
  // posting threads skip the eventfd. Gives what epoll_wait gave, or 0 when
  // the moment passed (or a command came) first.
  static constexpr std::chrono::microseconds kSpinWindow{150};
  static constexpr std::size_t kSpinAtMostTransfers = 4;

  int spin(std::array<epoll_event, 64>& events) {
    if (active_.size() > kSpinAtMostTransfers) return 0;
    wake_pending_ = true;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + kSpinWindow;
    Clock::time_point next_yield = start + std::chrono::microseconds(10);
    int ready = 0;
    while (true) {
      if (has_commands_.load()) break;
      ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
      if (ready != 0) break;
      const Clock::time_point now = Clock::now();
      if (now >= end) break;
      if (now >= next_yield) {
        ::sched_yield();
        next_yield = now + std::chrono::microseconds(10);
      }
    }
    // A post that saw the flag set wrote nothing: its command is looked at
    // before the thread sleeps (has_commands_ is set before the flag is read).
    wake_pending_ = false;
    return ready;
  }

  void act(curl_socket_t socket, int flags) {
    int running = 0;
    if (CURLMcode mc = curl_multi_socket_action(multi_, socket, flags, &running); mc != CURLM_OK) {
      log::warn(kLogTarget, "curl_multi_socket_action: {}", curl_multi_strerror(mc));
    }
  }

  void take_commands() {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
      has_commands_ = false;
    }
    busy_ = busy_ || !commands.empty();
    for (Command& command : commands) apply(command);
  }

  // libcurl's timers when due, and once a second in any case: libcurl
  // reports a timer only when its earliest one changes, so a report missed
  // would otherwise leave a transfer waiting. Then the low-speed windows
  // when the earliest ends.
  void run_timers() {
    Clock::time_point now = Clock::now();
    if (now >= curl_due_ || now >= timer_tick_) {
      if (now >= curl_due_) curl_due_ = Clock::time_point::max();
      timer_tick_ = now + std::chrono::seconds(1);
      act(CURL_SOCKET_TIMEOUT, 0);
      collect_finished();
      now = Clock::now();
    }
    if (now >= low_speed_check_) {
      low_speed_check_ = Clock::time_point::max();
      const Clock::duration next = check_low_speed(now);
      low_speed_check_ = std::min(low_speed_check_, now + next);
    }
    if (now >= own_check_) {
      own_check_ = Clock::time_point::max();
      const Clock::time_point next = check_own_deadlines(now);
      own_check_ = std::min(own_check_, next);
    }
  }

  void handle_events(const std::array<epoll_event, 64>& events, int ready) {
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if ((event.data.u64 & kOwnTag) != 0) {
        on_connection_event(event.data.u64 & ~kOwnTag, event.events);
        continue;
      }
      if (event.data.fd == wake_fd_) {
        // Read first, then clear: a post between the two wrote nothing
        // more, and its command is taken on the next turn.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
        wake_pending_ = false;
        continue;
      }
      int flags = 0;
      if ((event.events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
      if ((event.events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
      act(event.data.fd, flags);
    }
  }

  void loop() {
    std::array<epoll_event, 64> events{};
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      take_commands();
      run_timers();
      const Clock::time_point now = Clock::now();
      const Clock::time_point due =
          std::min({curl_due_, low_speed_check_, timer_tick_, own_check_});
      int timeout = 1000;
      if (due <= now) {
        timeout = 0;
      } else if (due - now < std::chrono::seconds(1)) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      // The sockets are looked at on every turn, even while commands keep
      // coming: otherwise a stream of new requests would starve the answers.
      int ready = busy_ ? spin(events) : 0;
      if (ready == 0) {
        ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                             has_commands_.load() ? 0 : timeout);
      }
      busy_ = ready > 0;
      if (ready < 0 && errno != EINTR) {
        log::warn(kLogTarget, "epoll_wait: {}", std::strerror(errno));
      }
      if (ready > 0) handle_events(events, ready);
      if (ready >= 0) collect_finished();
    }
  }

  void apply(Command& command) {
    Transfer* raw = command.transfer.get();
    switch (command.kind) {
      case Command::Kind::Add: {
        raw->low_speed_check = &low_speed_check_;
        if (raw->own) {
          active_.emplace(raw, command.transfer);
          active_count_ = active_.size();
          start_own(command.transfer);
          return;
        }
        CURLMcode mc = curl_multi_add_handle(multi_, raw->easy);
        if (mc != CURLM_OK) {
          raw->sink->on_done(HttpError{HttpError::Kind::Transport, curl_multi_strerror(mc)});
          return;
        }
        active_.emplace(raw, command.transfer);
        active_count_ = active_.size();
        return;
      }
      case Command::Kind::Cancel:
        if (active_.contains(raw)) end_transfer(command.transfer, cancelled_error());
        return;
      case Command::Kind::Resume: {
        if (!active_.contains(raw) || !raw->paused) return;
        raw->paused = false;
        raw->start_window(Clock::now());
        if (raw->own) {
          resume_own(command.transfer);
          return;
        }
        // May deliver the held data at once, and may pause again.
        CURLcode code = curl_easy_pause(raw->easy, CURLPAUSE_CONT);
        if (code != CURLE_OK && active_.contains(raw)) {
          end_transfer(command.transfer, curl_error(code, raw->error_buffer));
        }
        return;
      }
    }
  }

  void collect_finished() {
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE)
        finished.emplace_back(message->easy_handle, message->data.result);
    }
    for (auto [easy, code] : finished) {
      void* user = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
      auto it = active_.find(static_cast<Transfer*>(user));
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> transfer = it->second;
      if (code == CURLE_OK) {
        end_transfer(transfer, std::nullopt);
      } else {
        end_transfer(transfer, transfer_error(*transfer, code));
      }
    }
  }

  // Takes the transfer out of the engine and tells its sink how it ended.
  // The sink hears first and libcurl lets go of the handle after it (the
  // connection back to the pool, the handle freed), so that what the sink
  // does with the end (a gateway writes its client's answer) does not wait
  // for that. Work the sink gives the engine is taken on a later turn.
  void end_transfer(const std::shared_ptr<Transfer>& transfer, std::optional<HttpError> error) {
    active_.erase(transfer.get());
    active_count_ = active_.size();
    try {
      if (!error && !transfer->head_delivered) transfer->deliver_head();
    } catch (...) {
      log::error(kLogTarget, "response head handler failed");
    }
    struct Release {
      EngineCore& core;
      Transfer& transfer;
      ~Release() {
        if (transfer.own) {
          core.release_own(*transfer.own);
          return;
        }
        if (core.multi_ != nullptr) curl_multi_remove_handle(core.multi_, transfer.easy);
        curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
      }
    } release{*this, *transfer};
    transfer->sink->on_done(std::move(error));
  }

  // ---- the engine's own HTTP/1.1 connections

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

  static constexpr std::uint64_t kOwnTag = std::uint64_t{1} << 63;
  // As libcurl's connection cache: at most so many kept, none kept longer.
  static constexpr std::size_t kMaxIdleConnections = 32;
  static constexpr std::chrono::seconds kMaxIdleAge{118};
  // A connection kept longer than this is looked at before it is used
  // again: its server may have closed it a moment ago (servers keep idle
  // connections for seconds, so one used within the last second is not).
  static constexpr std::chrono::seconds kCheckIdleAfter{1};

  static bool still_open(int fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Body bytes for the sink; a handler that throws ends the transfer.
  static WriteAction offer(Transfer& transfer, std::string_view bytes) {
    try {
      return transfer.sink->on_data(bytes);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "response body handler failed: {}", e.what());
    }
    return WriteAction::Abort;
  }

  static HttpError write_error() {
    return {HttpError::Kind::Transport, curl_easy_strerror(CURLE_WRITE_ERROR)};
  }

  // What a transfer's connection waits for: the answer unless the transfer
  // is paused, and room to send while the request has not wholly gone out
  // (an answer that comes before that is read too).
  static std::uint32_t wanted_events(const Transfer& transfer) {
    const OwnExchange& own = *transfer.own;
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
    event.data.u64 = kOwnTag | connection.id;
    const int operation = events == 0              ? EPOLL_CTL_DEL
                          : connection.events == 0 ? EPOLL_CTL_ADD
                                                   : EPOLL_CTL_MOD;
    ::epoll_ctl(epoll_fd_, operation, connection.fd, &event);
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
    if (connection.events != 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection.fd, nullptr);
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
      if (idle < kMaxIdleAge && (idle < kCheckIdleAfter || still_open(connection.fd))) {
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
    OwnExchange& own = *transfer->own;
    const Clock::time_point now = Clock::now();
    own.started = now;
    if (transfer->request.total_timeout) {
      own.total_deadline = now + *transfer->request.total_timeout;
      own_check_ = std::min(own_check_, own.total_deadline);
    }
    attempt_own(transfer, now, false);
  }

  // Sends the request on a kept connection (unless `fresh`), or opens one.
  void attempt_own(const std::shared_ptr<Transfer>& transfer, Clock::time_point now, bool fresh) {
    OwnExchange& own = *transfer->own;
    own.sent = 0;
    own.reused = false;
    own.held.clear();
    own.reader.emplace(own.no_body);
    ++own.attempts;
    if (!fresh) {
      if (const std::optional<std::uint64_t> id = take_idle(own.key, now)) {
        connections_.at(*id).owner = transfer.get();
        own.connection = *id;
        own.reused = true;
        begin_sending(transfer, now);
        return;
      }
    }
    open_connection(transfer, now);
  }

  void open_connection(const std::shared_ptr<Transfer>& transfer, Clock::time_point now) {
    OwnExchange& own = *transfer->own;
    const int fd = ::socket(own.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      end_transfer(transfer, connect_failure(own, now, std::strerror(errno)));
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
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = kOwnTag | id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    int result = 0;
    do {
      result = ::connect(fd, reinterpret_cast<const sockaddr*>(&own.address), own.address_length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      begin_sending(transfer, now);
      return;
    }
    if (errno != EINPROGRESS) {
      end_transfer(transfer, connect_failure(own, now, curl_easy_strerror(CURLE_COULDNT_CONNECT)));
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
    OwnExchange& own = *transfer->own;
    own.connecting = false;
    own.connect_deadline = Clock::time_point::max();
    transfer->monitoring = true;
    transfer->start_window(now);
    send_own(transfer);
  }

  void send_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = *transfer->own;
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
      end_transfer(transfer, HttpError{HttpError::Kind::Transport,
                                       fmt::format("Send failure: {}", std::strerror(error))});
      return;
    }
    watch(connection, wanted_events(*transfer));
  }

  // A kept connection closed before a byte of the answer came. The request
  // goes again on a fresh connection, as libcurl sends it, unless it went
  // out and is to be sent at most once (request.hpp).
  void resend_or_fail(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = *transfer->own;
    close_connection(std::exchange(own.connection, 0));
    if (own.attempts >= 2 || (own.sent > 0 && transfer->request.send_at_most_once)) {
      end_transfer(transfer, HttpError{HttpError::Kind::Transport, "Empty reply from server"});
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
      if (!still_open(connection.fd)) close_connection(id);
      return;
    }
    const auto active = active_.find(connection.owner);
    if (active == active_.end()) return;
    const std::shared_ptr<Transfer> transfer = active->second;
    OwnExchange& own = *transfer->own;
    if (own.connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (events & EPOLLOUT) == 0) {
        end_transfer(transfer,
                     connect_failure(own, Clock::now(), curl_easy_strerror(CURLE_COULDNT_CONNECT)));
        return;
      }
      begin_sending(transfer, Clock::now());
      return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !transfer->paused) {
      receive_own(transfer);
    }
    if ((events & EPOLLOUT) != 0 && active_.contains(transfer.get()) && own.connection == id &&
        own.sent < own.bytes.size()) {
      send_own(transfer);
    }
  }

  void receive_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = *transfer->own;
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
      end_transfer(transfer, HttpError{HttpError::Kind::Transport,
                                       fmt::format("Recv failure: {}", std::strerror(errno))});
      return;
    }
    if (got == 0) {
      Http1ResponseReader::Event end = own.reader->at_close();
      if (end.kind == Http1ResponseReader::Event::Kind::End) {
        end_transfer(transfer, std::nullopt);
      } else {
        end_transfer(transfer, std::move(end.error));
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
    OwnExchange& own = *transfer->own;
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
            log::error(kLogTarget, "response head handler failed: {}", e.what());
            end_transfer(transfer, write_error());
            return;
          }
          break;
        case Kind::Data: {
          const WriteAction action = offer(*transfer, event.data);
          if (action == WriteAction::Abort) {
            end_transfer(transfer, write_error());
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
          end_transfer(transfer, std::nullopt);
          return;
        case Kind::Error:
          end_transfer(transfer, std::move(event.error));
          return;
      }
    }
  }

  void resume_own(const std::shared_ptr<Transfer>& transfer) {
    OwnExchange& own = *transfer->own;
    if (!own.held.empty()) {
      const WriteAction action = offer(*transfer, own.held);
      if (action == WriteAction::Abort) {
        end_transfer(transfer, write_error());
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
    if (!active_.contains(transfer.get()) || transfer->paused) return;
    watch(connections_.at(own.connection), wanted_events(*transfer));
  }

  // After the sink heard of the end: the connection is kept for the next
  // request to its address, or closed.
  void release_own(OwnExchange& own) {
    const std::uint64_t id = std::exchange(own.connection, 0);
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
    idle_[connection.key].push_back(id);
    ++idle_count_;
    if (idle_count_ <= kMaxIdleConnections) return;
    // The connection kept longest goes.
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

  // Fails the transfers on own connections whose connect or total time is
  // up; gives when the next is due.
  Clock::time_point check_own_deadlines(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::pair<std::shared_ptr<Transfer>, HttpError>> expired;
    for (auto& [raw, transfer] : active_) {
      if (!raw->own) continue;
      const OwnExchange& own = *raw->own;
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
                                            elapsed, raw->received)});
      } else {
        if (own.connecting) next = std::min(next, own.connect_deadline);
        next = std::min(next, own.total_deadline);
      }
    }
    for (auto& [transfer, error] : expired) end_transfer(transfer, std::move(error));
    return next;
  }

  // Fails the transfers that moved too little over their window; returns the
  // time until the next check is due.
  Clock::duration check_low_speed(Clock::time_point now) {
    Clock::duration next = std::chrono::seconds(1);
    std::vector<std::shared_ptr<Transfer>> slow;
    for (auto& [raw, transfer] : active_) {
      const HttpRequest& r = raw->request;
      if (r.low_speed_limit == 0 || r.low_speed_window.count() <= 0 || !raw->monitoring ||
          raw->paused) {
        continue;
      }
      const Clock::duration elapsed = now - raw->window_start;
      if (elapsed < r.low_speed_window) {
        next = std::min(next, r.low_speed_window - elapsed);
        continue;
      }
      const std::uint64_t progress = raw->progress();
      const double seconds = std::chrono::duration<double>(elapsed).count();
      if (static_cast<double>(progress - raw->window_progress) <
          static_cast<double>(r.low_speed_limit) * seconds) {
        slow.push_back(transfer);
      } else {
        raw->window_start = now;
        raw->window_progress = progress;
        next = std::min<Clock::duration>(next, r.low_speed_window);
      }
    }
    for (auto& transfer : slow) {
      const HttpRequest& r = transfer->request;
      end_transfer(transfer,
                   HttpError{HttpError::Kind::Timeout,
                             fmt::format("Operation too slow. Less than {} bytes/sec transferred "
                                         "the last {} seconds",
                                         r.low_speed_limit, seconds_text(r.low_speed_window))});
    }
    return next;
  }

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> has_commands_{false};

  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::mutex join_mutex_;
  const bool own_thread_;
  const bool own_connections_;
  // A driven engine's turn asked of its driver from the driving thread.
  const std::function<void()> driver_wake_;
  bool ended_ = false;  // a driven engine's, under join_mutex_
  std::thread thread_;
  std::thread::id thread_id_;
  // Engine thread only.
  bool busy_ = false;  // the last turn had something to do
  Clock::time_point curl_due_ = Clock::time_point::max();
  Clock::time_point timer_tick_ = Clock::time_point::min();
  Clock::time_point low_speed_check_ = Clock::time_point::min();
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::atomic<std::size_t> active_count_{0};

  // The engine's own connections, by id (an epoll event names one by its id
  // with kOwnTag set), and those kept for the next request to their address,
  // oldest first.
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> idle_;
  std::size_t idle_count_ = 0;
  std::uint64_t next_connection_ = 1;
  Clock::time_point own_check_ = Clock::time_point::max();
  std::unique_ptr<char[]> receive_buffer_;
};

// ---------------------------------------------------------------------------
// Pull face.

namespace {

bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Deadline deadline,
                const auto& ready) {
  if (deadline == kNoDeadline) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

// The move assignment of the two transfer handles, whose destructors cancel:
// the handle's own transfer is cancelled before it takes over the other's.
template <typename Handle>
Handle& take_over(Handle& self, Handle&& other) noexcept {
  if (&self != &other) {
    std::destroy_at(&self);
    std::construct_at(&self, std::move(other));
  }
  return self;
}

}  // namespace

struct PullState final : Sink {
  explicit PullState(std::size_t max_buffered) : limit(std::max<std::size_t>(max_buffered, 1)) {}

  const std::size_t limit;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool has_head = false;
  ResponseHead head;
  // The body bytes the reader has not taken yet, in one buffer, and the
  // storage of a buffer the reader gave back, filled again when `pending`
  // is empty: a stream read steadily allocates nothing per piece, and the
  // reader takes all that is pending without a copy.
  std::string pending;
  std::string spare;
  std::size_t peak = 0;
  bool paused = false;  // the engine paused the transfer because the buffer was full
  bool ended = false;
  bool cancelled = false;
  bool error_taken = false;
  std::optional<HttpError> error;

  bool over() const { return ended || error.has_value(); }

  void on_head(ResponseHead received) override {
    std::lock_guard lock(mutex);
    head = std::move(received);
    has_head = true;
    changed.notify_all();
  }

  WriteAction on_data(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    if (cancelled) return WriteAction::Abort;
    if (pending.size() >= limit) {
      paused = true;
      return WriteAction::Pause;
    }
    if (pending.empty() && spare.capacity() > pending.capacity()) pending.swap(spare);
    pending.append(bytes);
    peak = std::max(peak, pending.size());
    changed.notify_all();
    return WriteAction::Accept;
  }

  void on_done(std::optional<HttpError> result) override {
    std::lock_guard lock(mutex);
    if (over()) return;
    if (result) {
      error = std::move(result);
    } else {
      ended = true;
    }
    changed.notify_all();
  }
};

ResponseStream::ResponseStream(std::shared_ptr<EngineCore> core, std::shared_ptr<Transfer> transfer,
                               std::shared_ptr<PullState> state)
    : core_(std::move(core)), transfer_(std::move(transfer)), state_(std::move(state)) {}

ResponseStream::ResponseStream(ResponseStream&& other) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  return take_over(*this, std::move(other));
}

ResponseStream::~ResponseStream() { cancel(); }

HeadWait ResponseStream::wait_head(Deadline deadline) {
  HeadWait result;
  if (!state_) {
    result.kind = HeadWait::Kind::Error;
    result.error = cancelled_error();
    return result;
  }
  std::unique_lock lock(state_->mutex);
  if (!wait_until(lock, state_->changed, deadline,
                  [&] { return state_->has_head || state_->over(); })) {
    result.kind = HeadWait::Kind::TimedOut;
  } else if (state_->has_head) {
    result.kind = HeadWait::Kind::Head;
    result.head = state_->head;
  } else {
    result.kind = HeadWait::Kind::Error;
    result.error = state_->error.value_or(
        HttpError{HttpError::Kind::Transport, "response ended before its head"});
  }
  return result;
}

StreamItem ResponseStream::next(Deadline deadline, std::string spent) {
  StreamItem item;
  if (!state_) return item;
  bool resume = false;
  {
    std::unique_lock lock(state_->mutex);
    PullState& s = *state_;
    if (!s.cancelled && spent.capacity() > s.spare.capacity()) {
      spent.clear();
      s.spare.swap(spent);
    }
    if (!wait_until(lock, s.changed, deadline, [&] { return !s.pending.empty() || s.over(); })) {
      item.kind = StreamItem::Kind::TimedOut;
      return item;
    }
    if (!s.pending.empty()) {
      item.kind = StreamItem::Kind::Data;
      item.data.swap(s.pending);
      resume = s.paused;
      s.paused = false;
    } else if (s.error && !s.error_taken) {
      s.error_taken = true;
      item.kind = StreamItem::Kind::Error;
      item.error = *s.error;
    } else {
      item.kind = StreamItem::Kind::End;
    }
  }
  if (resume) core_->post(Command{Command::Kind::Resume, transfer_});
  return item;
}

void ResponseStream::cancel() {
  if (!state_) return;
  bool stop = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->over()) {
      state_->error = cancelled_error();
      stop = true;
    }
    state_->cancelled = true;
    std::string().swap(state_->pending);
    std::string().swap(state_->spare);
    state_->changed.notify_all();
  }
  if (stop) core_->post(Command{Command::Kind::Cancel, transfer_});
}

std::size_t ResponseStream::peak_buffered_bytes_for_testing() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

// ---------------------------------------------------------------------------
// Push face.

struct PushState final : Sink {
  PushState(PushHandler handler, std::thread::id engine_thread)
      : handler(std::move(handler)), engine_thread(engine_thread) {}

  PushHandler handler;
  const std::thread::id engine_thread;
  // Held while a handler runs, so that pause() and cancel() from another
  // thread can wait for a running handler to return.
  std::mutex callback_mutex;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> want_pause{false};
  // Set once the engine has let go of the transfer (on_done): a cancel
  // after that has nothing to stop, and posts nothing.
  std::atomic<bool> ended{false};

  bool on_engine_thread() const { return std::this_thread::get_id() == engine_thread; }

  // Waits for a handler running on another thread to return.
  void settle() {
    if (!on_engine_thread()) {
      std::lock_guard lock(callback_mutex);
    }
  }

  void on_head(ResponseHead head) override {
    std::lock_guard lock(callback_mutex);
    if (cancelled || !handler.on_head) return;
    guarded("head", [&] { handler.on_head(head); });
  }

  WriteAction on_data(std::string_view bytes) override {
    std::lock_guard lock(callback_mutex);
    if (cancelled) return WriteAction::Abort;
    if (want_pause) return WriteAction::Pause;
    if (!handler.on_data) return WriteAction::Accept;
    return guarded("data", [&] { handler.on_data(bytes); }) ? WriteAction::Accept
                                                            : WriteAction::Abort;
  }

  void on_done(std::optional<HttpError> error) override {
    std::lock_guard lock(callback_mutex);
    ended = true;
    if (cancelled) return;
    if (error) {
      if (handler.on_error) guarded("error", [&] { handler.on_error(*error); });
    } else if (handler.on_end) {
      guarded("end", [&] { handler.on_end(); });
    }
  }

  bool guarded(std::string_view what, const auto& call) {
    try {
      call();
      return true;
    } catch (const std::exception& e) {
      log::error(kLogTarget, "push {} handler failed: {}", what, e.what());
    } catch (...) {
      log::error(kLogTarget, "push {} handler failed", what);
    }
    return false;
  }
};

PushTransfer::PushTransfer(std::shared_ptr<EngineCore> core, std::shared_ptr<Transfer> transfer,
                           std::shared_ptr<PushState> state)
    : core_(std::move(core)), transfer_(std::move(transfer)), state_(std::move(state)) {}

PushTransfer::PushTransfer(PushTransfer&& other) noexcept = default;

PushTransfer& PushTransfer::operator=(PushTransfer&& other) noexcept {
  return take_over(*this, std::move(other));
}

PushTransfer::~PushTransfer() { cancel(); }

void PushTransfer::pause() {
  if (!state_) return;
  state_->want_pause = true;
  state_->settle();
}

void PushTransfer::resume() {
  if (!state_) return;
  state_->want_pause = false;
  core_->post(Command{Command::Kind::Resume, transfer_});
}

// A transfer that has ended is out of the engine already: its handle is
// dropped (as the gateway's calls are, from their last handler) without a
// command that would wake the engine for nothing.
void PushTransfer::cancel() {
  if (!state_ || state_->cancelled.exchange(true)) return;
  state_->settle();
  if (!state_->ended) core_->post(Command{Command::Kind::Cancel, transfer_});
}

void PushTransfer::cancel_without_waiting() {
  if (!state_ || state_->cancelled.exchange(true)) return;
  if (!state_->ended) core_->post(Command{Command::Kind::Cancel, transfer_});
}

// ---------------------------------------------------------------------------
// The engine.

HttpEngine::HttpEngine() : core_(std::make_shared<EngineCore>(true)) {}

HttpEngine::HttpEngine(Driven driven)
    : core_(std::make_shared<EngineCore>(false, std::move(driven.wake), driven.own_connections)) {}

int HttpEngine::descriptor() const { return core_->descriptor(); }

HttpEngine::Turn HttpEngine::drive() { return core_->drive(); }

HttpEngine::~HttpEngine() { core_->shutdown(); }

HttpEngine& HttpEngine::shared() {
  // Never destroyed, so that streams held by other static objects stay
  // valid; stopped at exit before the TLS library cleans up after itself
  // (its exit handler was registered earlier, by the engine's start).
  static HttpEngine* engine = [] {
    auto* created = new HttpEngine();
    std::atexit([] { HttpEngine::shared().shutdown(); });
    return created;
  }();
  return *engine;
}

HttpResult<ResponseStream> HttpEngine::open(HttpRequest request, StreamOptions options) {
  auto state = std::make_shared<PullState>(options.max_buffered_bytes);
  std::shared_ptr<Transfer> transfer =
      TRY(prepare(std::move(request), state, core_->own_connections()));
  if (!core_->post(Command{Command::Kind::Add, transfer})) return std::unexpected(shutdown_error());
  return ResponseStream(core_, std::move(transfer), std::move(state));
}

HttpResult<PushTransfer> HttpEngine::push(HttpRequest request, PushHandler handler) {
  auto state = std::make_shared<PushState>(std::move(handler), core_->thread_id());
  std::shared_ptr<Transfer> transfer =
      TRY(prepare(std::move(request), state, core_->own_connections()));
  if (!core_->post(Command{Command::Kind::Add, transfer})) return std::unexpected(shutdown_error());
  return PushTransfer(core_, std::move(transfer), std::move(state));
}

HttpResult<Response> HttpEngine::fetch(HttpRequest request, FetchOptions options) {
  ResponseStream stream = TRY(open(std::move(request)));
  std::stop_callback on_stop(options.stop, [&stream] { stream.cancel(); });
  HeadWait head = stream.wait_head();
  if (head.kind == HeadWait::Kind::Error) return std::unexpected(std::move(head.error));
  Response response{head.head.status, std::move(head.head.headers), {}};
  while (true) {
    StreamItem item = stream.next();
    switch (item.kind) {
      case StreamItem::Kind::Data:
        if (response.body.size() + item.data.size() > options.max_body_bytes) {
          stream.cancel();
          return std::unexpected(
              HttpError{HttpError::Kind::TooLarge,
                        fmt::format("response body exceeds {} bytes", options.max_body_bytes)});
        }
        response.body += item.data;
        break;
      case StreamItem::Kind::End:
        return response;
      case StreamItem::Kind::Error:
        return std::unexpected(std::move(item.error));
      case StreamItem::Kind::TimedOut:
        break;
    }
  }
}

void HttpEngine::shutdown() { core_->shutdown(); }

std::size_t HttpEngine::active_transfers_for_testing() const { return core_->active_count(); }

HttpResult<ResponseStream> open_stream(HttpRequest request, StreamOptions options) {
  return HttpEngine::shared().open(std::move(request), options);
}

HttpResult<Response> fetch(HttpRequest request, FetchOptions options) {
  return HttpEngine::shared().fetch(std::move(request), std::move(options));
}

}  // namespace tarsk::base::http
