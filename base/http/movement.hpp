#pragma once

// How far each transfer of an engine has moved, for its low-speed window
// and its rate floor (request.hpp). The engine looks at its transfers every
// `movement_check_step` (transfer.hpp) on its own thread:
//
// - what a transfer took and handed to its socket moves it;
// - so do the bytes that leave its socket while some of its own wait there
//   (the socket's unsent and unacknowledged amount, SIOCOUTQ, falls): the
//   kernel's and the peer's buffers hold seconds of a slow link, and an
//   upload's last bytes leave long after they were handed over. A socket
//   may carry several transfers at once (HTTP/2 streams of one connection),
//   so the bytes handed to it are numbered in the order they were seen, and
//   a fall of its queue moves each transfer whose last byte was still in it,
//   by the part of the fall up to that byte. An upload whose bytes are
//   leaving is never given up because a listing shares its connection, nor
//   is the listing whose request waits behind the upload's bytes;
// - silence is measured from the last movement seen, whatever happened
//   before it, so a request that goes silent fails about one window after
//   its last byte (within one check step).
//
// The queue is read (one ioctl per socket and check) only while a transfer
// that has not had its answer's head yet may have bytes in it; starting a
// request or resuming a streamed answer reads nothing.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/http/transfer.hpp"

namespace tarsk::base::http {

// The sockets of an engine's transfers, and how much of what each was handed
// has left it. Engine thread only.
class LinkQueues {
 public:
  // Adds to the `drained` of each of `transfers` the bytes that left its
  // socket since the last call while some of its own waited there.
  void account(const std::vector<Transfer*>& transfers);

 private:
  struct Queue {
    std::uint64_t handed = 0;  // bytes seen handed to the socket, all transfers
    std::uint64_t left = 0;    // of those, how many have left it
    std::uint64_t left_before = 0;
    bool seen = false;
    bool waiting = false;
  };
  std::unordered_map<int, Queue> queues_;
};

enum class Movement { Moving, Stalled, TooSlow };

// Looks at one transfer at `now` (after `LinkQueues::account`): notes its
// movement and rolls its windows; lowers `next` to when it must be looked
// at again.
Movement check_movement(Transfer& transfer, Clock::time_point now, Clock::duration& next);

// "Operation too slow. Less than {limit} bytes/sec transferred the last
// {window} seconds" (`is_low_speed_timeout`), and the rate floor's "Transfer
// too slow to finish: less than {floor} bytes/sec on average over the last
// {window} seconds" (`is_rate_floor_timeout`); both Timeout.
HttpError stalled_error(const HttpRequest& request);
HttpError too_slow_error(const HttpRequest& request);

}  // namespace tarsk::base::http
