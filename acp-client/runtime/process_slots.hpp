#pragma once

// The shared parts of an agent process that its connection task fills and
// the session runtime reads: the startup status, the metadata and connection
// slots, and the keep-alive channel.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/schema/agent_capabilities.hpp"
#include "acp-client/schema/session_config.hpp"
#include "base/sync/fifo.hpp"
#include "base/sync/watch.hpp"

namespace tarsk::acp {

// The value of a process's status channel: Starting until the initialize
// handshake ends; Ready once the metadata and connection slots are filled;
// Failed with the text shown to the user.
struct AgentStartupStatus {
  enum class Kind { Starting, Ready, Failed };
  Kind kind = Kind::Starting;
  std::string text;

  static AgentStartupStatus starting() { return {Kind::Starting, {}}; }
  static AgentStartupStatus ready() { return {Kind::Ready, {}}; }
  static AgentStartupStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const AgentStartupStatus&) const = default;
};

using StatusSender = base::sync::WatchSender<AgentStartupStatus>;
using StatusReceiver = base::sync::WatchReceiver<AgentStartupStatus>;

// What a process keeps from its initialize answer.
struct AgentMetadata {
  // Empty after the handshake; the launch-option discovery may add options.
  std::vector<schema::SessionConfigOption> launch_options;
  schema::AgentCapabilities agent_capabilities;
  // The answer's "_meta" object.
  std::optional<base::json::JsonBox> meta;
};

// A value behind its own lock, empty until filled. Held only to read or
// replace the content, never across a wait.
template <typename T>
class Slot {
 public:
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool filled() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

using MetadataSlot = Slot<AgentMetadata>;
using ConnectionSlot = Slot<jsonrpc::ConnectionContext>;

// The keep-alive channel: the process record holds its senders, the
// initialize handshake its receiver. Items are dropped unread; the
// connection stays open until every sender is gone, and a sender sees the
// channel closed once the connection is over.
struct KeepAlive {};
using KeepAliveSender = base::sync::FifoSender<KeepAlive>;
using KeepAliveReceiver = base::sync::FifoReceiver<KeepAlive>;

}  // namespace tarsk::acp
