/*
 * Opens a conversation in its own window and holds the opener's answer until the page reports in
 * or the wait runs out. The opener files a signal under the conversation id, builds the window and
 * blocks on the signal; the page's report, running on another thread, takes the signal out of the
 * shared registry and fires it. Filing must come before building, or an early report would find
 * nobody waiting. A signal belongs to one opener, and a newer opener for the same id releases the
 * older one.
 */
#include "app/window_lifecycle/conversation_popout.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "app/tray/app_icon.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"

namespace tarsk::app {

namespace {

// Zero means no override. Atomic because a test may set it while an opener on another thread reads
// it.
std::atomic<std::int64_t> wait_override_ms{0};

std::chrono::milliseconds ready_wait() {
  const std::int64_t shortened = wait_override_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kPopoutReadyWait;
}

// Written out because `std::isalnum` depends on the locale and is undefined for negative `char`
// values, such as UTF-8 bytes can be.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Opener and report must reach the same registry, so when the app's state yields none, one
// process-wide instance serves both.
std::shared_ptr<PopoutReadyRegistry> registry(const AppHandle& app) {
  if (auto found = managed_or_new<PopoutReadyRegistry>(app)) return found;
  static auto fallback = std::make_shared<PopoutReadyRegistry>();
  return fallback;
}

CommandResult popout_answer(const platform::HostResult<void>& outcome) {
  if (!outcome) return std::unexpected(CommandError(outcome.error()));
  return CommandOutput();
}

CommandResult open_conversation_popout(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("conversationId"));
  const AppHandle& app = ctx.app();
  auto ready = registry(app);
  auto signal = std::make_shared<PopoutReadySignal>();
  // From here on each early return removes the signal again, so no entry outlives its opener.
  ready->put(id, signal);
  if (!is_valid_popout_conversation_id(id)) {
    ready->remove(id, signal);
    return std::unexpected(CommandError("invalid conversation id"));
  }
  if (app.windows == nullptr) {
    ready->remove(id, signal);
    return std::unexpected(CommandError("there are no windows"));
  }
  const std::string label = std::string(kPopoutLabelPrefix) + id;
  const auto [width, height] = popout_size(app.windows);

  // An open window is only brought forward, with no wait. Resizing, centring and restoring may
  // fail unnoticed; showing and focusing decide the answer, and focus is tried only after a
  // successful show.
  if (auto window = app.windows->get_window(label)) {
    (void)window->set_size(width, height);
    (void)window->center();
    (void)window->unminimize();
    auto shown = window->show();
    if (shown) shown = window->set_focus();
    ready->remove(id, signal);
    return popout_answer(shown);
  }

  platform::WindowConfig config;
  config.label = label;
  config.url = "index.html";
  config.title = "Tarsk";
  config.width = width;
  config.height = height;
  config.min_width = kPopoutMinWidth;
  config.min_height = kPopoutMinHeight;
  config.visible = true;
  auto built = app.windows->build_window(config);
  if (!built) {
    ready->remove(id, signal);
    return std::unexpected(CommandError(built.error()));
  }
  platform::Window& window = **built;
  (void)window.set_decorations(false);
  (void)window.set_minimizable(true);
  (void)window.set_maximizable(true);
  sync_app_icon_on_window(app, window);
  (void)window.set_size(width, height);
  (void)window.center();
  // The window stays whether or not its page reports in time.
  if (!signal->wait_until(std::chrono::steady_clock::now() + ready_wait())) {
    // Needed only after a timeout, as a report has already taken the entry out. If a newer opener
    // holds the slot by now, `remove` leaves it alone.
    ready->remove(id, signal);
  }
  return CommandOutput();
}

CommandResult report_conversation_popout_ready(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("conversationId"));
  // Whether anyone was waiting is ignored, so late or repeated reports succeed. The id is just a
  // lookup key here and needs no check.
  registry(ctx.app())->fire(id);
  return CommandOutput();
}

}  // namespace

bool is_valid_popout_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !ascii_alnum(id[0])) return false;
  // The empty case is already out, so `begin() + 1` is valid; a one-character id leaves an empty
  // range, which passes.
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::pair<double, double> popout_size(platform::WindowHost* windows) {
  constexpr std::pair<double, double> kFallback{1080, 720};
  auto main = windows ? windows->get_window(kMainWindowLabel) : nullptr;
  if (!main) return kFallback;
  auto size = main->inner_size();
  if (!size) return kFallback;
  double scale = main->scale_factor().value_or(1.0);
  // Keeps the division below from a zero or tiny scale. For example, 2000 physical pixels at 1.25
  // give 2000 / 1.25 * 0.9 = 1440.
  if (scale < 0.1) scale = 0.1;
  const auto side = [scale](std::uint32_t physical) {
    return std::max(1.0, physical / scale * 0.9);
  };
  return {side(size->width), side(size->height)};
}

void PopoutReadySignal::fire() {
  {
    // Set under the lock so that a waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  fired_.notify_all();
}

bool PopoutReadySignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when the signal fired before the
  // wait began.
  return fired_.wait_until(lock, deadline, [this] { return done_; });
}

void PopoutReadyRegistry::put(const std::string& id, std::shared_ptr<PopoutReadySignal> signal) {
  std::shared_ptr<PopoutReadySignal> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = waiting_[id];
    replaced = std::exchange(slot, std::move(signal));
  }
  // Fired after the registry lock is released, so the two mutexes are never held together.
  if (replaced) replaced->fire();
}

void PopoutReadyRegistry::remove(const std::string& id,
                                 const std::shared_ptr<PopoutReadySignal>& signal) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id);
  // Compares the pointer, not just the id: an opener that was replaced must not drop its
  // successor's entry.
  if (found != waiting_.end() && found->second == signal) waiting_.erase(found);
}

bool PopoutReadyRegistry::fire(const std::string& id) {
  std::shared_ptr<PopoutReadySignal> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(id);
    if (found == waiting_.end()) return false;
    // Taking the entry out under the lock lets only one report fire it; the next one finds
    // nothing.
    taken = std::move(found->second);
    waiting_.erase(found);
  }
  taken->fire();
  return true;
}

std::vector<CommandSpec> conversation_popout_commands() {
  return {
      task_command("open_conversation_popout", open_conversation_popout),
      task_command("report_conversation_popout_ready", report_conversation_popout_ready),
  };
}

void set_popout_ready_wait_for_testing(std::optional<std::chrono::milliseconds> wait) {
  // Waits below 1 ms are raised to 1, since a stored 0 would bring back the default.
  wait_override_ms.store(wait ? std::max<std::int64_t>(1, wait->count()) : 0);
}

}  // namespace tarsk::app
