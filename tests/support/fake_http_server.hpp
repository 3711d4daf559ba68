#pragma once

// A loopback HTTP server for tests, scripted at the wire level. Each accepted
// connection runs the test's script on a thread of its own; the script reads
// requests (they are recorded), writes whatever bytes it likes (a status
// line, headers, body parts, chunked frames, SSE frames), sleeps, stalls,
// closes or resets the connection, and can watch for the client going away.
// Plain POSIX sockets; every socket is close-on-exec so that child processes
// started by tests (proxies) do not keep connections open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarsk::testing {

using namespace std::chrono_literals;

// A one-shot flag one thread sets and another waits for.
class Signal {
 public:
  void notify();
  // True once notified; false when the time-out passed first.
  bool wait(std::chrono::milliseconds timeout = 10s);
  bool is_set() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct RecordedRequest {
  std::size_t connection = 0;  // index of the connection it came on, from 0
  std::string method;
  std::string target;                                        // path and query as sent
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string raw_head;  // request line and header lines up to the blank line, as sent
  std::string body;      // as sent, chunked bodies joined

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers have that name.
  std::size_t header_count(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class FakeHttpServer;

class FakeConnection {
 public:
  FakeConnection(FakeHttpServer& server, int fd, std::size_t index);
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  std::size_t index() const { return index_; }

  // Reads one whole request (head and body, by Content-Length or chunked)
  // and records it. None when the client closed the connection or nothing
  // complete arrived in time.
  std::optional<RecordedRequest> read_request(std::chrono::milliseconds timeout = 10s);

  // Writes raw bytes. False once the client is gone.
  bool write(std::string_view bytes);
  // "HTTP/1.1 {status} {reason}", the headers, the blank line.
  bool write_head(int status, const Headers& headers = {}, std::string_view reason = "");
  // A whole response with Content-Length.
  bool respond(int status, std::string_view body, Headers headers = {});
  // A head announcing a chunked body, then the chunks, then the last chunk.
  bool write_chunked_head(int status, Headers headers = {});
  bool write_chunk(std::string_view data);
  bool end_chunks();
  // One server-sent event as one chunk (see sse_frame).
  bool write_sse(std::string_view data, std::string_view event = {});

  void sleep(std::chrono::milliseconds duration);
  // Closes the connection in order (FIN).
  void close();
  // Resets the connection (RST).
  void reset();
  // Waits until the client closes or resets the connection (unread bytes
  // from the client are discarded). False when the time-out passed first.
  bool wait_for_disconnect(std::chrono::milliseconds timeout = 10s);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  FakeHttpServer& server_;
  int fd_;
  std::size_t index_;
  std::string buffer_;
};

class FakeHttpServer {
 public:
  using Script = std::function<void(FakeConnection&)>;

  // Listens on 127.0.0.1 on a free port.
  explicit FakeHttpServer(Script script);
  // Stops accepting, shuts every open connection down and waits for the
  // scripts to return.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t connection_count() const;
  // Waits until at least `count` requests have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Off: requests are served but no longer kept (a benchmark's long run
  // measures the memory of what it serves, not of the fake's record).
  void keep_requests(bool on);

 private:
  friend class FakeConnection;
  void accept_loop();
  void record(RecordedRequest request);

  Script script_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  bool keep_requests_ = true;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::size_t connections_ = 0;
  bool stopping_ = false;
};

// A server-sent event: "event: {event}\n" when an event name is given, one
// "data: " line per line of `data`, and the blank line.
std::string sse_frame(std::string_view data, std::string_view event = {});

// A port on 127.0.0.1 where connection attempts hang: its listen queue is
// full and nobody accepts, so the kernel drops new connection requests.
class BlackholePort {
 public:
  BlackholePort();
  ~BlackholePort();
  BlackholePort(const BlackholePort&) = delete;
  BlackholePort& operator=(const BlackholePort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on right now (it was free a
// moment ago), outside the range the system hands out by itself, so that a
// server stopped and started again on it does not lose it to another
// socket meanwhile.
std::uint16_t unused_port();

}  // namespace tarsk::testing
