// The gateway's listeners side by side with bare servers that answer the
// same bytes:
// - a bare Beast server (HTTP/1.1, plain and TLS): the same Asio I/O
//   threads, Beast's parser, one canned answer per path; no routes, no CORS
//   layer, no executor, no database;
// - a bare nghttp2 server (HTTP/2 with prior knowledge) on the same threads,
//   answering every stream with the canned headers and body.
// Requests: `/health` (answered in place) and a key-checked 405 (GET on the
// chat route with a valid key: the key's digest looked up in SQLite on the
// executor, then the wrong-method answer). Figures:
// - concurrency 1: p50 and p99 of one client's round trips;
// - concurrency 64: requests per second of 64 clients, each on its own
//   keep-alive connection;
// - TLS handshakes per second (a new connection, a handshake and one
//   `/health` each).
// The servers run in rounds that interleave, gateway then bare, so that
// machine noise hits them alike; each figure is the median of the rounds,
// and the ratios gateway / bare are printed.
#include <nghttp2/nghttp2.h>

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/db.hpp"
#include "core/repo/gateway/gateway_key_repo.hpp"
#include "gateway/self_signed_cert.hpp"
#include "gateway/server.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "gateway/tls_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Ends the whole process from whichever thread calls it, without running destructors. As it does
// not return, callers may use the checked value right after the test.
[[noreturn]] void bench_fail(const std::string& what) {
  std::fprintf(stderr, "gateway bench: %s\n", what.c_str());
  std::abort();
}

constexpr int kRounds = 5;
// These are the counted calls; sequential() makes 50 more before them.
constexpr int kSequentialCalls = 1000;
constexpr int kClients = 64;
// The length of one load window. Five rounds, three protocols, two requests and two servers make
// 60 windows, 42 seconds in all, so a longer window is felt quickly.
constexpr auto kLoadTime = std::chrono::milliseconds(700);
constexpr int kHandshakes = 150;

// ---------------------------------------------------------------- answers

struct CannedAnswer {
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // without content-length
  std::string body;
};

// The answers are function statics, so references and pointers into them stay valid while the
// servers run, which the HTTP/2 session relies on. A path other than "/health" gets the 405,
// whatever the method or key.
const CannedAnswer& canned(std::string_view path) {
  static const CannedAnswer health{200,
                                   {{"content-type", "application/json"},
                                    {"access-control-allow-origin", "*"},
                                    {"vary",
                                     "origin, access-control-request-method, "
                                     "access-control-request-headers"}},
                                   R"({"status":"ok"})"};
  static const CannedAnswer wrong_method{405,
                                         {{"allow", "POST"},
                                          {"access-control-allow-origin", "*"},
                                          {"vary",
                                           "origin, access-control-request-method, "
                                           "access-control-request-headers"}},
                                         ""};
  return path == "/health" ? health : wrong_method;
}

std::string h1_answer_bytes(std::string_view path) {
  const CannedAnswer& answer = canned(path);
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = answer.body;
  // Adds the content-length, 0 for the empty body too. Without it a client would have to read
  // until the connection closes, and keep-alive would not work.
  response.prepare_payload();
  std::ostringstream out;
  out << response;
  return out.str();
}

// ---------------------------------------------------------------- bare HTTP/1.1

template <class Stream>
class BareH1Session : public std::enable_shared_from_this<BareH1Session<Stream>> {
 public:
  explicit BareH1Session(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  // The session must already be owned by a shared_ptr, because read() calls shared_from_this().
  // The server therefore creates it with make_shared.
  void start() { read(); }

 private:
  void read() {
    // Starts from an empty message so that fields and body of the previous request are not carried
    // over. `buffer_` is kept on purpose: it may already hold the first bytes of the next request.
    request_ = {};
    http::async_read(*stream_, buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       // Returning without a new operation drops the last shared_ptr, which
                       // destroys the session and closes its socket. A client that hangs up ends
                       // the session this way.
                       if (ec) return;
                       const std::string path(self->request_.target());
                       self->answer_ = path == "/health" ? &health_bytes() : &refusal_bytes();
                       // The next read starts once this write has completed, so a connection has
                       // at most one answer under way and answers keep the order of the requests.
                       asio::async_write(*self->stream_, asio::buffer(*self->answer_),
                                         [self](beast::error_code ec, std::size_t) {
                                           if (!ec) self->read();
                                         });
                     });
  }
  static const std::string& health_bytes() {
    // Built on first use and then shared by the sessions of this stream type. The asynchronous
    // write refers to these bytes without copying them, so they must outlive it.
    static const std::string bytes = h1_answer_bytes("/health");
    return bytes;
  }
  static const std::string& refusal_bytes() {
    static const std::string bytes = h1_answer_bytes("/v1/chat/completions");
    return bytes;
  }
  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  const std::string* answer_ = nullptr;
};

// ---------------------------------------------------------------- bare HTTP/2

class BareH2Session : public std::enable_shared_from_this<BareH2Session> {
 public:
  explicit BareH2Session(tcp::socket socket) : socket_(std::move(socket)) {}
  ~BareH2Session() {
    // The pointer is null if start() has not run.
    if (session_) nghttp2_session_del(session_);
  }
  void start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    // nghttp2 reports header fields one by one, before it reports the finished frame. The path is
    // therefore noted under its stream id until answer() picks it up.
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
            static_cast<BareH2Session*>(user)->paths_[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), value_length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) {
          // Just a request's opening HEADERS frame is answered, as soon as its header block is
          // complete and without waiting for a body. The other frames are left to nghttp2.
          if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
          auto* self = static_cast<BareH2Session*>(user);
          self->answer(session, frame->hd.stream_id);
          return 0;
        });
    // nghttp2 hands the raw `this` back to the callbacks. That holds because the session is
    // deleted in this object's destructor. The callback table is copied here, so it can be freed
    // on the next line.
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128};
    // Submitting just queues the frame; the flush() below puts it on the wire before the first
    // read.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &settings, 1);
    flush();
    read();
  }

 private:
  void answer(nghttp2_session* session, std::int32_t id) {
    // A stream without a noted path yields an empty string here and so gets the 405. The reference
    // does not depend on the map entry, which can be erased at once.
    const CannedAnswer& answer = canned(paths_[id]);
    paths_.erase(id);
    auto& texts = texts_[id];
    texts.clear();
    // Both texts are stored before pointers to them are taken. The header entries hold bare
    // pointers, and a later push_back could move the strings away from under them.
    texts.push_back(std::to_string(answer.status));
    texts.push_back(std::to_string(answer.body.size()));
    std::vector<nghttp2_nv> list;
    auto add = [&list](std::string_view name, const std::string& value) {
      list.push_back(
          {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // HTTP/2 requires pseudo-header fields to come before the ordinary ones, so the status has to
    // be added first.
    add(":status", texts[0]);
    for (const auto& [name, value] : answer.headers) add(name, value);
    add("content-length", texts[1]);
    nghttp2_data_provider provider{};
    provider.source.ptr = const_cast<CannedAnswer*>(&answer);
    // Hands over the body in one call and marks the end at once, so a body has to fit into the
    // buffer nghttp2 offers. The 15 bytes of the health answer do; a body longer than `length`
    // would be cut there.
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      const auto* body = static_cast<const CannedAnswer*>(source->ptr);
      const std::size_t n = std::min(length, body->body.size());
      std::memcpy(buffer, body->body.data(), n);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // Without a provider nghttp2 ends the stream on the HEADERS frame itself, as happens for the
    // 405 with its empty body.
    nghttp2_submit_response(session, id, list.data(), list.size(),
                            answer.body.empty() ? nullptr : &provider);
    // nghttp2 copied the names and values when the response was submitted, so the texts are no
    // longer needed.
    texts_.erase(id);
  }
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](beast::error_code ec,
                                                                               std::size_t n) {
      if (ec) return;
      // A negative result means the session cannot go on. No further read is started, and the
      // object goes away once a write still under way has finished.
      if (nghttp2_session_mem_recv(
              self->session_, reinterpret_cast<const std::uint8_t*>(self->buffer_.data()), n) < 0)
        return;
      self->flush();
      self->read();
    });
  }
  void flush() {
    // One write at a time, because `out_` is the very buffer being sent and clearing it would
    // spoil that write. Frames queued meanwhile stay inside nghttp2 until the completion handler
    // calls flush() again.
    if (writing_) return;
    out_.clear();
    const std::uint8_t* data = nullptr;
    ssize_t n;
    // The pointer is good until the next call, so the bytes are copied. Joining the queued frames
    // this way also sends them in a single write.
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    // Ends the chain of write, completion and flush once nghttp2 has nothing more to send.
    if (out_.empty()) return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (!ec) self->flush();
                      });
  }
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16384> buffer_{};
  std::string out_;
  bool writing_ = false;
  std::map<std::int32_t, std::string> paths_;
  std::map<std::int32_t, std::vector<std::string>> texts_;
};

// The bare servers of one kind on two I/O threads.
class BareServer {
 public:
  enum class Kind { H1, H2, Tls };
  // Port 0 lets the system pick a free port, which is then read back for port(). accept() has to
  // come before the threads start, since io_context::run() returns at once when it finds no work.
  BareServer(Kind kind, std::shared_ptr<tarsk::gateway::TlsContext> tls)
      : kind_(kind),
        tls_(std::move(tls)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    // The threads are stopped and joined while the members still exist. Sessions that wait in
    // pending handlers are released afterwards, when `io_` is destroyed.
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept() {
    // Gives each accepted socket a strand of its own, so the completion handlers of one connection
    // do not overlap although two threads run the context. The sessions keep their state without
    // locks on that ground.
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec,
                                                          tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      switch (kind_) {
        case Kind::H1:
          std::make_shared<BareH1Session<tcp::socket>>(
              std::make_unique<tcp::socket>(std::move(socket)))
              ->start();
          break;
        case Kind::H2:
          std::make_shared<BareH2Session>(std::move(socket))->start();
          break;
        case Kind::Tls: {
          auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
          // The pointer is fetched before the unique_ptr moves into the handler; the stream itself
          // stays where it is. The handler owns it during the handshake, so a failed handshake
          // destroys it and closes the connection.
          auto* raw = stream.get();
          raw->async_handshake(asio::ssl::stream_base::server, [stream = std::move(stream)](
                                                                   beast::error_code ec) mutable {
            if (ec) return;
            std::make_shared<BareH1Session<asio::ssl::stream<tcp::socket>>>(std::move(stream))
                ->start();
          });
          break;
        }
      }
      // The handshake runs asynchronously, so the next connection is accepted without waiting for
      // it.
      accept();
    });
  }
  Kind kind_;
  std::shared_ptr<tarsk::gateway::TlsContext> tls_;
  // Has to stay declared before `acceptor_`, which is constructed from it, because members are
  // initialised in the order of their declaration.
  asio::io_context io_{2};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- clients

struct BenchRequest {
  std::string path;
  std::string authorization;  // empty: none
};

// Stands for one open connection. call() blocks until the answer is complete, and an object serves
// one thread at a time, as it keeps its read state between calls.
class Client {
 public:
  virtual ~Client() = default;
  // One request and its whole answer; the status.
  virtual int call(const BenchRequest& request) = 0;
};

template <class Stream>
class H1Client final : public Client {
 public:
  explicit H1Client(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  int call(const BenchRequest& request) override {
    http::request<http::empty_body> message{http::verb::get, request.path, 11};
    message.set(http::field::host, "127.0.0.1");
    if (!request.authorization.empty())
      message.set(http::field::authorization, request.authorization);
    // This overload, like the read below, throws when the connection fails, so a broken connection
    // cannot pass as a status.
    http::write(*stream_, message);
    http::response<http::string_body> response;
    http::read(*stream_, buffer_, response);
    return static_cast<int>(response.result_int());
  }

 private:
  std::unique_ptr<Stream> stream_;
  // Kept across calls, because a read can take in more bytes than the answer it completes.
  beast::flat_buffer buffer_;
};

class H2Client final : public Client {
 public:
  explicit H2Client(tcp::socket socket) : socket_(std::move(socket)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status")
            static_cast<H2Client*>(user)->status_ =
                std::stoi(std::string(reinterpret_cast<const char*>(value), value_length));
          return 0;
        });
    // The close of the stream is the sign that the whole answer has arrived; the loop in call()
    // waits for it, not for the status.
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
          static_cast<H2Client*>(user)->closed_ = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // The settings are just queued here. They leave with the connection preface in the first
    // call(), which makes that first round trip dearer than the later ones.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() override { nghttp2_session_del(session_); }
  int call(const BenchRequest& request) override {
    std::vector<nghttp2_nv> list;
    auto add = [&list](std::string_view name, std::string_view value) {
      list.push_back(
          {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", "GET");
    add(":scheme", "http");
    add(":authority", "127.0.0.1");
    add(":path", request.path);
    if (!request.authorization.empty()) add("authorization", request.authorization);
    // Both are reset before the request is submitted. A `closed_` left true by the last call would
    // end the loop at once, before the new answer had come.
    closed_ = false;
    status_ = 0;
    if (nghttp2_submit_request(session_, nullptr, list.data(), list.size(), nullptr, nullptr) < 0)
      bench_fail("h2 submit");
    // Sends whatever nghttp2 has queued, then blocks for input and feeds it back, until the stream
    // closes. Frames queued by the last receive, such as acknowledgements, go out with the next
    // call.
    while (!closed_) {
      const std::uint8_t* data = nullptr;
      ssize_t n;
      std::string out;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (!out.empty()) asio::write(socket_, asio::buffer(out));
      // Sending can close the stream as well. Reading on after that could block for good, since
      // nothing more need come.
      if (closed_) break;
      const std::size_t got = socket_.read_some(asio::buffer(buffer_));
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer_.data()),
                                   got) < 0)
        bench_fail("h2 receive");
    }
    return status_;
  }

 private:
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16384> buffer_{};
  bool closed_ = false;
  int status_ = 0;
};

enum class Protocol { H1, H2, Tls };

std::unique_ptr<Client> connect_client(asio::io_context& io, asio::ssl::context& tls,
                                       Protocol protocol, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Set on the bare server's side too. With messages this small, Nagle's algorithm could hold back
  // a segment and its delay would swamp the times being measured.
  socket.set_option(tcp::no_delay(true));
  switch (protocol) {
    case Protocol::H1:
      return std::make_unique<H1Client<tcp::socket>>(
          std::make_unique<tcp::socket>(std::move(socket)));
    case Protocol::H2:  // the client session sends the preface itself
      return std::make_unique<H2Client>(std::move(socket));
    case Protocol::Tls: {
      auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
      // Throws when the handshake fails, so the client returned below has a finished TLS session.
      stream->handshake(asio::ssl::stream_base::client);
      return std::make_unique<H1Client<asio::ssl::stream<tcp::socket>>>(std::move(stream));
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- figures

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  // The position is rounded down with no interpolation. For 1000 values the p99 is at 0.99 * 999 =
  // 989.01, so index 989; for five rounds the median is at index 2, the third smallest.
  auto at =
      values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  // Reorders the values, which is why the function takes its own copy.
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

Latency sequential(asio::io_context& io, asio::ssl::context& tls, Protocol protocol,
                   std::uint16_t port, const BenchRequest& request, int expected) {
  auto client = connect_client(io, tls, protocol, port);
  std::vector<double> us;
  us.reserve(kSequentialCalls);
  // The first 50 calls are made and their status checked, but their times are dropped, so
  // connection start-up such as the HTTP/2 preface stays out of the percentiles.
  for (int i = 0; i < kSequentialCalls + 50; ++i) {
    const auto start = Clock::now();
    if (const int status = client->call(request); status != expected)
      bench_fail(request.path + ": status " + std::to_string(status) + " on port " +
                 std::to_string(port));
    if (i >= 50)
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return {percentile(us, 0.5), percentile(us, 0.99)};
}

double throughput(asio::io_context& io, asio::ssl::context& tls, Protocol protocol,
                  std::uint16_t port, const BenchRequest& request, int expected) {
  std::vector<std::unique_ptr<Client>> clients;
  // The connections are all open before a thread starts, so connecting and TLS handshakes do not
  // fall into the load window.
  for (int i = 0; i < kClients; ++i) clients.push_back(connect_client(io, tls, protocol, port));
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    // Each thread drives one client of its own and waits at `go`, so the load starts together and
    // not as the threads happen to come up.
    threads.emplace_back([&, c = client.get()] {
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        if (c->call(request) != expected) bench_fail("unexpected status under load");
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(kLoadTime);
  // The count is read just before the clock, and calls that finish later are not counted. With
  // 14000 calls in 0.7 seconds the result is 20000 per second.
  const long counted = done.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The workers test this between calls, so each finishes the request it has under way before it
  // can be joined.
  stop = true;
  for (auto& thread : threads) thread.join();
  return static_cast<double>(counted) / seconds;
}

// One sample covers connecting, the handshake, a request and closing, one after another on a
// single thread. With 150 of them in 0.3 seconds the figure is 500 per second.
double handshakes(asio::io_context& io, asio::ssl::context& tls, std::uint16_t port) {
  const BenchRequest health{"/health", ""};
  const auto start = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    auto client = connect_client(io, tls, Protocol::Tls, port);
    if (client->call(health) != 200) bench_fail("handshake round");
  }
  return kHandshakes / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GatewayServerSideBySide(benchmark::State& state) {
  tarsk::base::log::set_threshold(tarsk::base::log::Level::Error);
  // Declared before the pool, so the folder is still there when the pool closes the database
  // inside it.
  tarsk::testing::TempDir dir;
  auto pool = tarsk::core::open_database((dir.path() / "tarsk.db").string());
  if (!pool) bench_fail(pool.error().display());
  const std::string key = tarsk::gateway::testing::create_test_key(*pool);
  auto made =
      tarsk::gateway::make_self_signed_certificate(tarsk::gateway::certificate_names("127.0.0.1"));
  if (!made) bench_fail(made.error());
  {
    // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before load_tls_config() reads it.
    std::ofstream(dir.path() / "cert.pem") << made->cert_pem;
    std::ofstream(dir.path() / "key.pem") << made->key_pem;
  }
  auto server_tls = tarsk::gateway::load_tls_config((dir.path() / "cert.pem").string(),
                                                    (dir.path() / "key.pem").string());
  if (!server_tls) bench_fail(server_tls.error());
  asio::io_context client_io;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  // The certificate made above is self-signed, so the client could not verify it against a known
  // authority.
  client_tls.set_verify_mode(asio::ssl::verify_none);
  // ALPN wants each name with a length byte in front: 8, then the eight characters of the name.
  // The array has 10 bytes, and `sizeof - 1` leaves out the closing null. Offering just this name
  // keeps the TLS connections on HTTP/1.1, the one protocol H1Client speaks.
  static constexpr unsigned char kHttp11[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(client_tls.native_handle(), kHttp11, sizeof kHttp11 - 1);

  const BenchRequest health{"/health", ""};
  const BenchRequest refusal{"/v1/chat/completions", "Bearer " + key};
  struct Row {
    std::string name;
    std::vector<double> gateway;
    std::vector<double> bare;
  };
  std::vector<Row> rows;
  // Finds a row by name or appends it, so rows print in the order they first appeared. The
  // reference holds until the next call, which may grow the vector and move the rows; callers
  // therefore use it at once.
  auto row = [&rows](const std::string& name) -> Row& {
    for (auto& r : rows)
      if (r.name == name) return r;
    rows.push_back({name, {}, {}});
    return rows.back();
  };

  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Protocol protocol : {Protocol::H1, Protocol::H2, Protocol::Tls}) {
        const char* label = protocol == Protocol::H1   ? "h1"
                            : protocol == Protocol::H2 ? "h2"
                                                       : "tls";
        // Both servers are made anew for each protocol and round and destroyed before the next
        // pair. The two exist side by side, but just one is under load at a time.
        tarsk::gateway::testing::TestGatewayConfig config;
        if (protocol == Protocol::Tls) config.tls = *server_tls;
        auto gateway = std::make_unique<tarsk::gateway::testing::TestGateway>(*pool, config);
        auto bare = std::make_unique<BareServer>(protocol == Protocol::H1   ? BareServer::Kind::H1
                                                 : protocol == Protocol::H2 ? BareServer::Kind::H2
                                                                            : BareServer::Kind::Tls,
                                                 *server_tls);
        for (const auto* request : {&health, &refusal}) {
          // Requests are told apart by address, which works because the loop runs over pointers to
          // the two objects themselves.
          const int expected = request == &health ? 200 : 405;
          const std::string what =
              std::string(label) + (request == &health ? " /health" : " 405+key");
          const Latency ours =
              sequential(client_io, client_tls, protocol, gateway->port(), *request, expected);
          const Latency floor =
              sequential(client_io, client_tls, protocol, bare->port(), *request, expected);
          row(what + " p50 us").gateway.push_back(ours.p50);
          row(what + " p50 us").bare.push_back(floor.p50);
          row(what + " p99 us").gateway.push_back(ours.p99);
          row(what + " p99 us").bare.push_back(floor.p99);
          row(what + " x64 req/s")
              .gateway.push_back(
                  throughput(client_io, client_tls, protocol, gateway->port(), *request, expected));
          row(what + " x64 req/s")
              .bare.push_back(
                  throughput(client_io, client_tls, protocol, bare->port(), *request, expected));
        }
        // Handshakes do not depend on the request, so they are measured once per round, outside
        // the loop over requests.
        if (protocol == Protocol::Tls) {
          row("tls handshakes/s")
              .gateway.push_back(handshakes(client_io, client_tls, gateway->port()));
          row("tls handshakes/s").bare.push_back(handshakes(client_io, client_tls, bare->port()));
        }
      }
    }
  }
  std::fprintf(stderr, "%-26s %12s %12s %8s   (medians of %d interleaved rounds)\n", "", "gateway",
               "bare", "ratio", kRounds);
  for (const Row& r : rows) {
    // The ratio reads differently by row. For latency above 1 means the gateway is slower: 60 us
    // against 40 us gives 1.50. For rates below 1 does: 15000 against 20000 gives 0.75.
    const double ours = median(r.gateway), floor = median(r.bare);
    std::fprintf(stderr, "%-26s %12.1f %12.1f %8.2f\n", r.name.c_str(), ours, floor, ours / floor);
    // Turns a row name into a counter name without blanks: "h1 /health p50 us" becomes
    // "h1_/health_p50_us_ratio".
    std::string counter = r.name;
    std::replace(counter.begin(), counter.end(), ' ', '_');
    state.counters[counter + "_ratio"] = ours / floor;
  }
}
// The rounds are repeated inside the function, so a single iteration gives the complete set of
// medians.
BENCHMARK(BM_GatewayServerSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The key check's database read alone, on the calling thread, and from 64
// threads at once (what 64 concurrent key-checked requests ask of the pool).
void BM_GatewayKeyLookup(benchmark::State& state) {
  tarsk::base::log::set_threshold(tarsk::base::log::Level::Error);
  tarsk::testing::TempDir dir;
  auto pool = tarsk::core::open_database((dir.path() / "tarsk.db").string());
  if (!pool) bench_fail(pool.error().display());
  const std::string key = tarsk::gateway::testing::create_test_key(*pool);
  // The thread count comes from the Arg values of the registration below, 1 and 64.
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    constexpr int kLookups = 2000;
    // The workers are started and joined inside the iteration, so the time includes creating the
    // threads as well as the lookups.
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < kLookups / threads; ++i) {
          if (!tarsk::core::find_enabled_gateway_key_by_hash(*pool, key)) bench_fail("lookup");
        }
      });
    }
    // The workers use `pool`, `key` and `threads` by reference, and destroying a thread that was
    // not joined would end the program, so the join cannot be left out.
    for (auto& worker : workers) worker.join();
  }
  state.counters["lookups_per_s"] = benchmark::Counter(
      2000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is needed because the lookups run on worker threads, whose CPU time is not part of the
// calling thread's.
BENCHMARK(BM_GatewayKeyLookup)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
