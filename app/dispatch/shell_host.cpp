#include "app/dispatch/shell_host.hpp"

#include <atomic>
#include <optional>

#include "app/state/managed_state.hpp"
#include "platform/bridge.hpp"
#include "platform/headless_host.hpp"
#include "platform/signals.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {

namespace {

// Forwards events to the bridge once it exists (the dispatcher is built
// before the bridge, which needs the dispatcher's invoke handler).
class BridgeEvents final : public platform::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (auto* target = target_.load()) target->emit(event, payload);
  }
  void set_target(platform::EventSink* target) { target_.store(target); }

 private:
  std::atomic<platform::EventSink*> target_{nullptr};
};

}  // namespace

struct ShellHost::Parts {
  Parts(const ShellHostOptions& options, platform::MainLoop& loop)
      : workers(options.workers),
        windows(std::vector{platform::HeadlessWindowHost::main_window_config()}, &loop),
        tray(&loop),
        notifier(options.echo_messages) {}

  platform::WorkerPool workers;
  platform::HeadlessWindowHost windows;
  platform::HeadlessTrayHost tray;
  platform::HeadlessNotifier notifier;
  BridgeEvents events;
  std::optional<Dispatcher> dispatcher;
  std::unique_ptr<platform::Bridge> bridge;
};

ShellHost::ShellHost(ShellHostOptions options, CommandTable table)
    : options_(std::move(options)), table_(std::move(table)) {
  parts_ = std::make_unique<Parts>(options_, loop_);
  app_.loop = &loop_;
  app_.workers = &parts_->workers;
  app_.events = &parts_->events;
  app_.windows = &parts_->windows;
  app_.tray = &parts_->tray;
  app_.notifier = &parts_->notifier;
  app_.states = options_.states ? options_.states : &managed_state();
  parts_->dispatcher.emplace(table_, app_);
}

ShellHost::~ShellHost() {
  if (parts_->bridge) parts_->bridge->stop();
  parts_->events.set_target(nullptr);
  parts_->workers.shutdown();
}

std::expected<std::unique_ptr<ShellHost>, std::string> ShellHost::start(ShellHostOptions options,
                                                                        CommandTable table) {
  std::unique_ptr<ShellHost> host(new ShellHost(std::move(options), std::move(table)));
  platform::BridgeOptions bridge_options;
  bridge_options.home = host->options_.home;
  bridge_options.event_buffer = host->options_.event_buffer;
  auto bridge = platform::Bridge::start(std::move(bridge_options),
                                        make_invoke_handler(host->loop_, *host->parts_->dispatcher));
  if (!bridge) return std::unexpected(bridge.error());
  host->parts_->bridge = std::move(*bridge);
  host->parts_->events.set_target(host->parts_->bridge.get());
  return host;
}

platform::WorkerPool& ShellHost::workers() { return parts_->workers; }
platform::Bridge& ShellHost::bridge() { return *parts_->bridge; }
platform::HeadlessWindowHost& ShellHost::windows() { return parts_->windows; }
platform::HeadlessTrayHost& ShellHost::tray() { return parts_->tray; }
platform::HeadlessNotifier& ShellHost::notifier() { return parts_->notifier; }

int ShellHost::run(platform::MainLoop::RunEventHandler on_run_event) {
  std::optional<platform::ExitSignalWatcher> signals;
  if (options_.watch_signals) signals.emplace(loop_);
  int code = loop_.run(std::move(on_run_event));
  signals.reset();
  parts_->bridge->stop();
  parts_->workers.shutdown();
  return code;
}

}  // namespace tarsk::app
