#include "platform/bridge_keep.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "platform/bridge_impl.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace bridge_detail {

struct Keeper {
  // Shared by a worker while it hands a request to the handler; taken
  // whole by `stop_keeping`, which thus waits for those under way.
  std::shared_mutex serving;
  std::atomic<bool> stopped{false};
  // Readable once the bridge stops: wakes the waiting workers.
  int stop_fd = -1;
  // The worker pool's: readable while tasks wait that no idle worker takes,
  // when a waiting worker gives its connection back and goes to them.
  int shortage_fd = -1;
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
  // The lines of the connections workers keep now: shut down by
  // `stop_keeping`.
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

namespace {

// Answers of this size or more are not kept on their worker: what makes a
// large answer (many rows, much text) may well have more to do once it is
// sent (the program's commands give memory back then), and the connection's
// next request should not wait for that; the hand-off costs little beside
// the answer itself.
constexpr std::size_t kLargeKeptAnswer = std::size_t{1} << 20;

bool large_answer(const OutgoingAnswer& answer) {
  return answer.text.body.size() >= kLargeKeptAnswer;
}

// While the handler runs on this thread: the request it was given.
thread_local std::shared_ptr<KeptRequest> t_reading;
// While this thread runs a command's work: the request it runs for.
thread_local KeptRequest* t_running = nullptr;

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
                                          std::shared_ptr<LateAnswer> late, std::string window,
                                          unsigned version, bool keep_alive) {
  return std::make_shared<Responder>([keeper = std::move(keeper), line = std::move(line),
                                      late = std::move(late), window = std::move(window), version,
                                      keep_alive](InvokeAnswer answer) {
    // Like every request still open, dropped once the bridge has stopped.
    if (keeper->stopped.load()) return;
    auto outgoing = std::make_shared<OutgoingAnswer>(
        command_answer_text(version, keep_alive, keeper->hub->last_for(window), std::move(answer)),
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
    base::log::error(kBridgeTarget, "a command's work failed: {}", error.what());
  } catch (...) {
    base::log::error(kBridgeTarget, "a command's work failed");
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
      std::array<pollfd, 3> watched{pollfd{fd, POLLIN, 0}, pollfd{keeper->stop_fd, POLLIN, 0},
                                    pollfd{keeper->shortage_fd, POLLIN, 0}};
      const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return hand_back(*keeper, kept, nullptr, nullptr);
      if (watched[1].revents != 0 || keeper->stopped.load()) return;
      // Tasks wait for a worker: this one goes to them.
      if (watched[2].revents != 0) return hand_back(*keeper, kept, nullptr, nullptr);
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
    invocation.responder =
        kept_responder(keeper, kept.line, late, invocation.window_label, version, keep_alive);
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
        base::log::error(kBridgeTarget, "invoke handler failed: {}", error.what());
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

ReadingFor::ReadingFor(std::shared_ptr<KeptRequest> request) : before_(std::move(t_reading)) {
  t_reading = std::move(request);
}

ReadingFor::~ReadingFor() { t_reading = std::move(before_); }

bool keep_answer_here(const std::shared_ptr<AnswerLine>& line,
                      std::shared_ptr<OutgoingAnswer>& outgoing) {
  if (large_answer(*outgoing) || t_running == nullptr || t_running->line != line) return false;
  t_running->answer = std::move(outgoing);
  return true;
}

KeptWork take_kept_work(std::function<void()>& work) {
  if (t_reading == nullptr || t_reading->kept == nullptr) return KeptWork::NotKept;
  if (t_reading->work) return KeptWork::Refused;  // one command's work per request
  t_reading->work = std::move(work);
  return KeptWork::Taken;
}

std::function<void()> then_keep(const std::shared_ptr<Keeper>& keeper, std::function<void()> work) {
  if (t_reading == nullptr) return work;
  return [keeper, request = t_reading, work = std::move(work)]() mutable {
    run_then_keep(keeper, request, work);
  };
}

void stop_keeping(Keeper& keeper) {
  // A command still running on a kept connection answers nothing. A stop
  // from a handler on a kept connection does not wait for itself.
  keeper.stopped.store(true);
  if (t_reading == nullptr || t_reading->kept == nullptr) {
    std::unique_lock wait_for_those_under_way(keeper.serving);
  }
  ::eventfd_write(keeper.stop_fd, 1);
  std::lock_guard lock(keeper.lines_mutex);
  for (const auto& line : keeper.lines) {
    std::lock_guard sending(line->mutex);
    if (line->fd >= 0) ::shutdown(line->fd, SHUT_RDWR);
  }
}

void HttpSession::resume(std::string_view bytes, std::shared_ptr<OutgoingAnswer> outgoing,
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

int HttpSession::give_up(std::string& bytes) {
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

void HttpSession::forget() { bridge_->waiting.erase(shared_from_this()); }

}  // namespace bridge_detail

HostResult<void> Bridge::Impl::make_keeper() {
  const std::size_t command_workers = loop_workers->thread_count() - 1;
  if (options.keep_on_worker.count() <= 0 || command_workers < 2) return {};
  auto made = std::make_shared<bridge_detail::Keeper>();
  made->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made->stop_fd < 0) return std::unexpected(std::string("could not make an eventfd"));
  made->impl = this;
  made->handler = handler;
  made->gate = gate;
  made->hub = events;
  made->host_header = host_header;
  made->localhost_header = localhost_header;
  made->token = token;
  made->body_limit = options.body_limit;
  made->wait = options.keep_on_worker;
  made->shortage_fd = loop_workers->shortage_fd();
  // Half the workers that run commands, at most.
  made->max_keeping = command_workers / 2;
  keeper = std::move(made);
  return {};
}

void Bridge::Impl::adopt(bridge_detail::KeptConnection& back,
                         std::shared_ptr<bridge_detail::OutgoingAnswer> outgoing,
                         std::shared_ptr<bridge_detail::LateAnswer> late) {
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), back.line->fd, ec);
  if (ec) {
    base::log::warn(bridge_detail::kBridgeTarget,
                    "could not take a connection back from a worker: {}", ec.message());
    return;
  }
  back.owned = false;
  std::make_shared<bridge_detail::HttpSession>(std::move(socket), this, back.line)
      ->resume(back.bytes, std::move(outgoing), std::move(late));
}

}  // namespace tarsk::platform
