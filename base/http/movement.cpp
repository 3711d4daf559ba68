/*
 * Measures whether transfers still make progress and words the timeout errors for those that do
 * not. LinkQueues::account works out from each socket's send queue how much has left it and adds
 * that to the transfers' drained counts. check_movement compares a transfer's moved() total with
 * two separate limits, a low-speed window and a rate floor, and tells the caller how soon to check
 * again. The error builders and the is_ functions share the text prefixes, which is how the two
 * kinds of timeout are told apart.
 */
#include "base/http/movement.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <string_view>

namespace tarsk::base::http {
namespace {

// How the low-speed window's error begins (libcurl's words for its own).
constexpr std::string_view kLowSpeedText = "Operation too slow. ";
constexpr std::string_view kRateFloorText = "Transfer too slow to finish: ";

std::string seconds_text(std::chrono::milliseconds window) {
  return fmt::format("{:g}", static_cast<double>(window.count()) / 1000.0);
}

// Whether fewer than `rate` bytes a second moved over `elapsed`.
bool below(std::uint64_t moved, std::uint64_t rate, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Strictly less, so the exact rate passes: at 100 bytes a second over 30 seconds, 2999 bytes are
  // below and 3000 are not.
  return static_cast<double>(moved) < static_cast<double>(rate) * seconds;
}

}  // namespace

std::optional<std::uint64_t> queued_bytes(int fd) {
  int queued = 0;
  // For a TCP socket SIOCOUTQ also counts bytes sent but not yet acknowledged.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

void LinkQueues::account(const std::vector<Transfer*>& transfers) {
  for (auto& [fd, queue] : queues_) queue.seen = false;
  // Holds pointers into queues_ while later lookups may still insert, so that container must keep
  // its elements in place.
  std::vector<std::pair<Transfer*, Queue*>> carried;
  carried.reserve(transfers.size());
  for (Transfer* transfer : transfers) {
    const int fd = transfer->exchange ? transfer->exchange->link_socket() : -1;
    if (fd < 0) {
      transfer->link_fd = -1;
      continue;
    }
    Queue& queue = queues_[fd];
    queue.seen = true;
    const std::uint64_t sent = transfer->exchange->sent_bytes();
    std::uint64_t handed = sent > transfer->link_sent ? sent - transfer->link_sent : 0;
    transfer->link_sent = sent;
    // Positions are offsets into one socket's stream, so they start over when the transfer moves
    // to another socket.
    if (fd != transfer->link_fd) {
      transfer->link_fd = fd;
      transfer->link_position = 0;
      // Its request's head went out on this socket as well: one byte here,
      // so that a request without a body has its place in the queue too.
      if (!transfer->head_delivered) handed += 1;
    }
    if (handed > 0) {
      queue.handed += handed;
      // The transfer's latest bytes end at the queue's running total, so they are gone once `left`
      // reaches this position.
      transfer->link_position = queue.handed;
    }
    // The kernel is asked only about sockets on which a transfer still has bytes to wait for.
    if (!transfer->head_delivered && transfer->link_position > queue.left) queue.waiting = true;
    carried.emplace_back(transfer, &queue);
  }
  for (auto& [fd, queue] : queues_) {
    // Set before the skip below, so that a queue not asked about shows no progress in the
    // crediting loop.
    queue.left_before = queue.left;
    if (!queue.waiting) continue;
    queue.waiting = false;
    // The queue holds what the transport added (headers, framing, TLS) as
    // well, so what has left is if anything taken too small: a transfer is
    // then moved a little longer, never cut short.
    if (const auto queued = queued_bytes(fd); queued && queue.handed > *queued)
      queue.left = std::max(queue.left, queue.handed - *queued);
  }
  for (auto& [transfer, queue] : carried) {
    if (transfer->head_delivered || queue->left <= queue->left_before ||
        transfer->link_position <= queue->left_before) {
      continue;
    }
    // Progress counts only up to the transfer's own position: if `left` goes from 400 to 700 and
    // the position is 600, it gains 200. Bytes of other transfers ahead of it on the same socket
    // count as well.
    transfer->drained += std::min(queue->left, transfer->link_position) - queue->left_before;
  }
  std::erase_if(queues_, [](const auto& entry) { return !entry.second.seen; });
}

Movement check_movement(Transfer& transfer, Clock::time_point now, Clock::duration& next) {
  const HttpRequest& r = transfer.request;
  const std::uint64_t moved = transfer.moved();
  if (moved != transfer.moved_seen) {
    transfer.moved_seen = moved;
    transfer.moved_at = now;
  }
  Clock::duration wait = movement_check_step(r);
  if (r.low_speed_limit != 0 && r.low_speed_window.count() > 0) {
    const Clock::duration silent = now - transfer.moved_at;
    if (silent >= r.low_speed_window) return Movement::Stalled;
    wait = std::min<Clock::duration>(wait, r.low_speed_window - silent);
    // A limit of 1 is covered by the silence test above. Higher limits also need the average over
    // the window.
    if (r.low_speed_limit > 1) {
      const Clock::duration elapsed = now - transfer.window_start;
      if (elapsed >= r.low_speed_window) {
        if (below(moved - transfer.window_base, r.low_speed_limit, elapsed))
          return Movement::Stalled;
        // Windows follow one another rather than slide. The average uses the real elapsed time, so
        // a late check asks for proportionally more bytes.
        transfer.window_start = now;
        transfer.window_base = moved;
      } else {
        wait = std::min<Clock::duration>(wait, r.low_speed_window - elapsed);
      }
    }
  }
  // The floor keeps its own start and base, so restarting one window leaves the other alone.
  if (r.rate_floor != 0 && r.rate_floor_window.count() > 0) {
    const Clock::duration elapsed = now - transfer.floor_start;
    if (elapsed >= r.rate_floor_window) {
      if (below(moved - transfer.floor_base, r.rate_floor, elapsed)) return Movement::TooSlow;
      transfer.floor_start = now;
      transfer.floor_base = moved;
    } else {
      wait = std::min<Clock::duration>(wait, r.rate_floor_window - elapsed);
    }
  }
  // Only ever lowered, so one variable can collect the earliest check over several transfers. It
  // stays untouched when the transfer has failed.
  next = std::min(next, wait);
  return Movement::Moving;
}

HttpError stalled_error(const HttpRequest& r) {
  return HttpError{HttpError::Kind::Timeout,
                   fmt::format("{}Less than {} bytes/sec transferred the last {} seconds",
                               kLowSpeedText, r.low_speed_limit, seconds_text(r.low_speed_window))};
}

HttpError too_slow_error(const HttpRequest& r) {
  return HttpError{HttpError::Kind::Timeout,
                   fmt::format("{}less than {} bytes/sec on average over the last {} seconds",
                               kRateFloorText, r.rate_floor, seconds_text(r.rate_floor_window))};
}

bool is_low_speed_timeout(const HttpError& error) {
  return error.kind == HttpError::Kind::Timeout && error.message.starts_with(kLowSpeedText);
}

bool is_rate_floor_timeout(const HttpError& error) {
  return error.kind == HttpError::Kind::Timeout && error.message.starts_with(kRateFloorText);
}

}  // namespace tarsk::base::http
