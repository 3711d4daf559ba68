/*
 * Puts the shell together and takes it down again. The constructor builds the pool, the hosts and
 * the dispatcher and fills the `AppHandle` with pointers to them; `start_bridge` then connects the
 * bridge to the dispatcher in one direction and to the event sink in the other. `run` lends the
 * calling thread to the main loop and shuts down when it ends. Teardown begins with the bridge, so
 * that no new invocation comes in while the task threads and the workers are being waited for.
 */
#include "app/dispatch/shell_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "app/dispatch/readiness_gate.hpp"
#include "app/state/managed_state.hpp"
#include "base/log.hpp"
#include "platform/bridge.hpp"
#include "platform/clipboard.hpp"
#include "platform/headless_host.hpp"
#include "platform/signals.hpp"
#include "platform/status_notifier_tray.hpp"
#include "platform/task_threads.hpp"
#include "platform/worker_pool.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace tarsk::app {

namespace detail {

// Forwards events to the bridge once it runs (the dispatcher is built before
// the bridge, which needs the dispatcher's invoke handler).
class BridgeEvents final : public platform::EventSink {
 public:
  // An event emitted while no target is set is dropped, not kept. The target is atomic because it
  // is set on one thread while commands may emit on others; it is loaded once per call, so the
  // test and the use see the same pointer.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (auto* target = target_.load()) target->emit(event, payload);
  }
  void emit_to(std::string_view window, std::string_view event,
               const nlohmann::ordered_json& payload) override {
    if (auto* target = target_.load()) target->emit_to(window, event, payload);
  }
  void set_target(platform::EventSink* target) { target_.store(target); }

 private:
  std::atomic<platform::EventSink*> target_{nullptr};
};

}  // namespace detail

namespace {

// An empty list becomes one entry, the main window's; a list with entries is passed on unchanged.
std::vector<platform::WindowConfig> window_entries(std::vector<platform::WindowConfig> configs) {
  if (configs.empty()) configs.push_back(platform::HeadlessWindowHost::main_window_config());
  return configs;
}

}  // namespace

// The parts that need types the header only declares, or keeps out of sight. Members are destroyed
// in reverse order: the bridge goes first, then the dispatcher its invoke handler refers to, and
// the workers that run its loop go last. Keep that in mind when moving a member.
struct ShellHost::Parts {
  // One thread is added for the bridge's loop: `workers = 2` makes a pool of 3, so two commands
  // can run while the loop still has a thread. The window entries and the notifier are moved out
  // of `options`, so `options_` no longer holds them afterwards.
  Parts(ShellHostOptions& options, platform::MainLoop& loop)
      : workers((options.workers != 0 ? options.workers : platform::WorkerPool::default_size()) +
                1),
        windows(window_entries(std::move(options.windows)), &loop),
        tray(&loop),
        notifier(options.notifier
                     ? std::move(options.notifier)
                     : std::make_shared<platform::HeadlessNotifier>(options.echo_messages)) {
    // Under X11 the monitors, the pointer and the clipboard are the
    // desktop's; without a display they are the host's own.
    if (platform::x11::X11Desktop::display_available()) {
      windows.set_screen(std::make_shared<platform::x11::X11Desktop>());
      clipboard = std::make_shared<platform::x11::X11Clipboard>();
    } else {
      clipboard = std::make_shared<platform::MemoryClipboard>();
    }
  }

  platform::WorkerPool workers;
  platform::TaskThreads threads;
  platform::HeadlessWindowHost windows;
  platform::HeadlessTrayHost tray;
  std::unique_ptr<platform::StatusNotifierTrayHost> session_tray;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::Clipboard> clipboard;
  detail::BridgeEvents events;
  std::optional<Dispatcher> dispatcher;
  std::unique_ptr<platform::Bridge> bridge;
};

// `app_` points into `loop_` and `*parts_`, which stay at one address for the host's whole life,
// as the host can't be copied. The dispatcher is built last because it is given `app_` and needs
// it filled in.
ShellHost::ShellHost(ShellHostOptions options, CommandTable table)
    : options_(std::move(options)), table_(std::move(table)) {
  parts_ = std::make_unique<Parts>(options_, loop_);
  app_.loop = &loop_;
  app_.workers = &parts_->workers;
  app_.threads = &parts_->threads;
  app_.events = &parts_->events;
  app_.windows = &parts_->windows;
  app_.tray = &parts_->tray;
  if (options_.session_bus_tray) {
    std::string why;
    // Without a connection the result is null and `why` holds the reason. That is not an error:
    // `app_.tray` already points to the headless tray and simply stays there.
    parts_->session_tray = platform::StatusNotifierTrayHost::connect(&loop_, &why);
    if (parts_->session_tray) {
      app_.tray = parts_->session_tray.get();
    } else {
      base::log::info("tarsk_lib::tray", "No session bus tray ({}); the tray is headless", why);
    }
  }
  app_.notifier = parts_->notifier.get();
  app_.clipboard = parts_->clipboard.get();
  app_.states = options_.states ? options_.states : &managed_state();
  parts_->dispatcher.emplace(table_, app_, options_.filter_command_names);
}

// Covers a host that never went through `run` as well as one that did. The bridge stops first,
// then events lose their target, then running tasks are waited for. These are the calls without a
// time limit, whatever `task_wait_limit` says.
ShellHost::~ShellHost() {
  if (parts_->bridge) parts_->bridge->stop();
  parts_->events.set_target(nullptr);
  parts_->threads.shutdown();
  parts_->workers.shutdown();
}

std::unique_ptr<ShellHost> ShellHost::create(ShellHostOptions options, CommandTable table) {
  return std::unique_ptr<ShellHost>(new ShellHost(std::move(options), std::move(table)));
}

// When the bridge fails to start, the host built here is destroyed on the way out and the caller
// gets only the error text.
std::expected<std::unique_ptr<ShellHost>, std::string> ShellHost::start(ShellHostOptions options,
                                                                        CommandTable table) {
  auto host = create(std::move(options), std::move(table));
  if (auto started = host->start_bridge(); !started) return std::unexpected(started.error());
  return host;
}

// The options are copied from `options_`, not moved. If the bridge can't start, `parts_->bridge`
// stays null and events go on being dropped.
std::expected<void, std::string> ShellHost::start_bridge() {
  if (parts_->bridge) return std::unexpected(std::string("the bridge is running already"));
  platform::BridgeOptions bridge_options;
  bridge_options.home = options_.home;
  bridge_options.publish_later = options_.publish_bridge_later;
  bridge_options.event_buffer = options_.event_buffer;
  bridge_options.assets = options_.assets;
  bridge_options.content_security_policy = options_.content_security_policy;
  // The loop runs on the workers, so that a task command runs on the worker
  // that read it whenever another is free to take the loop over.
  bridge_options.loop_workers = &parts_->workers;
  if (options_.media) {
    bridge_options.media = [this, serve = options_.media](platform::MediaRequest request,
                                                          platform::MediaResponder respond) {
      // The task gets its own copy of `respond`, so the original is still there to answer with a
      // 500 if the pool doesn't take the task. Without that branch the request would be left
      // without an answer.
      const bool queued = parts_->workers.spawn(
          [serve, request = std::move(request), respond]() { respond(serve(request)); });
      if (!queued) {
        respond({500,
                 {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                 "media unavailable"});
      }
    };
  }
  // The invoke handler ties the pieces together: the main loop, the dispatcher, the filter, the
  // readiness gate and the watch. It refers to the dispatcher inside `parts_`, which is why that
  // has to exist before the bridge does.
  auto bridge = platform::Bridge::start(
      std::move(bridge_options),
      make_invoke_handler(loop_, *parts_->dispatcher, options_.invoke_filter, options_.readiness,
                          options_.invocation_watch));
  if (!bridge) return std::unexpected(bridge.error());
  parts_->bridge = std::move(*bridge);
  // Done last, so that the sink never points to a bridge that failed to start. From here on,
  // events emitted through `app_.events` reach the bridge.
  parts_->events.set_target(parts_->bridge.get());
  return {};
}

std::expected<void, std::string> ShellHost::publish_bridge() {
  if (!parts_->bridge) return std::unexpected(std::string("the bridge is not running"));
  return parts_->bridge->publish();
}

platform::WorkerPool& ShellHost::workers() { return parts_->workers; }
platform::Bridge& ShellHost::bridge() { return *parts_->bridge; }
platform::HeadlessWindowHost& ShellHost::windows() { return parts_->windows; }
platform::HeadlessTrayHost& ShellHost::tray() { return parts_->tray; }
platform::Notifier& ShellHost::notifier() { return *parts_->notifier; }

// The signal watcher exists only while the loop runs: it is made just before and removed before
// `shutdown`, so it no longer acts on the loop while tasks are being waited for.
int ShellHost::run(platform::MainLoop::RunEventHandler on_run_event) {
  std::optional<platform::ExitSignalWatcher> signals;
  if (options_.watch_signals) signals.emplace(loop_);
  int code = loop_.run(std::move(on_run_event));
  signals.reset();
  shutdown();
  return code;
}

void ShellHost::shutdown() {
  if (parts_->bridge) parts_->bridge->stop();
  // The limit covers the task threads and the workers together. With 500 ms, if the threads take
  // 200 ms, the workers get the 300 ms left; if the threads use it all up, `left` may fall below
  // zero and is raised to 0. With no limit set, both are waited for until they finish.
  if (options_.task_wait_limit) {
    // One limit for both.
    const auto deadline = std::chrono::steady_clock::now() + *options_.task_wait_limit;
    parts_->threads.shutdown_within(*options_.task_wait_limit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    parts_->workers.shutdown_within(std::max(left, std::chrono::milliseconds(0)));
  } else {
    parts_->threads.shutdown();
    parts_->workers.shutdown();
  }
}

}  // namespace tarsk::app
