#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/http/engine.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/connection.hpp"
#include "gateway/server.hpp"
#include "platform/spin_wait.hpp"

namespace tarsk::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::Connection;
using detail::ConnectionHost;

constexpr std::string_view kServerTarget = "tarsk_gateway::server";
constexpr auto kPartnerGrace = std::chrono::seconds(5);
// The I/O threads poll after their work only while this many provider calls
// or fewer are in flight.
constexpr std::size_t kPollAtMostCalls = 4;

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

// ---------------------------------------------------------------- runtime

GatewayRuntime::GatewayRuntime() : GatewayRuntime(Options{}) {}

namespace {

// Calls in flight at once after which the end of the last one gives the
// allocator's free pages back, and how often at most.
constexpr std::size_t kMemoryBurst = 64;
constexpr std::chrono::seconds kMemoryReleaseEvery{1};

}  // namespace

namespace {

thread_local base::http::HttpEngine* this_thread_engine = nullptr;
thread_local bool this_thread_in_engine_turn = false;

}  // namespace

base::http::HttpEngine* detail::io_thread_engine() { return this_thread_engine; }
bool detail::in_io_engine_turn() { return this_thread_in_engine_turn; }

// One I/O thread: its context, and the engine that context drives (made on
// the thread, which drives it; none when it could not start, and the
// process-wide engine serves instead).
struct GatewayRuntime::IoThread {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context io{1};
  std::optional<WorkGuard> work{io.get_executor()};
  std::unique_ptr<base::http::HttpEngine> engine;
  // A duplicate of the engine's descriptor, watched by the context.
  std::optional<asio::posix::stream_descriptor> engine_ready;
  std::optional<asio::steady_timer> engine_timer;
  std::chrono::steady_clock::time_point timer_due = std::chrono::steady_clock::time_point::max();
  bool turn_posted = false;
  std::thread thread;

  void start_engine(const base::http::KeptConnectionLimits& connections) {
    try {
      // What this thread gives the engine itself asks for a turn through
      // the context, not through the engine's descriptor. Providers on
      // plain HTTP at an address (a local model server) are reached over
      // the engine's own connections.
      engine = std::make_unique<base::http::HttpEngine>(base::http::HttpEngine::Driven{
          .wake = [this] { post_turn(); }, .own_connections = true, .kept = connections});
      const int watched = ::dup(engine->descriptor());
      if (watched < 0) throw std::runtime_error(std::strerror(errno));
      engine_ready.emplace(io, watched);
      engine_timer.emplace(io);
    } catch (const std::exception& error) {
      base::log::error(kServerTarget, "gateway I/O thread's HTTP engine: {}", error.what());
      engine_ready.reset();
      engine.reset();
      return;
    }
    this_thread_engine = engine.get();
    drive_engine();
    watch_engine();
  }

  // The wait is made again after the turn: a wait that starts while the
  // descriptor is readable ends at once, so what became ready during the
  // turn wakes the context, and a turn that took everything is not
  // followed by an empty one (as it was while the wait was made before the
  // turn, when the descriptor was still readable).
  void watch_engine() {
    engine_ready->async_wait(asio::posix::descriptor_base::wait_read,
                             [this](boost::system::error_code ec) {
                               if (ec) return;
                               drive_engine();
                               watch_engine();
                             });
  }

  void post_turn() {
    if (turn_posted) return;
    turn_posted = true;
    asio::post(io, [this] {
      turn_posted = false;
      drive_engine();
    });
  }

  void drive_engine() {
    // A turn catches what its handlers throw.
    this_thread_in_engine_turn = true;
    const base::http::HttpEngine::Turn turn = engine->drive();
    this_thread_in_engine_turn = false;
    if (turn.more) post_turn();
    if (turn.due < timer_due) {
      timer_due = turn.due;
      engine_timer->expires_at(turn.due);
      engine_timer->async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        timer_due = std::chrono::steady_clock::time_point::max();
        drive_engine();
      });
    }
  }
};

GatewayRuntime::GatewayRuntime(Options options)
    : release_delay_(options.connections.idle_time + std::chrono::seconds(2)),
      executor_(std::make_shared<BlockingExecutor>(options.executor)) {
  // After a burst of provider calls (many streams at once, each with its
  // connections, buffers and answer), the allocator keeps what they freed
  // in its pools: once the last call of the burst is over, the pool asks
  // it to give the free pages back, at most once a second, and once more
  // when the engines have closed the upstream connections the burst left
  // idle (release_memory_later).
  calls_->on_quiet_after_burst(
      kMemoryBurst, [this, executor = std::weak_ptr<BlockingExecutor>(executor_),
                     last = std::make_shared<std::atomic<std::int64_t>>(0)] {
        release_memory_later();
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t before = last->load();
        if (now - before < kMemoryReleaseEvery.count() ||
            !last->compare_exchange_strong(before, now)) {
          return;
        }
        if (auto pool = executor.lock()) {
          pool->post([](std::stop_token) { base::release_free_memory(); });
        }
      });
  const std::size_t count = std::max<std::size_t>(1, options.io_threads);
  for (std::size_t i = 0; i < count; ++i) io_threads_.push_back(std::make_unique<IoThread>());
  release_timer_.emplace(io_threads_.front()->io);
  // Ready once every thread has its engine.
  std::latch started(static_cast<std::ptrdiff_t>(count));
  for (auto& thread : io_threads_) {
    thread->thread =
        std::thread([this, io = thread.get(), &started, connections = options.connections] {
          io->start_engine(connections);
          started.count_down();
          run_io(*io);
        });
  }
  started.wait();
}

// The engines close the connections a burst left idle once their idle
// time has passed with no request to them (KeptConnectionLimits); what
// those held goes back to the system a moment later. A later burst's end
// sets the time again.
void GatewayRuntime::release_memory_later() {
  asio::post(io(), [this] {
    release_timer_->expires_after(release_delay_);
    release_timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      executor_->post([](std::stop_token) { base::release_free_memory(); });
    });
  });
}

asio::io_context& GatewayRuntime::io() { return io_threads_.front()->io; }

asio::io_context& GatewayRuntime::next_io() {
  return io_threads_[next_context_.fetch_add(1, std::memory_order_relaxed) % io_threads_.size()]
      ->io;
}

void GatewayRuntime::run_io(IoThread& thread) {
  asio::io_context& io = thread.io;
  for (;;) {
    try {
      // After handling anything the thread polls for more for a moment
      // before it sleeps in the reactor: an answer from the pool, a
      // provider's answer, or the client's next request usually follows
      // within microseconds. It polls at every eighth look: each poll takes
      // the scheduler's lock (and looks at the reactor), which a poller
      // looking back to back would keep from the threads that post to it.
      // It polls only while few provider calls are in flight: with many,
      // the next piece of work comes soon anyway, and the processor is left
      // to the others (many open streams wait on each other's processors
      // otherwise).
      while (!io.stopped()) {
        unsigned looks = 0;
        const bool handled =
            calls_->in_flight() <= kPollAtMostCalls && platform::spin_for(
                                                           [&io, &looks] {
                                                             if (++looks % 8 != 0) return false;
                                                             return io.poll() > 0 || io.stopped();
                                                           },
                                                           platform::kHandOffSpin);
        if (!handled) io.run_one();
      }
      return;
    } catch (const std::exception& error) {
      base::log::error(kServerTarget, "gateway I/O thread caught: {}", error.what());
    }
  }
}

GatewayRuntime::~GatewayRuntime() {
  // The provider calls first, while the I/O threads still take their last
  // answers; then the pool (its tasks hold exchanges, too); then nothing is
  // handed to a connection any more.
  calls_->give_up_all();
  executor_->shutdown();
  calls_->wait_empty(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  gate_->close();
  for (auto& thread : io_threads_) {
    thread->work.reset();
    thread->io.stop();
  }
  for (auto& thread : io_threads_) thread->thread.join();
  // What was handed to the I/O threads but not run yet (the cut of a
  // connection a listener let go just before, the end of a client that
  // closed) runs here: a connection waiting for its request body holds its
  // handler's continuation, and only its close lets go of both. A
  // listener's cut of its connections is posted to their own contexts, so
  // the contexts are run in turn until none has anything left. Then the
  // engines, driven no more, end what they still carry.
  for (auto& thread : io_threads_) thread->io.restart();
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& thread : io_threads_) ran = thread->io.poll() > 0 || ran;
  }
  for (auto& thread : io_threads_) {
    thread->engine_timer.reset();
    thread->engine_ready.reset();
    if (thread->engine) thread->engine->shutdown();
  }
}

// ---------------------------------------------------------------- sockets

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<BoundListener, std::string> BoundListener::bind(const TcpEndpoint& address,
                                                              int backlog) {
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  BoundListener socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd_ < 0) return std::unexpected(system_error_text(errno));
  const int one = 1;
  ::setsockopt(socket.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket.fd_, address.data(), static_cast<socklen_t>(address.size())) != 0 ||
      ::listen(socket.fd_, backlog) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  return socket;
}

std::expected<void, std::string> BoundListener::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(system_error_text(errno));
  return {};
}

std::expected<TcpEndpoint, std::string> BoundListener::local_address() const {
  TcpEndpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(fd_, endpoint.data(), &length) != 0)
    return std::unexpected(system_error_text(errno));
  endpoint.resize(length);
  return endpoint;
}

std::string endpoint_text(const TcpEndpoint& address) {
  const std::string host = address.address().to_string();
  const std::string port = std::to_string(address.port());
  return address.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// ---------------------------------------------------------------- handles

void ListenerHandle::graceful_shutdown(std::chrono::milliseconds grace) {
  std::function<void(std::chrono::milliseconds)> target;
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = grace;
    if (!target_) return;
    sent_ = true;
    target = target_;
  }
  target(grace);
}

void ListenerHandle::attach(std::function<void(std::chrono::milliseconds)> target) {
  std::optional<std::chrono::milliseconds> pending;
  std::function<void(std::chrono::milliseconds)> call;
  {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
    if (requested_ && !sent_) {
      sent_ = true;
      pending = requested_;
      call = target_;
    }
  }
  if (pending) call(*pending);
}

struct ListenerTask::State {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  }
};

void ListenerTask::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->finished; });
}

bool ListenerTask::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

namespace detail {

PendingAnswer::~PendingAnswer() {
  if (!delivered && response.stream) response.stream->receiver_done();
}

void LazyDeadline::set(Clock::duration within) {
  deadline_ = Clock::now() + within;
  if (!armed_ || timer_.expiry() > deadline_) arm(deadline_);
}

void LazyDeadline::stop() {
  clear();
  armed_ = false;
  timer_.cancel();
}

void LazyDeadline::arm(Clock::time_point at) {
  armed_ = true;
  timer_.expires_at(at);  // a wait under way ends as aborted
  timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
    if (ec) return;
    auto alive = owner.lock();
    if (!alive) return;
    armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return arm(deadline_);
    if (expired_) expired_();
  });
}

}  // namespace detail

// ---------------------------------------------------------------- listener

namespace {

class Listener;

// A plain connection before its protocol is known: reads until its first
// bytes either are the HTTP/2 preface or cannot be.
class PrefaceSniffer final : public Connection,
                             public std::enable_shared_from_this<PrefaceSniffer> {
 public:
  PrefaceSniffer(std::shared_ptr<ConnectionHost> host, tcp::socket socket)
      : host_(std::move(host)),
        socket_(std::make_unique<tcp::socket>(std::move(socket))),
        executor_(socket_->get_executor()),
        deadline_(executor_) {}

  void start() {
    deadline_.bind(weak_from_this(), [this] { close(); });
    deadline_.set(host_->options().head_timeout);
    read_more();
  }
  // Called from the listener's thread while the connection may be handing
  // its socket over on its own: only the executor kept apart is touched.
  void drain() override {
    asio::post(executor_, [self = shared_from_this()] { self->close(); });
  }
  void cut() override { drain(); }

 private:
  void read_more() {
    socket_->async_read_some(asio::buffer(scratch_),
                             [self = shared_from_this()](boost::system::error_code ec,
                                                         std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) return close();
    seen_.append(scratch_.data(), n);
    const std::size_t compared = std::min(seen_.size(), detail::kHttp2Preface.size());
    if (seen_.compare(0, compared, detail::kHttp2Preface, 0, compared) != 0) {
      return hand_over(false);
    }
    if (seen_.size() >= detail::kHttp2Preface.size()) return hand_over(true);
    read_more();
  }

  void hand_over(bool http2) {
    deadline_.stop();
    closed_ = true;
    if (http2) {
      detail::start_http2(host_, std::move(socket_), std::move(seen_));
    } else {
      detail::start_http1(host_, std::move(socket_), std::move(seen_));
    }
    host_->remove(this);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.stop();
    boost::system::error_code ignored;
    socket_->close(ignored);
    host_->remove(this);
  }

  std::shared_ptr<ConnectionHost> host_;
  std::unique_ptr<tcp::socket> socket_;  // gone once handed over
  asio::any_io_executor executor_;
  detail::LazyDeadline deadline_;
  std::array<char, 64> scratch_{};
  std::string seen_;
  bool closed_ = false;
};

// A TLS connection during its handshake (at most `handshake_timeout`); then
// HTTP/2 when ALPN chose "h2", else HTTP/1.1. A failed or late handshake
// closes the connection, silently.
class TlsHandshake final : public Connection, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(std::shared_ptr<ConnectionHost> host, tcp::socket socket, TlsContext& context)
      : host_(std::move(host)),
        stream_(std::make_unique<TlsStream>(std::move(socket), context)),
        executor_(stream_->get_executor()),
        deadline_(executor_) {}

  void start() {
    deadline_.bind(weak_from_this(), [this] { close(); });
    deadline_.set(host_->options().handshake_timeout);
    stream_->async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this()](boost::system::error_code ec) { self->on_handshake(ec); });
  }
  // As the sniffer's: the stream may be on its way to the next protocol.
  void drain() override {
    asio::post(executor_, [self = shared_from_this()] { self->close(); });
  }
  void cut() override { drain(); }

 private:
  void on_handshake(boost::system::error_code ec) {
    if (closed_) return;
    if (ec) return close();
    deadline_.stop();
    closed_ = true;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &protocol, &length);
    const bool http2 = std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
    if (http2) {
      detail::start_http2(host_, std::move(stream_), std::string());
    } else {
      detail::start_http1(host_, std::move(stream_), std::string());
    }
    host_->remove(this);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.stop();
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
    host_->remove(this);
  }

  std::shared_ptr<ConnectionHost> host_;
  std::unique_ptr<TlsStream> stream_;  // gone once handed over
  asio::any_io_executor executor_;
  detail::LazyDeadline deadline_;
  bool closed_ = false;
};

struct ListenerSetup {
  std::string scheme;  // "HTTP" or "HTTPS"
  TcpEndpoint local_address;
  BoundListener socket;
  std::shared_ptr<ListenerHandle> own;
  std::shared_ptr<ListenerHandle> partner;
  std::shared_ptr<const Router> router;
  std::shared_ptr<TlsContext> tls;
  RunningFlag running;
  ListenerOptions options;
  std::shared_ptr<IoGate> gate;
  std::shared_ptr<ListenerTask::State> task;
};

class Listener final : public ConnectionHost, public std::enable_shared_from_this<Listener> {
 public:
  Listener(GatewayRuntime& runtime, ListenerSetup setup)
      : max_connections_(connection_bound(setup.options)),
        setup_(std::move(setup)),
        strand_(asio::make_strand(runtime.io())),
        acceptor_(strand_),
        retry_(strand_),
        grace_timer_(strand_),
        runtime_(runtime) {}

  void run() {
    base::log::info(kServerTarget, "Gateway {} listener on {}://{}", setup_.scheme,
                    setup_.scheme == "HTTPS" ? "https" : "http",
                    endpoint_text(setup_.local_address));
    boost::system::error_code ec;
    const auto protocol = setup_.local_address.protocol();
    const int fd = setup_.socket.release();
    acceptor_.assign(protocol, fd, ec);
    if (ec) {
      if (fd >= 0) ::close(fd);
      return end(ec.message());
    }
    std::weak_ptr<Listener> weak = shared_from_this();
    setup_.own->attach([weak](std::chrono::milliseconds grace) {
      if (auto self = weak.lock()) {
        asio::post(self->strand_, [self, grace] { self->begin_drain(grace); });
      }
    });
    accept();
  }

  void post_run() {
    asio::post(strand_, [self = shared_from_this()] { self->run(); });
  }

  const Router& router() const override { return *setup_.router; }
  const ListenerOptions& options() const override { return setup_.options; }
  const std::shared_ptr<IoGate>& gate() const override { return setup_.gate; }

  // A connection handed on to its protocol after the grace ended (its
  // sniffer or handshake was still running then) is cut at once: nothing
  // else would close it.
  void add(const std::shared_ptr<Connection>& connection) override {
    bool drain_now = false;
    bool cut_now = false;
    {
      std::lock_guard lock(mutex_);
      connections_[connection.get()] = connection;
      drain_now = draining_;
      cut_now = grace_over_;
    }
    if (cut_now) {
      connection->cut();
    } else if (drain_now) {
      connection->drain();
    }
  }

  void remove(const Connection* connection) override {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      connections_.erase(connection);
      last = draining_ && connections_.empty();
    }
    if (last) asio::post(strand_, [self = shared_from_this()] { self->end({}); });
  }

 private:
  void accept() {
    acceptor_.async_accept(
        // One thread runs the context: the connection needs no strand.
        runtime_.next_io().get_executor(),
        [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
          self->on_accept(ec, std::move(socket));
        });
  }

  void on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (draining_now() || ended_) return;
    if (ec) {
      // Out of descriptors and the like: the connection idle longest goes,
      // and accepting tries again shortly, silently.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) cut_longest_idle();
      retry_.expires_after(setup_.options.accept_retry);
      retry_.async_wait([self = shared_from_this()](boost::system::error_code wait) {
        if (!wait && !self->draining_now() && !self->ended_) self->accept();
      });
      return;
    }
    boost::system::error_code ignored;
    // At the bound, the new connection takes the place of the one idle
    // longest, or goes itself when every one is serving.
    if (open_count() >= max_connections_ && !cut_longest_idle()) {
      socket.close(ignored);
      return accept();
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto host = std::static_pointer_cast<ConnectionHost>(shared_from_this());
    if (setup_.tls) {
      auto connection = std::make_shared<TlsHandshake>(host, std::move(socket), *setup_.tls);
      add(connection);
      connection->start();
    } else {
      auto connection = std::make_shared<PrefaceSniffer>(host, std::move(socket));
      add(connection);
      connection->start();
    }
    accept();
  }

  bool draining_now() {
    std::lock_guard lock(mutex_);
    return draining_;
  }

  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // Cuts the connection that has waited for a request longest (claimed,
  // so that the next call, before it has gone, picks another); false when
  // none waits.
  bool cut_longest_idle() {
    for (;;) {
      std::shared_ptr<Connection> longest;
      std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max();
      {
        std::lock_guard lock(mutex_);
        for (auto& [key, weak] : connections_) {
          const auto idle = key->idle_since();
          if (!idle || *idle >= since) continue;
          if (auto connection = weak.lock()) {
            since = *idle;
            longest = std::move(connection);
          }
        }
      }
      if (!longest) return false;
      if (!longest->claim_idle(since)) continue;  // it began to serve meanwhile
      longest->cut();
      return true;
    }
  }

  // The bound on open connections (ListenerOptions::max_connections).
  static std::size_t connection_bound(const ListenerOptions& options) {
    if (options.max_connections > 0) return options.max_connections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return std::size_t{1} << 16;
    }
    return std::max<std::size_t>(64, static_cast<std::size_t>(limit.rlim_cur) / 4);
  }

  void begin_drain(std::chrono::milliseconds grace) {
    std::vector<std::weak_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      if (draining_ || ended_) return;
      draining_ = true;
      for (auto& [key, connection] : connections_) open.push_back(connection);
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (auto& weak : open) {
      if (auto connection = weak.lock()) connection->drain();
    }
    grace_timer_.expires_after(grace);
    grace_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->grace_over();
    });
    bool empty = false;
    {
      std::lock_guard lock(mutex_);
      empty = connections_.empty();
    }
    if (empty) end({});
  }

  // Whatever is still open is closed now.
  void grace_over() {
    if (ended_) return;
    std::vector<std::weak_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      grace_over_ = true;
      for (auto& [key, connection] : connections_) open.push_back(connection);
      connections_.clear();
    }
    for (auto& weak : open) {
      if (auto connection = weak.lock()) connection->cut();
    }
    end({});
  }

  // Steps 3 to 6 of the listener task; runs once.
  void end(std::optional<std::string> error) {
    if (ended_) return;
    ended_ = true;
    grace_timer_.cancel();
    retry_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (error)
      base::log::error(kServerTarget, "Gateway {} server error: {}", setup_.scheme, *error);
    if (setup_.partner) setup_.partner->graceful_shutdown(kPartnerGrace);
    if (setup_.running) setup_.running->store(false);
    base::log::info(kServerTarget, "Gateway {} server stopped", setup_.scheme);
    setup_.task->finish();
  }

  const std::size_t max_connections_;
  ListenerSetup setup_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::steady_timer grace_timer_;
  GatewayRuntime& runtime_;  // outlives every listener
  std::mutex mutex_;
  std::map<const Connection*, std::weak_ptr<Connection>> connections_;
  bool draining_ = false;    // under mutex_
  bool grace_over_ = false;  // under mutex_
  bool ended_ = false;       // strand only
};

ListenerTask spawn_listener(GatewayRuntime& runtime, ListenerSetup setup) {
  auto task = std::make_shared<ListenerTask::State>();
  setup.task = task;
  setup.gate = runtime.gate();
  auto listener = std::make_shared<Listener>(runtime, std::move(setup));
  listener->post_run();
  return ListenerTask(task);
}

}  // namespace

ListenerTask spawn_http_listener(GatewayRuntime& runtime, const TcpEndpoint& local_address,
                                 BoundListener socket, std::shared_ptr<ListenerHandle> own,
                                 std::shared_ptr<const Router> router, RunningFlag running,
                                 std::shared_ptr<ListenerHandle> partner, ListenerOptions options) {
  ListenerSetup setup;
  setup.scheme = "HTTP";
  setup.local_address = local_address;
  setup.socket = std::move(socket);
  setup.own = std::move(own);
  setup.partner = std::move(partner);
  setup.router = std::move(router);
  setup.running = std::move(running);
  setup.options = options;
  return spawn_listener(runtime, std::move(setup));
}

ListenerTask spawn_https_listener(GatewayRuntime& runtime, const TcpEndpoint& local_address,
                                  std::shared_ptr<TlsContext> tls,
                                  std::shared_ptr<const Router> router,
                                  std::shared_ptr<ListenerHandle> own, BoundListener socket,
                                  std::shared_ptr<ListenerHandle> partner, RunningFlag running,
                                  ListenerOptions options) {
  ListenerSetup setup;
  setup.scheme = "HTTPS";
  setup.local_address = local_address;
  setup.socket = std::move(socket);
  setup.own = std::move(own);
  setup.partner = std::move(partner);
  setup.router = std::move(router);
  setup.tls = std::move(tls);
  setup.running = std::move(running);
  setup.options = options;
  return spawn_listener(runtime, std::move(setup));
}

}  // namespace tarsk::gateway
