/*
 * Brings the loopback server up and takes it down again, with the public methods in between
 * forwarding to one Impl. Starting binds the listener, makes the token and addresses, publishes
 * the bridge file unless that is deferred, and only then runs the loop. Events to all and to one
 * window take the same path into the shared `events` object. Stopping runs once and ends the loop
 * before it closes what the loop used. Publishing and stopping may meet, so they share a flag and
 * the bridge file's mutex.
 */
#include "platform/bridge.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "platform/bridge_file.hpp"
#include "platform/bridge_impl.hpp"
#include "platform/bridge_keep.hpp"

namespace tarsk::platform {

namespace asio = boost::asio;

namespace {

// Each byte gives two digits, high half first (0x3f becomes "3f"), so 32 random bytes make the 64
// digits.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  base::secure_random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

// Writes bridge.json in the home folder once, unless the bridge stopped.
HostResult<void> publish_bridge_file(Bridge::Impl& impl) {
  std::lock_guard lock(impl.bridge_file_mutex);
  // stop() sets `stopped` before it takes this mutex to remove the file. A late publish therefore
  // either sees the flag and writes nothing, or finishes first and leaves `bridge_file` set for
  // stop() to find.
  if (impl.options.home.empty() || !impl.bridge_file.empty() || impl.stopped.load()) return {};
  std::error_code io;
  std::filesystem::create_directories(impl.options.home, io);
  const std::filesystem::path file = impl.options.home / "bridge.json";
  if (auto written = write_bridge_file(file, impl.url, impl.token); !written)
    return std::unexpected(written.error());
  // Recorded only after a successful write, so a failed publish can be tried again.
  impl.bridge_file = file;
  return {};
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits pile up in `diff` and the loop never leaves early: 'a' against 'c' sets 2,
  // which later equal bytes cannot clear. `volatile` keeps the compiler from shortening the loop.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

HostResult<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options, InvokeHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->events->capacity = std::max<std::size_t>(1, impl->options.event_buffer);
  impl->events->capacity_bytes = impl->options.event_buffer_bytes;
  // A limit of zero would leave no room for a new connection, which has yet to show its token.
  impl->options.max_unauthenticated = std::max<std::size_t>(1, impl->options.max_unauthenticated);

  boost::beast::error_code ec;
  // Port 0 lets the system pick a free port. The number is known only after binding, so the host
  // names and the URL are built from local_endpoint() further down.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the
  // message.
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("could not listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->token = new_token();
  impl->host_header = "127.0.0.1:" + std::to_string(impl->port);
  impl->localhost_header = "localhost:" + std::to_string(impl->port);
  impl->url = "http://" + impl->host_header;

  // The socket is already listening here, so a client that reads the file at once can connect and
  // wait in the backlog until the loop accepts it.
  if (!impl->options.publish_later) {
    if (auto written = publish_bridge_file(*impl); !written)
      return std::unexpected(written.error());
  }

  impl->gate->ioc = &impl->ioc;
  impl->accept();
  if (auto started = impl->start_loop(); !started) return std::unexpected(started.error());
  base::log::info(bridge_detail::kBridgeTarget, "bridge listening on {}", impl->url);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

HostResult<void> Bridge::publish() { return publish_bridge_file(*impl_); }

const std::string& Bridge::url() const { return impl_->url; }
const std::string& Bridge::token() const { return impl_->token; }
std::uint16_t Bridge::port() const { return impl_->port; }

void Bridge::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // An empty window name addresses the listeners of every window.
  emit_to({}, event, payload);
}

void Bridge::emit_to(std::string_view window, std::string_view event,
                     const nlohmann::ordered_json& payload) {
  impl_->events->emit(window, event, base::json::compact(payload));
}

std::uint64_t Bridge::last_event_id() const { return impl_->events->last(); }

std::size_t Bridge::event_listeners() const { return impl_->events->listener_count(); }

std::size_t Bridge::unauthenticated_connections() const {
  return impl_->unauthenticated_count.load();
}

std::size_t Bridge::idle_connections() const { return impl_->idle_count.load(); }

void Bridge::stop() {
  // The exchange lets one caller do the teardown; a call that comes meanwhile returns without
  // waiting for it.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  const bool on_workers = impl_->lead != nullptr;
  const bool on_loop = impl_->loop_runs_here();
  // Answers already handed to the io thread (a `force_quit` answering just
  // before the program ends) go out first: wait, briefly, for two turns of
  // the io loop.
  if ((on_workers || impl_->thread.joinable()) && !on_loop) {
    // Skipped on the loop's own thread, which would be waiting for itself. The promise is shared
    // because the posted work may still run after the wait has timed out.
    auto flushed = std::make_shared<std::promise<void>>();
    auto done = flushed->get_future();
    asio::post(impl_->ioc, [impl = impl_.get(), flushed] {
      // Posting again from inside the loop queues this behind the handlers that were already
      // waiting at the first turn.
      asio::post(impl->ioc, [flushed] { flushed->set_value(); });
    });
    done.wait_for(std::chrono::milliseconds(250));
  }
  if (impl_->keeper) bridge_detail::stop_keeping(*impl_->keeper);
  {
    // The pointer is cleared under the gate's mutex before the loop stops, so code holding that
    // mutex finds either a loop not yet stopped here or null.
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->ioc = nullptr;
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->release_workers(on_loop);
  // The io thread is gone: close what is left from here. Sessions still
  // referenced by pending operations are destroyed with the io_context.
  boost::beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->waiting.clear();
  impl_->unauthenticated.clear();
  impl_->idle.clear();
  impl_->events->drop_listeners();
  std::lock_guard lock(impl_->bridge_file_mutex);
  if (!impl_->bridge_file.empty()) {
    // Another instance may have written its own bridge.json in this folder since; the file is
    // removed only while it still holds this token.
    auto info = read_bridge_info(impl_->bridge_file.parent_path());
    if (info && info->token == impl_->token) {
      std::error_code ignored_io;
      std::filesystem::remove(impl_->bridge_file, ignored_io);
    }
  }
}

}  // namespace tarsk::platform
