#pragma once

// A conversation in a window of its own, "conversation-popout:{id}", showing
// the interface's page; its label is what tells the page its conversation.
//   open_conversation_popout {conversationId}  brings an open pop-out forward
//       (resized, restored, shown, focused) at once; else creates it (no
//       decorations, minimizable and maximizable, the application icon, nine
//       tenths of the main window's logical size, centred) and answers once
//       its page reports ready, or after 8 seconds (the window stays)
//   report_conversation_popout_ready {conversationId}  the page has loaded
// A second open of the same conversation while the first one waits lets the
// first answer at once. Ids: 1 to 128 bytes, an ASCII letter or digit first,
// then ASCII letters, digits, "-", "/", ":" and "_"; others are "invalid
// conversation id".

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::chrono::milliseconds kPopoutReadyWait{8000};
inline constexpr double kPopoutMinWidth = 720;
inline constexpr double kPopoutMinHeight = 480;

bool is_valid_popout_conversation_id(std::string_view id);

// The pop-out's logical size: 0.9 of the main window's inner size divided by
// its scale (at least 0.1; 1 when unreadable), each side at least 1;
// 1080 x 720 without a main window or its size.
std::pair<double, double> popout_size(platform::WindowHost* windows);

// One opener's ready signal: fired once, kept fired.
class PopoutReadySignal {
 public:
  void fire();
  // True when fired before the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable fired_;
  bool done_ = false;
};

// The state record: conversation id -> the waiting opener's signal.
class PopoutReadyRegistry {
 public:
  // Stores `signal` under `id`, firing the one it replaces.
  void put(const std::string& id, std::shared_ptr<PopoutReadySignal> signal);
  // Removes the entry under `id` when it is `signal`.
  void remove(const std::string& id, const std::shared_ptr<PopoutReadySignal>& signal);
  // Takes the entry under `id` and fires it; false when there was none.
  bool fire(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PopoutReadySignal>, std::less<>> waiting_;
};

std::vector<CommandSpec> conversation_popout_commands();

// Tests shorten the ready wait.
void set_popout_ready_wait_for_testing(std::optional<std::chrono::milliseconds> wait);

}  // namespace tarsk::app
