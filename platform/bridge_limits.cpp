// What the bridge bounds: connections that have not shown the token (each
// has a short time for its head, and the oldest goes when there are too
// many), connections that wait idle (closed after the idle time, and first
// when descriptors run out), the time a body or an answer may take on the
// wire, and accepting while out of descriptors (a growing pause, logged at
// most once a second).

#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>

#include "base/log.hpp"
#include "platform/bridge_connection.hpp"
#include "platform/bridge_impl.hpp"

namespace tarsk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using bridge_detail::HttpSession;
using bridge_detail::kBridgeTarget;

void Bridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped.load()) return;
      return accept_failed(ec);
    }
    accept_delay = std::chrono::milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), this)->start();
    accept();
  });
}

// Out of descriptors (or memory), accepting again at once would fail again
// at once: wait a little, longer each time, and say so at most once a
// second.
void Bridge::Impl::accept_failed(const beast::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  // Out of descriptors with connections that only wait: the longest idle
  // one makes room, and accepting goes on at once.
  if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && close_oldest_idle()) {
    if (now - last_idle_report >= std::chrono::seconds(1)) {
      base::log::warn(kBridgeTarget,
                      "out of descriptors: closed the longest idle connection ({} more since "
                      "the last report)",
                      unreported_idle_closes);
      last_idle_report = now;
      unreported_idle_closes = 0;
    } else {
      ++unreported_idle_closes;
    }
    return accept();
  }
  if (now - last_accept_report >= std::chrono::seconds(1)) {
    if (unreported_accept_errors > 0) {
      base::log::warn(kBridgeTarget, "accept failed: {} ({} more failures since the last report)",
                      ec.message(), unreported_accept_errors);
    } else {
      base::log::warn(kBridgeTarget, "accept failed: {}", ec.message());
    }
    last_accept_report = now;
    unreported_accept_errors = 0;
  } else {
    ++unreported_accept_errors;
  }
  accept_delay =
      std::clamp(accept_delay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  accept_timer.expires_after(accept_delay);
  accept_timer.async_wait([this](beast::error_code wait_error) {
    if (wait_error || stopped.load()) return;
    accept();
  });
}

bool Bridge::Impl::close_oldest_idle() {
  while (!idle.empty()) {
    auto oldest = idle.front().lock();
    if (!oldest) {
      idle.pop_front();
      idle_count.store(idle.size());
      continue;
    }
    oldest->evict();  // takes it off the list
    return true;
  }
  return false;
}

namespace bridge_detail {

// What a connection that will not be read from again takes in, at most,
// before it closes.
constexpr std::size_t kDrainLimit = 1024 * 1024;

void HttpSession::start() {
  auto& list = bridge_->unauthenticated;
  while (!list.empty() && list.size() >= bridge_->options.max_unauthenticated) {
    auto oldest = list.front().lock();
    list.pop_front();
    bridge_->unauthenticated_count.store(list.size());
    if (oldest) {
      oldest->listed_ = false;
      oldest->evict();
    }
  }
  list.push_back(weak_from_this());
  listed_ = true;
  place_ = std::prev(list.end());
  bridge_->unauthenticated_count.store(list.size());
  read_head();
}

void HttpSession::unlist() {
  if (!listed_) return;
  listed_ = false;
  bridge_->unauthenticated.erase(place_);
  bridge_->unauthenticated_count.store(bridge_->unauthenticated.size());
}

void HttpSession::list_idle() {
  if (idle_listed_) return;
  bridge_->idle.push_back(weak_from_this());
  idle_place_ = std::prev(bridge_->idle.end());
  idle_listed_ = true;
  bridge_->idle_count.store(bridge_->idle.size());
}

void HttpSession::unlist_idle() {
  if (!idle_listed_) return;
  idle_listed_ = false;
  bridge_->idle.erase(idle_place_);
  bridge_->idle_count.store(bridge_->idle.size());
}

void HttpSession::evict() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  shut();
}

// Moving the deadline later, as every request on a kept connection does,
// costs nothing: the timer stays armed for the earlier time and, when it
// fires, waits again for the rest. Only a deadline earlier than the armed
// one re-arms it.
void HttpSession::set_deadline(Clock::duration within) {
  deadline_ = Clock::now() + within;
  if (!armed_ || timer_.expiry() > deadline_) arm(deadline_);
}

void HttpSession::clear_deadline() { deadline_ = Clock::time_point::max(); }

void HttpSession::stop_deadline() {
  clear_deadline();
  armed_ = false;
  timer_.cancel();
}

void HttpSession::arm(Clock::time_point at) {
  armed_ = true;
  timer_.expires_at(at);  // a wait under way ends as aborted
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void HttpSession::on_timer() {
  armed_ = false;
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return arm(deadline_);
  shut();
}

// What the client still sends is read and thrown away for a moment, so
// that closing does not reset the connection before the client has read
// the answer.
void HttpSession::linger_close() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(std::chrono::seconds(2));
  drain();
}

void HttpSession::drain() {
  socket_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kDrainLimit) return self->close();
                            self->drain();
                          });
}

}  // namespace bridge_detail

}  // namespace tarsk::platform
