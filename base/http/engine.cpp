#include "base/http/engine.hpp"

#include <linux/sockios.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

#include <fmt/format.h>

#include "base/http/curl_transport.hpp"
#include "base/http/movement.hpp"
#include "base/http/own_connections.hpp"
#include "base/http/transfer.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  return unicode::ascii_lowercase(url.substr(0, colon == std::string_view::npos ? 0 : colon));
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

bool kept_connection_usable(int fd) {
  char byte = 0;
  ssize_t got = -1;
  do {
    got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool sends_body(const HttpRequest& r) {
  return r.method != "HEAD" &&
         (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH");
}

namespace {

constexpr std::string_view kLogTarget = "tarsk_base::http";

HttpError shutdown_error() { return {HttpError::Kind::Shutdown, "HTTP engine shut down"}; }
HttpError cancelled_error() { return {HttpError::Kind::Cancelled, "request cancelled"}; }

}  // namespace

// ---------------------------------------------------------------------------
// The engine thread.

struct Command {
  enum class Kind { Add, Cancel, Resume };
  Kind kind;
  std::shared_ptr<Transfer> transfer;
};

// The engine thread waits in epoll for the sockets of its transports
// (libcurl's and its own connections': a wake-up runs only the transfers
// whose sockets are ready, so the cost of one event does not grow with the
// transfers open) and for an eventfd that the posting threads write. A
// posting thread writes it only when no wake-up is pending already.
class EngineCore final : public TransferHost {
 public:
  // With `own_thread`, a thread of the engine's own runs it; else the
  // constructing thread drives it (HttpEngine::drive).
  explicit EngineCore(bool own_thread, std::function<void()> driver_wake = {},
                      bool own_connections = false, KeptConnectionLimits kept = {})
      : own_thread_(own_thread), driver_wake_(std::move(driver_wake)) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    curl_ = make_curl_transport(*this, kept);
    if (own_connections) own_ = make_own_connections(*this, kept);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || !curl_) {
      close_descriptors();
      throw std::runtime_error("the HTTP engine could not start");
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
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

  // Makes a transfer for a request: over the engine's own connections when
  // they take it, else through libcurl. Runs on the caller's thread.
  HttpResult<std::shared_ptr<Transfer>> prepare(HttpRequest request, std::shared_ptr<Sink> sink) {
    TRY(validate_request(request));
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    transfer->sink = std::move(sink);
    if (own_) transfer->exchange = plan_own_exchange(transfer->request);
    if (transfer->exchange) {
      transfer->transport = own_.get();
      return transfer;
    }
    TRY(prepare_curl_exchange(*transfer));
    transfer->transport = curl_.get();
    return transfer;
  }

  // TransferHost
  void end_transfer(const std::shared_ptr<Transfer>& transfer,
                    std::optional<HttpError> error) override;
  std::shared_ptr<Transfer> carried(const Transfer* transfer) const override {
    const auto it = active_.find(transfer);
    return it == active_.end() ? nullptr : it->second;
  }
  int epoll_descriptor() const override { return epoll_fd_; }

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
        if (ready >= 0) after_events();
        turn.more = ready > 0 || has_commands_.load();
        if (!turn.more) break;
      }
    } catch (const std::exception& e) {
      // The next turn (a second later at most) goes on with what is left.
      log::error(kLogTarget, "HTTP engine turn failed: {}", e.what());
    }
    turn.due = next_due();
    return turn;
  }

  std::thread::id thread_id() const { return thread_id_; }
  std::size_t active_count() const { return active_count_.load(); }

 private:
  void close_descriptors() {
    own_.reset();
    curl_.reset();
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
  // sent often follows sooner than a sleep and a wake-up would take. With
  // many transfers open the next event comes soon anyway, and the processor
  // is left to others. With none open it sleeps at once: the caller whose
  // answer just ended goes on with its own work (a knowledge search's scan
  // on every core it may use), whose threads woken onto the core this one
  // would hold could wait behind it (at 1,000,000 chunks, with the look, a
  // query in about every other run took 1.2-1.45 x the floor; without it,
  // none in six runs). While the
  // thread looks, posting threads skip the eventfd. Gives what epoll_wait
  // gave, or 0 when the moment passed (or a command came) first.
  static constexpr std::chrono::microseconds kSpinWindow{150};
  static constexpr std::size_t kSpinAtMostTransfers = 4;

  int spin(std::array<epoll_event, 64>& events) {
    if (active_.empty() || active_.size() > kSpinAtMostTransfers) return 0;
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

  // When the next timer is due: a transport's or a low-speed window's end.
  Clock::time_point next_due() const {
    return std::min(
        {curl_->due(), low_speed_check_, own_ ? own_->due() : Clock::time_point::max()});
  }

  // libcurl's timers, the low-speed windows and the own connections' time
  // limits, each when due.
  void run_timers() {
    Clock::time_point now = Clock::now();
    if (now >= curl_->due()) {
      curl_->run_timers(now);
      now = Clock::now();
    }
    if (now >= low_speed_check_) {
      low_speed_check_ = Clock::time_point::max();
      const Clock::duration next = check_low_speed(now);
      low_speed_check_ = std::min(low_speed_check_, now + next);
    }
    if (own_ && now >= own_->due()) own_->run_timers(now);
  }

  void handle_events(const std::array<epoll_event, 64>& events, int ready) {
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if ((event.data.u64 & kOwnConnectionTag) != 0) {
        if (own_) own_->on_event(event.data.u64, event.events);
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
      curl_->on_event(event.data.u64, event.events);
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
      const Clock::time_point due = next_due();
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
      if (ready >= 0) after_events();
    }
  }

  void apply(Command& command) {
    Transfer* raw = command.transfer.get();
    switch (command.kind) {
      case Command::Kind::Add:
        raw->low_speed_check = &low_speed_check_;
        active_.emplace(raw, command.transfer);
        active_count_ = active_.size();
        raw->transport->start(command.transfer);
        return;
      case Command::Kind::Cancel:
        if (active_.contains(raw)) end_transfer(command.transfer, cancelled_error());
        return;
      case Command::Kind::Resume: {
        if (!active_.contains(raw) || !raw->paused) return;
        raw->paused = false;
        raw->start_window(Clock::now());
        raw->transport->resume(command.transfer);
        return;
      }
    }
  }

  void after_events() {
    curl_->after_events();
    if (own_) own_->after_events();
  }

  // Fails the transfers that went silent for their window or moved too
  // little over it (movement.hpp); returns the time until the next check is
  // due.
  Clock::duration check_low_speed(Clock::time_point now) {
    Clock::duration next = std::chrono::seconds(1);
    std::vector<Transfer*> carried;
    carried.reserve(active_.size());
    for (auto& [key, transfer] : active_) carried.push_back(transfer.get());
    link_queues_.account(carried);
    std::vector<std::pair<std::shared_ptr<Transfer>, HttpError>> slow;
    for (auto& [key, transfer] : active_) {
      Transfer* raw = transfer.get();
      if (!raw->monitoring || raw->paused) continue;
      switch (check_movement(*raw, now, next)) {
        case Movement::Moving:
          break;
        case Movement::Stalled:
          slow.emplace_back(transfer, stalled_error(raw->request));
          break;
        case Movement::TooSlow:
          slow.emplace_back(transfer, too_slow_error(raw->request));
          break;
      }
    }
    for (auto& [transfer, error] : slow) end_transfer(transfer, std::move(error));
    return next;
  }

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
  Clock::time_point low_speed_check_ = Clock::time_point::min();
  std::unordered_map<const Transfer*, std::shared_ptr<Transfer>> active_;
  std::atomic<std::size_t> active_count_{0};
  LinkQueues link_queues_;
  std::unique_ptr<Transport> curl_;
  std::unique_ptr<Transport> own_;  // with Driven::own_connections
};

// Takes the transfer out of the engine and tells its sink how it ended. The
// sink hears first and the transport lets go of the transfer after it (the
// connection back to the pool, libcurl's handle freed), so that what the
// sink does with the end (a gateway writes its client's answer) does not
// wait for that. Work the sink gives the engine is taken on a later turn.
void EngineCore::end_transfer(const std::shared_ptr<Transfer>& transfer,
                              std::optional<HttpError> error) {
  active_.erase(transfer.get());
  active_count_ = active_.size();
  try {
    if (!error && !transfer->head_delivered) transfer->deliver_head();
  } catch (...) {
    log::error(kLogTarget, "response head handler failed");
  }
  struct Release {
    Transfer& transfer;
    ~Release() { transfer.transport->release(transfer); }
  } release{*transfer};
  transfer->sink->on_done(std::move(error));
}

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
    : core_(std::make_shared<EngineCore>(false, std::move(driven.wake), driven.own_connections,
                                         driven.kept)) {}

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
  std::shared_ptr<Transfer> transfer = TRY(core_->prepare(std::move(request), state));
  if (!core_->post(Command{Command::Kind::Add, transfer})) return std::unexpected(shutdown_error());
  return ResponseStream(core_, std::move(transfer), std::move(state));
}

HttpResult<PushTransfer> HttpEngine::push(HttpRequest request, PushHandler handler) {
  auto state = std::make_shared<PushState>(std::move(handler), core_->thread_id());
  std::shared_ptr<Transfer> transfer = TRY(core_->prepare(std::move(request), state));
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
