#pragma once

// Opening URLs and files with the desktop's own programs, through
// `xdg-open`. The launcher runs as a child process with its arguments as a
// vector (never through a shell), and only what is safe to hand it is
// accepted:
// - a URL of the http, https or mailto scheme (http and https with a host),
//   without white space or control characters;
// - an absolute path to something that exists.
// Anything else is refused with an error text before a process starts.
//
// `xdg-open` answers through its exit status; a launcher still running
// after `OpenerOptions::wait` (some wait for the program they started)
// counts as a success and is reaped in the background, on one thread that
// is stopped and joined at exit. Like every child of the program, it does
// not outlive the program: one still running at exit is ended.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace tarsk::platform {

struct OpenerOptions {
  // The launcher; a name without '/' is looked up in PATH.
  std::string program = "xdg-open";
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// Errors: "only http, https and mailto URLs can be opened", or the
// launcher's failure (below).
HostResult<void> open_url(std::string_view url, const OpenerOptions& options = {});

// Errors: "only an absolute path can be opened: {path}", "no such file or
// folder: {path}", or the launcher's failure.
HostResult<void> open_path(const std::filesystem::path& path, const OpenerOptions& options = {});

// Opens the folder that holds `path` (an absolute path that exists), with
// the same errors as `open_path`.
HostResult<void> reveal_item_in_dir(const std::filesystem::path& path,
                                    const OpenerOptions& options = {});

// Launcher failures: "xdg-open could not be started: {reason}" and
// "xdg-open could not open it: {what the status means} (exit status {n})".

}  // namespace tarsk::platform
