/*
 * Keeps one process per home folder and hands a later launch to the process that holds the lock.
 * InstanceLock::acquire decides which side a process is on. The later one sends its arguments and
 * folder through run_invoke until that succeeds or its patience ends; the holder decodes them in
 * take_second_launch, emits a deep link if there is one, and calls on_second_instance. Both sides
 * share one JSON form, so its writer and reader must change together.
 */
#include "app/startup/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/dispatch/app_handle.hpp"
#include "app/invoke/invoke_client.hpp"
#include "app/startup/database.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSingleInstanceTarget = "tarsk_lib";

// Reads errno when called, so no cleanup such as close may come between the failure and this call.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" and a rest
// without white space or control characters.
std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  // A leading colon, as in ":open", means an empty scheme and is refused.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits and "+", "-", "." count only after the first character: "a1:x" has the scheme a1,
    // "1a:x" has none.
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  for (char c : text.substr(colon + 1)) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // refused as a control character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return scheme;
}

}  // namespace

// Writes outcome only when it returns a lock object; after an error the caller's old value is
// still in it.
std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& home,
                                                               Outcome& outcome) {
  if (auto made = ensure_home_folder(home); !made)
    return std::unexpected("failed to create Tarsk home dir: " + made.error().display());
  const std::filesystem::path file = home / "tarsk.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not open " + file.string() + ": " + errno_text());
  // The lock belongs to this opening of the file, so a second open conflicts with it even inside
  // the same process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      // A lock held elsewhere is no error: the caller gets a value whose held() is false, so
      // has_value() alone does not mean that the lock was taken.
      outcome = Outcome::HeldElsewhere;
      return InstanceLock();
    }
    return std::unexpected("could not lock " + file.string() + ": " +
                           std::error_code(err, std::generic_category()).message());
  }
  // The holder's pid, for people looking at the folder: written over the
  // last holder's and cut to its length, never to nothing first (freeing the
  // file's block makes a file system mounted with discards wait for the
  // device, as long as a flush under load, before the first answer).
  std::string pid = std::to_string(::getpid()) + "\n";
  // With "123456789\n" in the file, writing "4321\n" gives "4321\n6789\n", and the cut to 5 bytes
  // leaves "4321\n". A failed or short write skips the cut but not the lock, which does not depend
  // on the text.
  if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
    (void)!::ftruncate(fd, static_cast<off_t>(pid.size()));
  outcome = Outcome::Acquired;
  InstanceLock lock;
  // From here the object owns the descriptor, and its destructor closes it.
  lock.fd_ = fd;
  return lock;
}

// The source is set to -1, so only one object ever closes the descriptor.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

nlohmann::ordered_json second_launch_to_json(const SecondLaunch& launch) {
  nlohmann::ordered_json json;
  json["args"] = launch.args;
  json["cwd"] = launch.cwd;
  return json;
}

// One element of args that is not a string refuses the whole launch, while a missing or mistyped
// cwd is just left empty. An empty args array passes.
std::optional<SecondLaunch> second_launch_from_json(std::string_view text) {
  auto parsed = base::json::parse_lenient(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::json::Json& json = *parsed;
  SecondLaunch launch;
  auto args = json.find("args");
  if (args == json.end() || !args->is_array()) return std::nullopt;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  if (auto cwd = json.find("cwd"); cwd != json.end() && cwd->is_string())
    launch.cwd = cwd->get<std::string>();
  return launch;
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  auto scheme = url_scheme(args[1]);
  if (!scheme || *scheme != kDeepLinkScheme) return std::nullopt;
  // Returned as it was typed; only the scheme comparison ignores case.
  return args[1];
}

int forward_to_running_instance(const std::filesystem::path& home, const SecondLaunch& launch,
                                std::chrono::milliseconds patience) {
  const std::vector<std::string> words{std::string(kSecondLaunchCommand),
                                       base::json::compact(second_launch_to_json(launch))};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    // Fresh streams for each try, so the final message holds the last failure only.
    std::ostringstream out, err;
    int code = run_invoke(words, home, out, err);
    if (code == 0) return 0;
    // Code 2 alone is tried again. The deadline is tested after the attempt, so even a patience of
    // zero makes one try.
    if (code != 2 || std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "tarsk: another instance is running, but the launch could not be handed to it: "
                << err.str();
      return 1;
    }
    // The other instance holds the lock but its bridge is not up yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void handle_second_launch(const AppHandle& app, const SecondLaunch& launch) {
  if (auto link = deep_link_from_args(launch.args)) {
    // The link itself is not logged: an import link can carry a key.
    if (app.events) app.events->emit(kDeepLinkEvent, nlohmann::ordered_json::array({*link}));
  }
  on_second_instance(app, launch.args, launch.cwd);
}

bool take_second_launch(platform::Invocation& invocation, const AppHandle& app) {
  if (invocation.command != kSecondLaunchCommand) return false;
  auto launch = second_launch_from_json(invocation.payload);
  if (!launch) {
    if (invocation.responder)
      invocation.responder->answer(platform::InvokeAnswer::error("invalid second launch"));
    // True means the command was claimed, which holds for a payload that could not be decoded as
    // well.
    return true;
  }
  base::log::info(kSingleInstanceTarget, "Tarsk second launch received");
  // Handled before the answer, so the launch ends once its deep link is out.
  handle_second_launch(app, *launch);
  if (invocation.responder) invocation.responder->answer(platform::InvokeAnswer::json("null"));
  return true;
}

}  // namespace tarsk::app
