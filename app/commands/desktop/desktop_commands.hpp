#pragma once

// Desktop chores a web page cannot do itself:
//   test_proxy {proxyType, proxyAddress, proxyPort}  a TCP connection to the
//       address and port within 5 s (no proxy protocol is spoken, whatever
//       the type): {"ok": true, "latency_ms": n} from before the name lookup,
//       or {"ok": false, "error": text} ("Connection timed out (5s)" at the
//       deadline, "could not resolve to any address" for an empty lookup)
//   send_desktop_notification {title, body}  null; nothing is shown
//   get_desktop_capabilities                 six {key, supported} entries
//   write_diagnostic_log {level, message}    the interface's line in the log,
//       target `tarsk_frontend`, cut to 8192 bytes (+ "...<truncated>")
//   open_devtools                            logs "Opening Tarsk WebView
//       devtools"; there is no web view here, so nothing opens
//   list_system_fonts, list_system_font_faces {family}  fontconfig's fonts
// TARSK_ENABLE_DEVTOOLS ("1", "true", "yes", "on", trimmed, any case) is read
// afresh each time for the last capability.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "base/log.hpp"

namespace tarsk::app {

inline constexpr std::size_t kDiagnosticLogMessageBytes = 8192;

// At most 8192 bytes of whole characters, then "...<truncated>" when cut.
std::string shorten_diagnostic_message(std::string_view message);
// error, warn ("warn", "warning"), debug, trace; every other text info.
base::log::Level diagnostic_log_level(std::string_view level);
bool devtools_enabled();

std::vector<CommandSpec> desktop_commands();

// Tests shorten the proxy test's deadline (the time-out text stays).
void set_proxy_test_deadline_for_testing(std::optional<std::chrono::milliseconds> deadline);

}  // namespace tarsk::app
