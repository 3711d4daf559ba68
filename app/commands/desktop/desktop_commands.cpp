/*
 * Answers the desktop commands, of which the proxy test has the most moving parts. It fixes one
 * deadline, turns the address into socket addresses, with names looked up on a pool worker, and
 * tries these in turn. Network failures come back as an ordinary answer with ok false, while
 * unreadable arguments are command errors. One atomic override of the deadline is the state kept
 * here between calls. desktop_commands ties the handlers to the names they are called by.
 */
#include "app/commands/desktop/desktop_commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/commands/tcp_probe.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/process/child_process.hpp"
#include "base/unicode.hpp"
#include "platform/system_fonts.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kDesktopTarget = "tarsk_lib::commands::desktop";
constexpr std::string_view kFrontendTarget = "tarsk_frontend";
constexpr std::chrono::milliseconds kProxyTestDeadline{5000};
constexpr std::string_view kProxyTimeout = "Connection timed out (5s)";

// 0 means no override. It is atomic because the setter and a running proxy test may be on
// different threads.
std::atomic<std::int64_t> deadline_override_ms{0};

std::chrono::milliseconds proxy_deadline() {
  // Loaded once, so the value tested is the value used even when the setter runs in between.
  const std::int64_t shortened = deadline_override_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kProxyTestDeadline;
}

using Clock = std::chrono::steady_clock;

// The lookup on a worker of the pool, waited for until the deadline (the
// worker may go on after it; its answer is then dropped).
std::optional<TcpLookup> resolve_until(const AppHandle& app, const std::string& target,
                                       Clock::time_point deadline) {
  // Held by shared_ptr because the worker can outlive the call: after a time-out it still locks
  // this mutex and stores its lookup, and whichever side lets go last frees the block. References
  // to locals would dangle.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<TcpLookup> lookup;
  };
  auto shared = std::make_shared<Shared>();
  auto work = [shared, target] {
    TcpLookup lookup = resolve_tcp(target);
    // Locked after the lookup, not around it. A waiter has to take the mutex again to wake at the
    // deadline, so holding it during a slow resolve_tcp would stretch the wait to the end of the
    // lookup.
    std::lock_guard lock(shared->mutex);
    shared->lookup = std::move(lookup);
    shared->done.notify_all();
  };
  // Without a pool, or when the pool does not take the job, the lookup runs on this thread. The
  // wait below then finds the result at once, since the predicate is tested before any waiting,
  // even past the deadline.
  if (app.workers == nullptr || !app.workers->spawn(work)) work();
  std::unique_lock lock(shared->mutex);
  // The predicate also covers a worker that notified before the wait began, and wake-ups without a
  // cause.
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->lookup.has_value(); })) {
    return std::nullopt;
  }
  return std::move(shared->lookup);
}

Json proxy_failure(std::string_view text) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = text;
  return out;
}

CommandResult test_proxy(CommandContext& ctx) {
  const std::string type = TRY(ctx.string("proxyType"));
  (void)type;  // no proxy protocol is spoken, whatever the type
  const std::string address = TRY(ctx.string("proxyAddress"));
  // A port past 65535 stops here as an argument error, not as an answer with ok false.
  const std::uint16_t port = TRY(ctx.read("proxyPort", base::json::read_u16));
  const std::string target = address + ":" + std::to_string(port);
  const Clock::time_point start = Clock::now();
  // One deadline covers the lookup and all the connection attempts: after a lookup of 3 s, 2 s are
  // left for the addresses together.
  const Clock::time_point deadline = start + proxy_deadline();

  std::optional<TcpLookup> lookup = literal_tcp_address(target);
  if (!lookup) lookup = resolve_until(ctx.app(), target, deadline);
  // No value means that the deadline passed; a lookup that ended in failure has a value with error
  // set.
  if (!lookup) return proxy_failure(kProxyTimeout);
  if (lookup->error) return proxy_failure(*lookup->error);
  if (lookup->addresses.empty()) return proxy_failure("could not resolve to any address");
  std::string error;
  for (std::size_t i = 0; i < lookup->addresses.size(); ++i) {
    // The first address that connects decides the answer. A time-out ends the test, because the
    // shared deadline leaves nothing for the next address. On a failure the break leaves just the
    // switch, so the loop goes on, and the text in error is returned once the addresses run out.
    switch (connect_tcp_until(lookup->addresses[i], lookup->lengths[i], deadline, error)) {
      case TcpConnect::Established: {
        Json out = Json::object();
        out["ok"] = true;
        out["latency_ms"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        return out;
      }
      case TcpConnect::TimedOut:
        return proxy_failure(kProxyTimeout);
      case TcpConnect::Failed:
        break;
    }
  }
  return proxy_failure(error);
}

CommandResult send_desktop_notification(CommandContext& ctx) {
  // Both arguments are read although they are not used, so one that cannot be read still gives an
  // error.
  const std::string title = TRY(ctx.string("title"));
  const std::string body = TRY(ctx.string("body"));
  (void)title;
  (void)body;
  return CommandOutput();
}

CommandResult get_desktop_capabilities(CommandContext&) {
  Json out = Json::array();
  const auto add = [&](std::string_view key, bool supported) {
    Json entry = Json::object();
    entry["key"] = key;
    entry["supported"] = supported;
    out.push_back(std::move(entry));
  };
  add("tray", true);
  add("global_shortcut", true);
  add("protocol_handler", true);
  add("mini_window", true);
  add("notification", true);
  add("devtools_context_menu", devtools_enabled());
  return out;
}

CommandResult write_diagnostic_log(CommandContext& ctx) {
  const std::string level = TRY(ctx.string("level"));
  const std::string message = TRY(ctx.string("message"));
  // The message is an argument to "{}" and not the format itself, as braces in it would otherwise
  // be taken for placeholders.
  base::log::log(diagnostic_log_level(level), kFrontendTarget, "{}",
                 shorten_diagnostic_message(message));
  return CommandOutput();
}

CommandResult open_devtools(CommandContext& ctx) {
  base::log::info(kDesktopTarget, "{}",
                  log_line("Opening Tarsk WebView devtools",
                           {{"window", ctx.window_label()},
                            {"devtools_context_menu_enabled", devtools_enabled()}}));
  return CommandOutput();
}

Json face_json(const platform::SystemFontFace& face) {
  Json out = Json::object();
  out["name"] = face.name;
  out["weight"] = face.weight;
  out["style"] = face.style;
  out["local_names"] = face.local_names;
  return out;
}

CommandResult list_system_fonts(CommandContext&) {
  return Json(platform::list_system_font_families());
}

CommandResult list_system_font_faces(CommandContext& ctx) {
  const std::string family = TRY(ctx.string("family"));
  Json out = Json::array();
  // A family without faces gives an empty array, not an error.
  for (const auto& face : platform::list_system_font_faces(family)) out.push_back(face_json(face));
  return out;
}

}  // namespace

// The early return also keeps message[cut] in range, since past it the text has at least 8193
// bytes. Stepping back over continuation bytes (10xxxxxx) takes at most three steps in valid
// UTF-8. The marker's 14 bytes come on top of the limit, so a result can have 8206.
std::string shorten_diagnostic_message(std::string_view message) {
  if (message.size() <= kDiagnosticLogMessageBytes) return std::string(message);
  // Back to the start of the character that would cross the limit.
  std::size_t cut = kDiagnosticLogMessageBytes;
  while (cut > 0 && (static_cast<std::uint8_t>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(message.substr(0, cut)) + "...<truncated>";
}

base::log::Level diagnostic_log_level(std::string_view level) {
  std::string folded(base::unicode::trim_white_space(level));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "error") return base::log::Level::Error;
  if (folded == "warn" || folded == "warning") return base::log::Level::Warn;
  if (folded == "debug") return base::log::Level::Debug;
  if (folded == "trace") return base::log::Level::Trace;
  // Unknown and empty levels land here, so no line is refused for its level.
  return base::log::Level::Info;
}

bool devtools_enabled() {
  const char* value = std::getenv("TARSK_ENABLE_DEVTOOLS");
  // Checked first, so the trimming and lowercasing below get valid UTF-8; a value that is not
  // counts as off.
  if (value == nullptr || !base::unicode::validate_utf8(value)) return false;
  std::string folded = base::unicode::unicode_lower(base::unicode::trim_white_space(value));
  return folded == "1" || folded == "true" || folded == "yes" || folded == "on";
}

std::vector<CommandSpec> desktop_commands() {
  return {
      task_command("test_proxy", test_proxy),
      task_command("send_desktop_notification", send_desktop_notification),
      task_command("get_desktop_capabilities", get_desktop_capabilities),
      task_command("write_diagnostic_log", write_diagnostic_log),
      task_command("open_devtools", open_devtools),
      task_command("list_system_fonts", list_system_fonts),
      task_command("list_system_font_faces", list_system_font_faces),
  };
}

void set_proxy_test_deadline_for_testing(std::optional<std::chrono::milliseconds> deadline) {
  // A deadline of 0 or less is stored as 1 ms, because 0 would read as "no override". nullopt
  // stores that 0 and so brings back the 5 s.
  deadline_override_ms.store(deadline ? std::max<std::int64_t>(1, deadline->count()) : 0);
}

}  // namespace tarsk::app
