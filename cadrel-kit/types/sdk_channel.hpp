#pragma once

// The bounded channel that carries a run's SDKMessage values to its caller.
//
//   auto [events, receiver] = sdk_channel(100);
//   // engine side, any number of copies of `events`, any threads:
//   events.send(sdk::Progress{"…"}, abort);
//   // caller side, one thread:
//   while (auto message = receiver.recv()) …;   // none once every sender is gone
//
// Guarantees:
// - messages arrive in the order each sender sent them;
// - `send` waits while the channel is full; a receiver that has been dropped
//   makes every send return Closed at once (the message is dropped), so an
//   engine whose caller stopped listening goes on until its abort signal;
// - the receiver sees the end (`recv` gives none) once the last sender copy
//   is gone and the channel is empty.
// A default-constructed sender has no channel: it drops every message and
// answers Closed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "cadrel-kit/types/sdk_message.hpp"

namespace cadrel {

struct SdkChannelState;

enum class SendStatus {
  Sent,
  Closed,    // the receiver is gone (or there is no channel)
  Aborted,   // the stop token was set first
  Full,      // try_send: no room right now
  TimedOut,  // send_within: no room before the limit
};

class SdkSender {
 public:
  SdkSender() = default;
  explicit SdkSender(std::shared_ptr<SdkChannelState> state);
  SdkSender(const SdkSender& other);
  SdkSender(SdkSender&& other) noexcept;
  SdkSender& operator=(const SdkSender& other);
  SdkSender& operator=(SdkSender&& other) noexcept;
  ~SdkSender();

  // True when the sender has a channel.
  explicit operator bool() const { return state_ != nullptr; }

  // Puts the message into the channel, waiting while it is full. A message
  // that finds room is sent even when `stop` is already set; only a wait for
  // room is given up (Aborted) when `stop` is requested.
  SendStatus send(SDKMessage message, std::stop_token stop = {}) const;

  // As `send`, but `stop` is looked at first: when it is set, nothing is
  // sent (Aborted) even when there is room.
  SendStatus send_unless_stopped(SDKMessage message, std::stop_token stop) const;

  // Puts the message into the channel only when there is room now.
  SendStatus try_send(SDKMessage message) const;

  // As `send`, giving up (TimedOut) when no room was found within `limit`.
  SendStatus send_within(SDKMessage message, std::chrono::milliseconds limit) const;

  // True once the receiver has been dropped (or there is no channel).
  bool is_closed() const;

 private:
  void release();
  std::shared_ptr<SdkChannelState> state_;
};

class SdkReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SdkReceiver(std::shared_ptr<SdkChannelState> state);
  SdkReceiver(SdkReceiver&& other) noexcept = default;
  SdkReceiver& operator=(SdkReceiver&& other) noexcept;
  SdkReceiver(const SdkReceiver&) = delete;
  SdkReceiver& operator=(const SdkReceiver&) = delete;
  // Closes the channel: later sends answer Closed.
  ~SdkReceiver();

  // The next message, waiting until `deadline` at most. None when the
  // deadline passed or when every sender is gone and nothing is left
  // (`finished()` tells the two apart).
  std::optional<SDKMessage> recv(Clock::time_point deadline = Clock::time_point::max());
  // True once every sender is gone and the channel is empty.
  bool finished() const;

 private:
  void close();
  std::shared_ptr<SdkChannelState> state_;
};

// A channel with room for `capacity` messages (at least 1).
std::pair<SdkSender, SdkReceiver> sdk_channel(std::size_t capacity);

}  // namespace cadrel
