// The selection toolbar:
//   - under an Xvfb the benchmark starts, the time from a new owner of the
//     primary selection holding 1 MB of text to the monitor's Selection
//     event (the debounce left out), beside `xclip -o -selection primary`
//     reading the same text from the same owner (a whole process, so its
//     start-up, measured on a one-byte text, is printed too), interleaved
//     round by round so that machine noise hits both alike;
//   - `is_actionable_text` over 1 MB of white space and zero-width
//     characters (ns per character);
//   - a text show on the headless host, from the published observation to
//     the emitted session (microseconds);
//   - `write_toolbar_session` of a session with the six default tools
//     (nanoseconds).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/selection_text.hpp"
#include "app/selection_toolbar/x11_monitors.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarsk;
using namespace std::chrono_literals;

double run_seconds(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

app::MonitorBody idle_monitor() {
  return [](app::SelectionEventSender, std::shared_ptr<app::MonitorStop> stop,
            app::StartReport report) {
    (void)report.send(app::StartResult{});
    stop->wait();
  };
}

void BM_PrimarySelectionToEvent_BesideXclip(benchmark::State& state) {
  testing::XvfbServer server;
  if (!server.ok()) return state.SkipWithError(server.error().c_str());
  auto [sender, receiver] = app::selection_event_channel();
  auto monitors = app::start_selection_monitors(
      sender,
      {app::x11_selection_monitor(std::make_shared<app::PrimaryOwnership>()), idle_monitor()});
  if (!monitors) return state.SkipWithError(monitors.error().message.c_str());
  // Our own serving thread owns PRIMARY; each round it takes it anew.
  platform::x11::X11Clipboard owner("PRIMARY");
  std::string text(1 << 20, 'a');
  double ours = 0;
  double xclip = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    text[0] = static_cast<char>('a' + round++ % 26);  // a new text each round
    const auto start = Clock::now();
    if (!owner.write_text(text)) return state.SkipWithError("PRIMARY could not be taken");
    for (;;) {
      auto event = receiver.recv(base::sync::Wait::within(10s));
      if (!event) return state.SkipWithError("no Selection event");
      if (const auto* seen = std::get_if<app::SelectionEvent>(&*event);
          seen && seen->observation.text.size() == text.size()) {
        break;
      }
    }
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    xclip += run_seconds("xclip -o -selection primary > /dev/null");
  }
  (void)owner.write_text("x");
  (void)receiver.recv(base::sync::Wait::within(10s));
  const double startup = run_seconds("xclip -o -selection primary > /dev/null");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["xclip_ms"] = xclip / n * 1e3;
  state.counters["xclip_startup_ms"] = startup * 1e3;
  state.counters["ratio"] = ours / xclip;
  std::fprintf(stderr,
               "1 MB PRIMARY: ours %.2f ms, xclip -o %.2f ms (start-up %.2f ms), ratio %.2f\n",
               ours / n * 1e3, xclip / n * 1e3, startup * 1e3, ours / xclip);
  monitors->reset();
}
BENCHMARK(BM_PrimarySelectionToEvent_BesideXclip)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IsActionableText_BlankMegabyte(benchmark::State& state) {
  // White space and invisible characters only, about 1 MB: the whole text
  // is looked at.
  const std::string pattern = " \t\n\u00a0\u200b\u200d\ufeff\u3000\u2060\u00ad";
  std::string text;
  while (text.size() < (1u << 20)) text += pattern;
  const auto chars = static_cast<double>(base::unicode::count_code_points(text));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool actionable = app::is_actionable_text(text);
    benchmark::DoNotOptimize(actionable);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["ns_per_char"] = seconds * 1e9 / (chars * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IsActionableText_BlankMegabyte)->Unit(benchmark::kMicrosecond);

// Counts the sessions the toolbar page would receive.
class CountingSink final : public platform::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json&) override {
    if (event == "selection-toolbar://session") ++sessions;
  }
  std::atomic<std::uint64_t> sessions{0};
};

void BM_TextShow_HeadlessHost(benchmark::State& state) {
  // Each show logs its placement; writing those lines is not the show.
  const base::log::Level threshold = base::log::threshold();
  base::log::set_threshold(base::log::Level::Error);
  platform::HeadlessWindowHost windows;
  (void)windows.create_startup_windows();
  CountingSink events;
  app::ToolbarServices services;
  services.app.windows = &windows;
  services.app.events = &events;
  auto controller = app::SelectionToolbarController::create(services);
  controller->report_frontend_ready();
  core::AppSettings settings;
  settings.selection_toolbar.enabled = true;
  settings.selection_toolbar.display_mode = core::ToolbarDisplayMode::Compact;
  std::uint64_t round = 0;
  for (auto _ : state) {
    // Another text each time: every observation opens a new session.
    app::SelectionObservation seen{
        "text " + std::to_string(round++), "code", "editor", "7", {400, 300, 120, 18},
        app::AnchorKind::SelectionRect};
    if (!controller->reanchor_live_selection(settings, std::move(seen))) {
      base::log::set_threshold(threshold);
      return state.SkipWithError("show failed");
    }
  }
  base::log::set_threshold(threshold);
  if (events.sessions.load() != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("sessions missing");
  }
}
BENCHMARK(BM_TextShow_HeadlessHost)->Unit(benchmark::kMicrosecond);

void BM_WriteToolbarSession(benchmark::State& state) {
  core::SelectionToolbarSettings toolbar;
  app::SelectionToolbarSession session;
  session.selection_id = "3f1c2c9e-8a4b-4d5e-9f60-7a8b9c0d1e2f";
  session.tools = app::build_session_tools(toolbar, false);
  session.theme = "light";
  session.language = "zh-CN";
  session.translate_target_language = "en";
  std::string storage;
  for (auto _ : state) {
    base::json::JsonTextWriter out(std::move(storage));
    app::write_toolbar_session(session, out);
    storage = out.take();
    benchmark::DoNotOptimize(storage.data());
  }
  state.counters["bytes"] = static_cast<double>(storage.size());
}
BENCHMARK(BM_WriteToolbarSession)->Unit(benchmark::kNanosecond);

}  // namespace
