#include "platform/opener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process/child_process.hpp"
#include "base/unicode.hpp"

namespace tarsk::platform {
namespace {

bool has_blank_or_control(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// http://host…, https://host…, mailto:something.
bool openable_url(std::string_view url) {
  if (url.empty() || has_blank_or_control(url)) return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(base::unicode::ascii_lower(c));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  if (!rest.starts_with("//")) return false;
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The host is what follows any user information.
  const auto at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host_port.empty() && host_port.front() != ':';
}

HostResult<void> check_existing_absolute(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected("only an absolute path can be opened: " + path.string());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return std::unexpected("no such file or folder: " + path.string());
  return {};
}

std::string_view status_meaning(int status) {
  switch (status) {
    case 1:
      return "error in command line syntax";
    case 2:
      return "the file does not exist";
    case 3:
      return "a required tool could not be found";
    case 4:
      return "the action failed";
    default:
      return "it failed";
  }
}

// Launchers still running after their wait: reaped on one thread as they
// end. The one instance is destroyed with the other statics at exit: its
// thread is stopped and joined, then the launchers still running are ended
// with their process groups (SIGTERM, SIGKILL after half a second), as every
// child of the program is at exit.
class LingeringLaunchers {
 public:
  static LingeringLaunchers& instance() {
    static LingeringLaunchers launchers;
    return launchers;
  }

  void adopt(base::process::ChildProcess child) {
    {
      std::lock_guard lock(mutex_);
      running_.push_back(std::move(child));
    }
    wake_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{100};

  LingeringLaunchers() : thread_([this](std::stop_token stop) { reap(stop); }) {}

  void reap(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      std::erase_if(running_, [](base::process::ChildProcess& child) {
        return child.try_wait().has_value();
      });
      if (running_.empty()) {
        wake_.wait(lock, stop, [&] { return !running_.empty(); });
      } else {
        wake_.wait_for(lock, stop, kPoll, [] { return false; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<base::process::ChildProcess> running_;
  // Last: stopped and joined before the launchers it reaps are ended.
  std::jthread thread_;
};

HostResult<void> launch(const std::string& target, const OpenerOptions& options) {
  base::process::SpawnOptions spawn;
  spawn.argv = {options.program, target};
  spawn.stdin_mode = base::process::Stdio::Null;
  spawn.stdout_mode = base::process::Stdio::Null;
  spawn.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::ChildProcess::spawn(spawn);
  if (!child)
    return std::unexpected(
        fmt::format("xdg-open could not be started: {}", child.error().message()));
  std::optional<int> status = child->wait_for(options.wait);
  if (!status) {
    // Still running: it has taken the request; reaped whenever it ends.
    LingeringLaunchers::instance().adopt(std::move(*child));
    return {};
  }
  if (*status != 0) {
    return std::unexpected(fmt::format("xdg-open could not open it: {} (exit status {})",
                                       status_meaning(*status), *status));
  }
  return {};
}

}  // namespace

HostResult<void> open_url(std::string_view url, const OpenerOptions& options) {
  if (!openable_url(url))
    return std::unexpected(std::string("only http, https and mailto URLs can be opened"));
  return launch(std::string(url), options);
}

HostResult<void> open_path(const std::filesystem::path& path, const OpenerOptions& options) {
  if (auto checked = check_existing_absolute(path); !checked) return checked;
  return launch(path.string(), options);
}

HostResult<void> reveal_item_in_dir(const std::filesystem::path& path,
                                    const OpenerOptions& options) {
  if (auto checked = check_existing_absolute(path); !checked) return checked;
  std::filesystem::path item = path.lexically_normal();
  if (!item.has_filename()) item = item.parent_path();  // "/a/b/" names the folder b
  return launch(item.parent_path().string(), options);
}

}  // namespace tarsk::platform
