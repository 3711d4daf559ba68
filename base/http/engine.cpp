#include "base/http/engine.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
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

// One request on its way. Built on the caller's thread; once handed to the
// engine, only the engine thread touches the curl handle and the fields
// below it.
struct Transfer {
  HttpRequest request;  // keeps the body alive for curl
  std::shared_ptr<Sink> sink;
  CURL* easy = nullptr;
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

// Builds the curl handle for a request. Runs on the caller's thread.
HttpResult<std::shared_ptr<Transfer>> prepare(HttpRequest request, std::shared_ptr<Sink> sink) {
  TRY(validate_request(request));
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->sink = std::move(sink);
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
  const bool with_body = method != "HEAD" && (!r.body.empty() || method == "POST" ||
                                              method == "PUT" || method == "PATCH");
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
  explicit EngineCore(bool own_thread, std::function<void()> driver_wake = {})
      : own_thread_(own_thread), driver_wake_(std::move(driver_wake)) {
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
    turn.due = std::min({curl_due_, low_speed_check_, timer_tick_});
    return turn;
  }

  std::thread::id thread_id() const { return thread_id_; }
  std::size_t active_count() const { return active_count_.load(); }

 private:
  void close_descriptors() {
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
  }

  void handle_events(const std::array<epoll_event, 64>& events, int ready) {
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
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
      const Clock::time_point due = std::min({curl_due_, low_speed_check_, timer_tick_});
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
      CURLM* const& multi;
      Transfer& transfer;
      ~Release() {
        if (multi != nullptr) curl_multi_remove_handle(multi, transfer.easy);
        curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
      }
    } release{multi_, *transfer};
    transfer->sink->on_done(std::move(error));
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
    : core_(std::make_shared<EngineCore>(false, std::move(driven.wake))) {}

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
  std::shared_ptr<Transfer> transfer = TRY(prepare(std::move(request), state));
  if (!core_->post(Command{Command::Kind::Add, transfer})) return std::unexpected(shutdown_error());
  return ResponseStream(core_, std::move(transfer), std::move(state));
}

HttpResult<PushTransfer> HttpEngine::push(HttpRequest request, PushHandler handler) {
  auto state = std::make_shared<PushState>(std::move(handler), core_->thread_id());
  std::shared_ptr<Transfer> transfer = TRY(prepare(std::move(request), state));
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
