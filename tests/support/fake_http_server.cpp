/*
 * Accepts loopback connections on one thread and runs the test's script for each on a worker
 * thread, through a FakeConnection that parses requests and writes replies. The server's mutex
 * guards the request record, the open descriptors, the worker list and the connection count; a
 * connection takes it to record a request and to close itself. Shutdown depends on its order: mark
 * as stopping and shut the sockets down, wake and join the acceptor, join the workers, and only
 * then close the listener and the pipe. The port helpers and sse_frame need no server.
 */
#include "tests/support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

namespace tarsk::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  return fd;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds to 127.0.0.1 on a free port; returns the port.
std::uint16_t bind_loopback(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into the same structure.
  sockaddr_in address = loopback_address(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind() failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Rounds up, so 0.3 ms left becomes 1 and not a poll that returns at once. A passed deadline gives
// 0: a negative value would make poll wait without limit. The upper clamp keeps the count within
// an int.
int remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// --- Signal ----------------------------------------------------------------

void Signal::notify() {
  // Nothing clears the flag again, so a wait() that begins after this returns true at once.
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers both a notify() that came before the wait and spurious wake-ups.
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

bool Signal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

// --- RecordedRequest -------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_case(key, name)) return value;
  }
  return std::nullopt;
}

// Shows duplicates, which header() hides by returning the first match.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equals_ignore_case(h.first, name);
  }));
}

// --- FakeConnection --------------------------------------------------------

FakeConnection::FakeConnection(FakeHttpServer& server, int fd, std::size_t index)
    : server_(server), fd_(fd), index_(index) {}

FakeConnection::~FakeConnection() { close(); }

// Appends whatever one recv delivers to buffer_. Time-out, end of stream and error all give false,
// so callers cannot tell them apart.
bool FakeConnection::fill(SteadyClock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, remaining_ms(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// One deadline covers the whole request, however many reads it takes. Bytes beyond its end stay in
// buffer_, where the next call finds them, so pipelined requests come out one by one.
std::optional<RecordedRequest> FakeConnection::read_request(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RecordedRequest request;
  request.connection = index_;
  request.raw_head = buffer_.substr(0, head_end + 4);
  buffer_.erase(0, head_end + 4);

  std::string_view head = request.raw_head;
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // position 4.
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first + 1);
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  request.version = std::string(request_line.substr(second + 1));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    // raw_head keeps its closing blank line, so each search for a line end succeeds and this empty
    // line ends the loop.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line without a colon is left out of headers but can still be seen in raw_head.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }

  // Chunked coding takes precedence over Content-Length; with neither header the body stays empty
  // and nothing more is read.
  auto encoding = request.header("Transfer-Encoding");
  if (encoding && equals_ignore_case(*encoding, "chunked")) {
    while (true) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      // stoul stops at the first character that is not a hexadecimal digit, so "1a;x=y" gives 26
      // and a chunk extension is ignored. Without any digit it throws, which ends the script
      // unless the script catches it.
      std::size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
      buffer_.erase(0, size_end + 2);
      if (size == 0) {
        std::size_t trailer_end;
        // Trailer lines are dropped one at a time until a line end stands at the very start of the
        // buffer: that is the blank line closing the body.
        while ((trailer_end = buffer_.find("\r\n")) != 0) {
          if (trailer_end != std::string::npos) {
            buffer_.erase(0, trailer_end + 2);
            continue;
          }
          if (!fill(deadline)) return std::nullopt;
        }
        buffer_.erase(0, 2);
        break;
      }
      // The 2 extra bytes are the line end after the chunk's data; they are consumed but not added
      // to the body.
      while (buffer_.size() < size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      request.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  } else if (auto length = request.header("Content-Length")) {
    std::size_t size = std::stoul(*length);
    while (buffer_.size() < size) {
      if (!fill(deadline)) return std::nullopt;
    }
    request.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  }
  // Only a complete request is recorded, and before the script gets it, so a test woken by
  // wait_for_requests may run before any reply is written.
  server_.record(request);
  return request;
}

bool FakeConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // send may take only part of the bytes, and the loop goes on with the rest. MSG_NOSIGNAL makes
    // a write to a closed connection return an error where SIGPIPE would by default end the whole
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {
std::string head_text(int status, const Headers& headers, std::string_view reason) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(reason.empty() ? reason_for(status) : reason) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}
}  // namespace

bool FakeConnection::write_head(int status, const Headers& headers, std::string_view reason) {
  return write(head_text(status, headers, reason));
}

// Head and body in one write: sent as two, the body waits (Nagle) for the
// client's acknowledgement of the head, which a kept connection delays by
// up to 40 ms.
bool FakeConnection::respond(int status, std::string_view body, Headers headers) {
  // Added after the caller's headers, so one passed in by the caller is sent as well, ahead of
  // this one.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return write(head_text(status, headers, {}).append(body));
}

bool FakeConnection::write_chunked_head(int status, Headers headers) {
  headers.emplace_back("Transfer-Encoding", "chunked");
  return write_head(status, headers);
}

bool FakeConnection::write_chunk(std::string_view data) {
  // An empty chunk would be written as "0\r\n\r\n", which is the end of the body.
  if (data.empty()) return true;
  char size[32];
  // The size goes out in hexadecimal: 26 bytes are announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(size) && write(data) && write("\r\n");
}

bool FakeConnection::end_chunks() { return write("0\r\n\r\n"); }

bool FakeConnection::write_sse(std::string_view data, std::string_view event) {
  return write_chunk(sse_frame(data, event));
}

void FakeConnection::sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

// Dropping the descriptor from the list and closing it happen under one lock. Otherwise the
// server's destructor could shut down a number that the system has meanwhile given to another
// socket. A second call does nothing, so the destructor may follow an explicit close().
void FakeConnection::close() {
  std::lock_guard lock(server_.mutex_);
  if (fd_ < 0) return;
  std::erase(server_.open_fds_, fd_);
  ::close(fd_);
  fd_ = -1;
}

void FakeConnection::reset() {
  if (fd_ >= 0) {
    // A reset drops whatever the kernel has not sent yet (small writes can
    // wait behind Nagle's rule), so the bytes written before it first reach
    // the client: what a test writes before the reset is what the client gets.
    const auto deadline = SteadyClock::now() + 2s;
    int unacknowledged = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           SteadyClock::now() < deadline) {
      ::poll(nullptr, 0, 1);
    }
    // Lingering for zero seconds makes the close below send a reset in place of an orderly end.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  close();
}

// Returns true at once when this side has already closed. It reads straight from the socket and
// leaves buffer_ alone, so what it discards cannot be read as a request later.
bool FakeConnection::wait_for_disconnect(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is the client's orderly close, a negative result usually its reset; both count as gone.
    if (n <= 0) return true;
  }
  return true;
}

// --- FakeHttpServer --------------------------------------------------------

FakeHttpServer::FakeHttpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = loopback_socket();
  port_ = bind_loopback(listen_fd_);
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen() failed");
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
  // Started last, because accept_loop uses the listening socket, the pipe and members declared
  // after acceptor_, all of which are ready by now. Connections made before the thread runs wait
  // in the listen queue.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down wakes workers blocked on their sockets but leaves the descriptors open, since
    // each FakeConnection closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // One byte in the pipe ends the acceptor's poll, which has no time-out.
  char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are joined without the lock, because each one needs it to close its connection
    // and would otherwise deadlock. With the acceptor gone, no new worker can appear.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, since workers may add to the record while the test reads it.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  // While keeping is off the record does not grow, so wait_for_requests counts only what was kept.
  if (keep_requests_) requests_.push_back(std::move(request));
  recorded_.notify_all();
}

void FakeHttpServer::keep_requests(bool on) {
  std::lock_guard lock(mutex_);
  keep_requests_ = on;
}

void FakeHttpServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so connections still queued at shutdown are not served.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The destructor has already gone through open_fds_ and would miss this connection; its worker
    // could then block and hold up the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    std::size_t index = connections_++;
    workers_.emplace_back([this, fd, index] {
      FakeConnection connection(*this, fd, index);
      try {
        // An exception that left the thread function would terminate the whole test program, so it
        // is reported here and the connection is closed as usual. With an empty script each
        // connection is closed at once.
        if (script_) script_(connection);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake server script failed: %s\n", e.what());
      }
    });
  }
}

// "a\nb" becomes "data: a\ndata: b\n\n". Empty data still gives one empty data line, and a newline
// at the end of the data adds another.
std::string sse_frame(std::string_view data, std::string_view event) {
  std::string frame;
  if (!event.empty()) frame += "event: " + std::string(event) + "\n";
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = data.find('\n', pos);
    frame += "data: ";
    frame += data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    frame += "\n";
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  frame += "\n";
  return frame;
}

// --- Ports -----------------------------------------------------------------

BlackholePort::BlackholePort() {
  listen_fd_ = loopback_socket();
  port_ = bind_loopback(listen_fd_);
  if (::listen(listen_fd_, 0) != 0) throw std::runtime_error("listen() failed");
  // The first connection fills the queue; the ones after it hang, which
  // makes sure the queue is full by the time the test connects.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns even when the handshake never completes. The sockets
    // stay open until destruction to keep the queue full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback_address(port_);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  // Gives the kernel time to finish the handshake that fills the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackholePort::~BlackholePort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

// Taken below the range the system hands out to sockets bound to port 0
// and to outgoing connections: a test that stops a server and starts it
// again on the same port would otherwise race every socket made meanwhile
// for it. Only another pick of the same port can take it then, and the
// picks are spread over some thousands of ports.
std::uint16_t unused_port() {
  int ephemeral_low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
    std::fclose(range);
  }
  constexpr int kLowest = 10000;
  // With the usual lower bound of 32768 the picks run from 10000 to 32767. When fewer than 1000
  // ports lie below the range, the kernel chooses one at the end of the function.
  if (ephemeral_low - kLowest >= 1000) {
    static std::mutex picking;
    // The process id goes into the seed so that test processes running side by side pick different
    // sequences. The generator is shared by all threads, hence the lock.
    static std::mt19937 next(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const std::lock_guard lock(picking);
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = loopback_socket();
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const auto port = static_cast<std::uint16_t>(pick(next));
      sockaddr_in address = loopback_address(port);
      // The bind is only a probe: the socket never listens or connects, so closing it frees the
      // port at once.
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (free) return port;
    }
  }
  int fd = loopback_socket();
  std::uint16_t port = bind_loopback(fd);
  ::close(fd);
  return port;
}

}  // namespace tarsk::testing
