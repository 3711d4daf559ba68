#include "app/startup/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/dispatch/plugin_commands.hpp"
#include "app/dispatch/readiness_gate.hpp"
#include "app/dispatch/shell_host.hpp"
#include "app/generated_context/generated_context.hpp"
#include "app/generated_context/permission_catalogue.hpp"
#include "app/media_protocol/media_protocol.hpp"
#include "app/startup/app_context.hpp"
#include "app/startup/command_table.hpp"
#include "app/startup/database.hpp"
#include "app/startup/exit_handling.hpp"
#include "app/startup/fatal_exit.hpp"
#include "app/startup/first_answer_hold.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/shell_plugins.hpp"
#include "app/startup/single_instance.hpp"
#include "app/startup_diagnostics/crash_session.hpp"
#include "app/startup_diagnostics/diagnostic_log.hpp"
#include "app/startup_diagnostics/linux_release.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_phase.hpp"
#include "app/startup_diagnostics/watchdog.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "app/window_lifecycle/window_events.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/process/child_process.hpp"
#include "base/sqlite/vec0.hpp"
#include "base/version.hpp"
#include "core/pending_restore/apply.hpp"
#include "platform/bridge.hpp"
#include "platform/headless_host.hpp"
#include "platform/main_loop.hpp"
#include "platform/signals.hpp"

namespace tarsk::app {
namespace {

constexpr int kLargeBlockBytes = 256 << 10;

constexpr std::string_view kRunTarget = "tarsk_lib";
constexpr std::string_view kDiagnosticsTarget = "tarsk_lib::diagnostics";
constexpr std::string_view kDiagnosticLogTarget = "tarsk_lib::diagnostic_log";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The headless notifier, and a JSON-lines copy of every message in the file
// named by TARSK_NOTIFIER_FILE when that is set.
class StartupNotifier final : public platform::Notifier {
 public:
  explicit StartupNotifier(std::optional<std::string> file) : file_(std::move(file)) {}

  void show_message(std::string_view title, std::string_view text,
                    platform::MessageLevel level) override {
    record(title, text, level);
    inner_.show_message(title, text, level);
  }
  void show_message_until(std::string_view title, std::string_view text,
                          platform::MessageLevel level, std::stop_token stop) override {
    record(title, text, level);
    inner_.show_message_until(title, text, level, std::move(stop));
  }
  platform::HostResult<void> notify(std::string_view title, std::string_view body) override {
    record(title, body, platform::MessageLevel::Info);
    return inner_.notify(title, body);
  }

 private:
  void record(std::string_view title, std::string_view text, platform::MessageLevel level) {
    if (!file_) return;
    nlohmann::ordered_json line;
    line["title"] = title;
    line["text"] = text;
    line["level"] = level == platform::MessageLevel::Error     ? "error"
                    : level == platform::MessageLevel::Warning ? "warning"
                                                               : "info";
    std::lock_guard lock(mutex_);
    std::ofstream out(*file_, std::ios::app);
    out << base::json::compact(line) << '\n';
  }

  std::optional<std::string> file_;
  std::mutex mutex_;
  platform::HeadlessNotifier inner_;
};

// The system the program runs on, where a Windows build logs its version:
// once, after the first answer or when the process ends before it.
void log_linux_release() {
  static std::once_flag logged;
  std::call_once(logged, [] {
    if (auto release = read_linux_release()) {
      base::log::info(kDiagnosticsTarget, "{}",
                      log_line("Tarsk Linux version diagnostics",
                               {{"kernel", release->kernel},
                                {"kernel_version", release->kernel_version},
                                {"distribution", release->distribution.value_or("<unknown>")}}));
    } else {
      base::log::warn(
          kDiagnosticsTarget, "{}",
          log_line("Could not read the Linux kernel version", {{"error", std::strerror(errno)}}));
    }
  });
}

// What the start logs of its environment; the system's release (a file
// read) once the first answer has gone.
void log_environment(const std::filesystem::path& log_path, FirstAnswerHold& first_answer) {
  base::log::info(
      kDiagnosticsTarget, "{}",
      log_line(
          "Tarsk process startup diagnostics",
          {{"package_name", kPackageName},
           {"package_version", base::kPackageVersion},
           {"os", "linux"},
           {"arch", kArch},
           {"pid", static_cast<std::int64_t>(::getpid())},
           {"log_filter", env_value_or_unset("TARSK_LOG")},
           {"tarsk_log_file", log_path.string()},
           {"xdg_session_type", env_value_or_unset("XDG_SESSION_TYPE")},
           {"wayland_display", env_value_or_unset("WAYLAND_DISPLAY")},
           {"display", env_value_or_unset("DISPLAY")},
           {"gdk_backend", env_value_or_unset("GDK_BACKEND")},
           {"xdg_current_desktop", env_value_or_unset("XDG_CURRENT_DESKTOP")},
           {"desktop_session", env_value_or_unset("DESKTOP_SESSION")},
           {"webkit_disable_dmabuf_renderer", env_value_or_unset("WEBKIT_DISABLE_DMABUF_RENDERER")},
           {"webkit_disable_compositing_mode",
            env_value_or_unset("WEBKIT_DISABLE_COMPOSITING_MODE")},
           {"tarsk_linux_auto_window", env_value_or_unset("TARSK_LINUX_AUTO_WINDOW")},
           {"tarsk_linux_any_thread", env_value_or_unset("TARSK_LINUX_ANY_THREAD")},
           {"tarsk_linux_minimal_plugins", env_value_or_unset("TARSK_LINUX_MINIMAL_PLUGINS")},
           {"tarsk_enable_devtools", env_value_or_unset("TARSK_ENABLE_DEVTOOLS")}}));
  first_answer.hold(log_linux_release);
  add_exit_cleanup(log_linux_release);
  // Nothing is missing here: no web view runtime is looked for, the
  // interface is served by the bridge.
  base::log::debug(kDiagnosticsTarget, "{}",
                   log_line("Tarsk web view runtime diagnostics",
                            {{"webview_runtime", "none: the interface is served by the bridge"}}));
  base::log::info(
      kStartupDiagnosticsTarget, "{}",
      log_line("Tarsk startup diagnostic switches",
               {{"tarsk_enable_devtools", env_value_or_unset("TARSK_ENABLE_DEVTOOLS")},
                {"tarsk_linux_any_thread", env_value_or_unset("TARSK_LINUX_ANY_THREAD")},
                {"tarsk_linux_minimal_plugins", env_value_or_unset("TARSK_LINUX_MINIMAL_PLUGINS")},
                {"tarsk_test_build_runtime", env_value_or_unset("TARSK_TEST_BUILD")},
                {"tarsk_test_build", "<unset>"}}));
}

// A program with many connections, files and children needs more than the
// soft limit of 1,024 open descriptors a session usually hands down: the
// soft limit goes up to the hard one. The limits before and after, when it
// changed.
struct DescriptorLimit {
  rlim_t before;
  rlim_t after;
};
std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return std::nullopt;
  const rlim_t before = limit.rlim_cur;
  // An unlimited hard limit still stops at the kernel's own ceiling.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return DescriptorLimit{before, limit.rlim_cur};
}

// The application could not be built: logged, reported, status 1.
[[noreturn]] void build_failed(const StartupPhase& startup, const std::string& error) {
  set_startup_phase(startup, "builder.build(context) returned");
  base::log::error(
      kRunTarget, "{}",
      log_line("Tarsk application could not be built",
               {{"error", error}, {"error_chain", error}, {"backtrace", "<unavailable>"}}));
  report_startup_failure(startup, StartupError{error, {}});
  exit_process(kStartupFailedExitCode);
}

// With no interface attached the headless host presents the main window
// itself, as the interface would once it has booted.
void present_without_interface(const AppHandle& app) {
  if (!app.windows) return;
  auto window = app.windows->get_window(kMainWindowLabel);
  if (!window) return;
  if (auto applied = apply_startup_presentation(app, *window, false); !applied) {
    base::log::error(kRunTarget, "{}",
                     log_line("Could not present Tarsk main window", {{"error", applied.error()}}));
    return;
  }
  (void)verify_main_window_visibility(app, StartupSurface::App);
}

// Marks every descriptor from 3 up close-on-exec. Not every descriptor is
// opened so (the sockets the network library opens and accepts are not), and
// one carried into the new program image would stay open, unread, for as
// long as the process lives: the instance lock still held, a listening port
// still taken, a client's connection hanging with neither data nor an end.
void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor, as the process lists them.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

// The end of a restart: the exit cleanups run (the bridge stops, ending its
// event streams, and its file goes), then the same program starts again in
// this process with the same arguments and environment. Every descriptor
// but the standard three closes on the way, so the instance lock is free for
// the new run and every connection of this one ends. When the program cannot
// be started again the process ends; a staged restore then waits for the
// next start.
[[noreturn]] void restart_in_place(char** argv) {
  run_exit_cleanups();
  std::fflush(nullptr);
  close_descriptors_on_exec();
  ::execv("/proc/self/exe", argv);
  base::log::error(kRunTarget, "{}",
                   log_line("Tarsk could not restart", {{"error", std::strerror(errno)}}));
  exit_process(kStartupFailedExitCode);
}

// A second launch: its arguments and folder go to the running instance,
// which answers once it has taken them; nothing is logged but to standard
// error.
[[noreturn]] void hand_launch_to_running_instance(const std::filesystem::path& home, int argc,
                                                  char** argv) {
  base::log::info(kRunTarget, "Another Tarsk instance is running; handing this launch to it");
  SecondLaunch launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  exit_process(forward_to_running_instance(home, launch));
}

// The process's own settings, before any thread exists: exit signals
// blocked, the allocator's bound for large blocks, the file mode mask and
// the descriptor limit. The descriptor limit before and after, when it
// changed.
std::optional<DescriptorLimit> set_process_settings() {
  make_home_variable_absolute();
  // Before any thread exists, so that only the watcher receives them.
  platform::block_exit_signals();
  // Large blocks (a long command answer and the buffers it grew through)
  // are mapped on their own and unmapped when freed, whatever sizes came
  // before: left to itself the allocator raises this bound to the largest
  // block freed so far and keeps such blocks in its heaps for good.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  // Whatever the program creates (database, logs, keys, folders) is its
  // user's alone, whatever rights an existing home folder has. Children get
  // the user's own mask and descriptor limit back.
  const mode_t user_umask = ::umask(077);
  const std::optional<DescriptorLimit> descriptors = raise_descriptor_limit();
  base::process::set_inherited_settings_for_children(
      user_umask, descriptors ? std::optional<std::uint64_t>(descriptors->before) : std::nullopt);
  return descriptors;
}

// The home folder, $HOME/.tarsk; a home that cannot be named ends the
// process.
std::filesystem::path open_home_folder() {
  auto home_or = home_folder();
  if (!home_or) {
    std::fprintf(stderr, "tarsk: %s\n", home_or.error().display().c_str());
    std::_Exit(kStartupFailedExitCode);
  }
  // The log folder lives inside the home folder, which must come out 0700;
  // a failure here is reported by the storage phase of the set-up.
  (void)ensure_home_folder(*home_or);
  return *home_or;
}

// The instance lock, asked before the log is opened: a launch handed to the
// running instance writes nothing into that instance's log, nor rotates it.
// (A lock that cannot be taken at all fails the start-up where the plugin
// comes up.)
std::expected<InstanceLock, std::string> lock_home(const std::filesystem::path& home, int argc,
                                                   char** argv) {
  InstanceLock::Outcome lock_outcome{};
  auto early_lock = InstanceLock::acquire(home, lock_outcome);
  if (early_lock && lock_outcome == InstanceLock::Outcome::HeldElsewhere)
    hand_launch_to_running_instance(home, argc, argv);
  return early_lock;
}

// What start-up begins on threads of its own before set-up, for set-up to
// take (each empty when not begun: set-up then does the work itself).
struct WorkAside {
  std::optional<core::pending_restore::PendingRestoreReads> restore_reads;
  std::optional<core::NewDatabaseAside> new_database;
  std::optional<NewHomeFilesAside> new_home_files;
  std::optional<DatabaseOpenAside> opened_database;
};

// A home with a staged restore has what the apply reads of it begun here,
// on threads of their own, ahead of the rest of start-up: the reads log
// nothing, and they are most of what a restoring start waits for. Whether a
// restore is staged.
bool begin_restore_reads(const std::filesystem::path& home, bool locked, WorkAside& aside) {
  const bool restoring = locked && core::pending_restore::pending_restore_staged(home);
  if (restoring) aside.restore_reads.emplace(home);
  return restoring;
}

// The diagnostic log, rotated and opened; its path.
std::filesystem::path open_diagnostic_log(const std::filesystem::path& home) {
  std::filesystem::path log_path = diagnostic_log_path(home);
  if (auto rotated = rotate_diagnostic_log(log_path); !rotated)
    std::fprintf(stderr, "%s\n", rotated.error().c_str());
  if (auto file = install_file_logging(log_path); file) {
    base::log::hold_lines();
    base::log::info(kDiagnosticLogTarget, "{}",
                    log_line("Tarsk stderr and file diagnostic logging enabled",
                             {{"log_file", log_path.string()}}));
  } else {
    std::fprintf(stderr, "failed to open Tarsk diagnostic log file '%s': %s\n", log_path.c_str(),
                 file.error().c_str());
    base::log::error(
        kDiagnosticLogTarget, "{}",
        log_line("Tarsk diagnostic file logging is unavailable; stderr logging remains enabled",
                 {{"log_file", log_path.string()}, {"error", file.error()}}));
  }
  return log_path;
}

// A home without a database gets it made on a thread of its own from here
// on, beside the rest of start-up, as soon as this instance holds the home's
// lock (what it logs is kept for the log, opened just after; a staged
// restore may bring a database: not begun then).
// Its id, place and key are staged and put in place on another beside it,
// so that their waits for the disk pass meanwhile too. A home with its
// database and key has the database opened on a thread the same way, its
// schema read and its migrations run meanwhile.
void begin_database_work(const std::filesystem::path& home, WorkAside& aside) {
  // Every connection the pool opens must know the vector tables.
  if (base::sqlite::register_vec0_auto_extension())
    aside.new_database.emplace(database_address(home));
  if (aside.new_database && aside.new_database->started()) {
    aside.new_home_files.emplace(home);
  } else if (aside.new_database) {
    struct stat key {};
    if (::stat((home / "master.key").c_str(), &key) == 0 && S_ISREG(key.st_mode))
      aside.opened_database.emplace(database_address(home));
  }
}

void log_process_settings(const std::optional<DescriptorLimit>& descriptors) {
  if (auto problem = base::log::threshold_setting_problem())
    base::log::warn(kRunTarget, "{}", *problem);
  if (descriptors) {
    base::log::info(kRunTarget, "{}",
                    log_line("Raised the open file limit",
                             {{"from", static_cast<std::int64_t>(descriptors->before)},
                              {"to", static_cast<std::int64_t>(descriptors->after)}}));
  }
}

// The start-up record (phase "process.start") with its messages going to
// the notifier, and the panic hook.
StartupPhase open_startup_record(const std::shared_ptr<StartupNotifier>& notifier,
                                 const std::filesystem::path& log_path) {
  StartupPhase startup = new_startup_phase("process.start");
  startup.messages->notifier = notifier;
  startup.messages->log_path = log_path.string();
  install_process_startup_phase(startup);
  install_panic_hook();
  return startup;
}

// The builder: the start-up record among the state records, and the shell's
// plugins registered.
PluginCommands create_builder(ManagedState& states, const StartupPhase& startup) {
  set_startup_phase(startup, "builder.create");
  base::log::info(kRunTarget, "Creating Tarsk application builder");
  states.manage(std::make_shared<StartupPhase>(startup));
  base::log::info(kRunTarget, "Tarsk application builder created");
  PluginCommands plugins;
  for (const auto& plugin : shell_plugins()) {
    base::log::info(kStartupDiagnosticsTarget, "{}",
                    log_line("Registering Tarsk plugin", {{"plugin", plugin.name}}));
    if (auto added = plugins.add(plugin.name, shell_plugin_commands(plugin.name)); !added)
      base::log::error(kRunTarget, "{}", added.error());
    base::log::info(kStartupDiagnosticsTarget, "{}",
                    log_line("Registered Tarsk plugin", {{"plugin", plugin.name}}));
  }
  // The shell's core command groups answer as plugins of their own.
  for (auto group : core_command_groups()) {
    if (auto added = plugins.add_plugin(group); !added)
      base::log::error(kRunTarget, "{}", added.error());
  }
  return plugins;
}

// A generated context that could not be made ends the process.
[[noreturn]] void context_generation_failed(const std::string& message) {
  base::log::stop_holding_lines();
  std::fprintf(stderr, "tarsk: the generated application context failed during creation: %s\n",
               message.c_str());
  std::fflush(nullptr);
  std::_Exit(kStartupStoppedExitCode);
}

// The plugin commands' grants, the bulk of the generated context, built
// once: by a worker right after the first answer, or by the first plugin
// invocation when one comes before. Tables that do not resolve (a
// capability naming a missing permission) end the process as a context
// that cannot be made does.
class CommandAuthorityOnce {
 public:
  const CommandAuthority& get() {
    std::call_once(built_, [this] {
      try {
        authority_ = build_command_authority();
      } catch (const std::exception& e) {
        context_generation_failed(e.what());
      }
    });
    return authority_;
  }

 private:
  std::once_flag built_;
  CommandAuthority authority_;
};

// Waits for the generated context begun at the start; one that failed ends
// the process.
void wait_for_context(LargeStackRun& generation, const GeneratedContext& context) {
  base::log::info(kRunTarget, "Generating Tarsk application context");
  if (auto built = generation.wait(); !built) {
    if (built.error().not_started) stop_startup(built.error().message);
    context_generation_failed(built.error().message);
  }
  base::log::info(kRunTarget, "Tarsk application context generated");
  base::log::info(kRunTarget, "{}",
                  log_line("Tarsk application version", {{"app_version", context.config.version}}));
}

// What the shell host is made with besides the configuration.
struct ShellParts {
  std::shared_ptr<StartupNotifier> notifier;
  // The first answer, a task command's too, releases what set-up held for it.
  std::shared_ptr<FirstAnswerHold> first_answer;
  // The bridge answers before set-up has registered the application state:
  // what arrives meanwhile waits for the end of set-up, within start-up's
  // time limit.
  std::shared_ptr<ReadinessGate> readiness;
};

// The shell host with the invoke handler: the shell's own commands before
// the dispatcher, the media scheme, the bridge's readiness.
std::unique_ptr<ShellHost> attach_invoke_handler(const StartupPhase& startup,
                                                 const std::filesystem::path& home,
                                                 const GeneratedContext& context,
                                                 const PluginCommands& plugins,
                                                 const ShellParts& parts, CommandTable commands) {
  base::log::info(kRunTarget, "Attaching Tarsk invoke handler");
  set_startup_phase(startup, "attaching invoke handler");
  ManagedState& states = managed_state();
  ShellHostOptions shell;
  shell.home = home;
  shell.states = &states;
  shell.windows = context.config.windows;
  shell.assets = context.assets;
  shell.content_security_policy = context.config.content_security_policy;
  shell.notifier = parts.notifier;
  // The shell's own commands come before the dispatcher: a second launch
  // handing over its arguments, and the plugins' commands.
  shell.invocation_watch = [first_answer = parts.first_answer](platform::Invocation& invocation) {
    first_answer->watch(invocation);
  };
  shell.invoke_filter = [&plugins](platform::Invocation& invocation, const AppHandle& app) {
    return take_second_launch(invocation, app) || plugins.take(invocation, app);
  };
  shell.filter_command_names = plugins.keys();
  shell.watch_signals = true;
  shell.session_bus_tray = true;
  // The web view's media URL scheme; 500 until the application state exists.
  shell.media = [&states](const platform::MediaRequest& request) {
    return serve_media_for_app(request, states);
  };
  // Command tasks are not waited for at exit: they end with the process.
  shell.task_wait_limit = std::chrono::milliseconds(0);
  shell.readiness = parts.readiness;
  // bridge.json is written as soon as the bridge listens, before set-up: a
  // client connects and sends its first command meanwhile, and the
  // readiness gate hands it on the moment set-up ends, so that the first
  // answer does not wait for the client to notice the file after set-up.
  shell.publish_bridge_later = false;
  std::unique_ptr<ShellHost> host = ShellHost::create(std::move(shell), std::move(commands));
  base::log::info(kRunTarget, "Tarsk invoke handler attached");
  return host;
}

// The set-up handler's environment: what set-up takes from the start.
SetupEnvironment attach_setup_handler(const StartupPhase& startup, const AppHandle& app,
                                      const std::filesystem::path& home,
                                      const GeneratedContext& context,
                                      const std::filesystem::path& log_path, WorkAside& aside,
                                      std::shared_ptr<FirstAnswerHold> first_answer) {
  base::log::info(kRunTarget, "Attaching Tarsk setup handler");
  set_startup_phase(startup, "attaching setup handler");
  SetupEnvironment setup_env{app,
                             home,
                             context.config.version,
                             context.config.identifier,
                             log_path,
                             aside.new_database ? &*aside.new_database : nullptr,
                             aside.new_home_files ? &*aside.new_home_files : nullptr,
                             aside.opened_database ? &*aside.opened_database : nullptr,
                             std::move(first_answer),
                             aside.restore_reads ? &*aside.restore_reads : nullptr};
  base::log::info(kRunTarget, "Tarsk setup handler attached");
  return setup_env;
}

void attach_window_events(const StartupPhase& startup, const AppHandle& app) {
  base::log::info(kRunTarget, "Attaching Tarsk window event handler");
  set_startup_phase(startup, "attaching window event handler");
  attach_window_event_handlers(app);
  base::log::info(kRunTarget, "Tarsk window event handler attached");
}

// The build: the plugins come up in order, the single-instance plugin
// taking the lock asked for at the start. The lock, held until the process
// ends.
std::optional<InstanceLock> build_application(
    const StartupPhase& startup, std::expected<InstanceLock, std::string>& early_lock) {
  base::log::info(kRunTarget, "Building Tarsk application");
  set_startup_phase(startup, "inside builder.build(context)");
  std::optional<InstanceLock> instance_lock;
  for (const auto& plugin : shell_plugins()) {
    if (plugin.name == "single-instance") {
      if (!early_lock) build_failed(startup, early_lock.error());
      instance_lock.emplace(std::move(*early_lock));
    }
    mark_plugin_setup(plugin.marker);
  }
  set_startup_phase(startup, "builder.build(context) returned");
  base::log::info(kRunTarget, "Tarsk application built");
  return instance_lock;
}

// The event loop's start: the start-up windows, the bridge, and the exit
// clean-ups that stop them.
void start_event_loop(const StartupPhase& startup, ShellHost& host) {
  base::log::info(kRunTarget, "Starting Tarsk event loop");
  set_startup_phase(startup, "event_loop.webview_creation");
  if (auto created = host.windows().create_startup_windows(); !created)
    build_failed(startup, created.error());
  if (auto started = host.start_bridge(); !started)
    build_failed(startup, "the interface bridge could not start: " + started.error());
  add_exit_cleanup([bridge = &host.bridge()] { bridge->stop(); });
  // Whatever path ends the process, no child process group outlives it.
  add_exit_cleanup([] { base::process::terminate_all_children(std::chrono::milliseconds(500)); });
}

// A set-up that failed: logged, reported, status 1.
[[noreturn]] void setup_failed(const StartupPhase& startup, const std::string& error) {
  base::log::error(kRunTarget, "{}", log_line("Tarsk setup failed", {{"error", error}}));
  report_startup_failure(startup, StartupError{error, {}});
  exit_process(kStartupFailedExitCode);
}

// What start-up left to the disk's own time (the session marker) is flushed
// after the first answer, beside the first commands.
void flush_session_marker_after_first_answer(const AppHandle& app, FirstAnswerHold& first_answer) {
  if (app.workers == nullptr) return;
  first_answer.hold([workers = app.workers, states = app.states] {
    (void)workers->spawn([states] {
      if (auto crash = states->get<CrashDiagnosticsState>()) {
        if (auto flushed = flush_session_marker(*crash); !flushed)
          base::log::warn(kDiagnosticsTarget, "{}",
                          log_line("Could not flush the Tarsk crash session marker",
                                   {{"error", flushed.error()}}));
      }
    });
  });
}

// On the main loop: set-up, then start-up's log lines written and the bridge
// opened to commands (those parked meanwhile first), and the main window
// presented unless an interface will.
void run_setup(const SetupEnvironment& setup_env, const StartupPhase& startup,
               ReadinessGate& readiness, bool wait_for_interface) {
  std::expected<void, std::string> done;
  try {
    done = setup(setup_env);
  } catch (const std::exception& e) {
    stop_startup(e.what());
  }
  if (!done) setup_failed(startup, done.error());
  // What start-up logged is in the log before the first command is handed on.
  base::log::stop_holding_lines();
  readiness.open();
  flush_session_marker_after_first_answer(setup_env.app, *setup_env.first_answer);
  if (!wait_for_interface) present_without_interface(setup_env.app);
  base::log::info(kRunTarget, "{}",
                  log_line("Tarsk is ready; the bridge address and token are in bridge.json",
                           {{"bridge_file", (setup_env.home / "bridge.json").string()}}));
}

// The event loop until the program ends; its exit code.
int run_event_loop(ShellHost& host) {
  const AppHandle& app = host.app();
  return host.run([&](platform::RunEvent& event) {
    on_run_event(app, event);
    // A `force_quit` answers before the loop ends; give the bridge a moment
    // to send that answer before it stops.
    if (event.kind() != platform::RunEventKind::Exit) return;
    if (auto state = app.states->get<AppState>(); state && state->quit_requested.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
}

}  // namespace

void run(int argc, char** argv) {
  const auto process_start = std::chrono::steady_clock::now();
  const std::optional<DescriptorLimit> descriptors = set_process_settings();
  const std::filesystem::path home = open_home_folder();

  // ---- another instance; the work begun beside start-up
  auto early_lock = lock_home(home, argc, argv);
  WorkAside aside;
  const bool restoring = begin_restore_reads(home, early_lock.has_value(), aside);
  // From here on start-up's lines are kept and written together once set-up
  // has ended (run_setup), rather than two system calls a line on the way;
  // the log file, opened below, gets those of the work begun before it.
  if (early_lock) base::log::hold_lines();
  if (early_lock && !restoring) begin_database_work(home, aside);
  // The generated context and the command table are made on their own
  // thread from here on (they need nothing of the steps before their use),
  // beside the log and the plugins' registration.
  GeneratedContext context;
  CommandTable commands;
  std::vector<std::string> command_problems;
  LargeStackRun context_generation([&] {
    context = generate_context(platform::embedded_asset_table(), false);
    commands = build_command_table(&command_problems);
  });
  const std::filesystem::path log_path = open_diagnostic_log(home);
  log_process_settings(descriptors);

  // ---- start-up record, panic hook, watchdog
  auto notifier =
      std::make_shared<StartupNotifier>(non_blank_env_var(std::getenv("TARSK_NOTIFIER_FILE")));
  StartupPhase startup = open_startup_record(notifier, log_path);
  StartupWatchdog watchdog = start_startup_watchdog(startup);
  set_startup_phase(startup, "process.environment");
  // The first answer, a task command's too, releases what start-up held for it.
  auto first_answer = std::make_shared<FirstAnswerHold>();
  log_environment(log_path, *first_answer);

  // ---- builder and handlers
  PluginCommands plugins = create_builder(managed_state(), startup);
  wait_for_context(context_generation, context);
  for (const std::string& problem : command_problems) base::log::error(kRunTarget, "{}", problem);
  static CommandAuthorityOnce authority;
  plugins.set_authority([]() -> const CommandAuthority& { return authority.get(); });
  const ShellParts shell{notifier, first_answer,
                         std::make_shared<ReadinessGate>(process_start + kStartupTimeLimit)};
  std::unique_ptr<ShellHost> host =
      attach_invoke_handler(startup, home, context, plugins, shell, std::move(commands));
  const AppHandle& app = host->app();
  // The grants are built by a worker once the first answer has gone, unless
  // a plugin invocation before it built them.
  first_answer->hold([workers = app.workers] {
    if (workers == nullptr || !workers->spawn([] { (void)authority.get(); })) (void)authority.get();
  });
  const SetupEnvironment setup_env =
      attach_setup_handler(startup, app, home, context, log_path, aside, shell.first_answer);
  attach_window_events(startup, app);
  const std::optional<InstanceLock> instance_lock = build_application(startup, early_lock);

  // ---- event loop: set-up runs on it first
  start_event_loop(startup, *host);
  const bool wait_for_interface =
      non_blank_env_var(std::getenv("TARSK_WAIT_FOR_INTERFACE")).value_or("") == "1";
  host->loop().post([&] { run_setup(setup_env, startup, *shell.readiness, wait_for_interface); });
  const int code = run_event_loop(*host);
  watchdog.stop();
  base::log::info(kRunTarget, "{}", log_line("Tarsk exited", {{"exit_code", code}}));
  if (code == platform::kRestartExitCode) restart_in_place(argv);
  exit_process(code);
}

}  // namespace tarsk::app
