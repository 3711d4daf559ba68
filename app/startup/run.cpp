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

void log_environment(const std::filesystem::path& log_path) {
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
  // The system the program runs on, where a Windows build logs its version.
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

}  // namespace

void run(int argc, char** argv) {
  const auto process_start = std::chrono::steady_clock::now();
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

  auto home_or = home_folder();
  if (!home_or) {
    std::fprintf(stderr, "tarsk: %s\n", home_or.error().display().c_str());
    std::_Exit(kStartupFailedExitCode);
  }
  const std::filesystem::path home = *home_or;
  // The log folder lives inside the home folder, which must come out 0700;
  // a failure here is reported by the storage phase of the set-up.
  (void)ensure_home_folder(home);

  // ---- another instance
  // Asked before the log is opened: a launch handed to the running instance
  // writes nothing into that instance's log, nor rotates it. (A lock that
  // cannot be taken at all fails the start-up where the plugin comes up.)
  InstanceLock::Outcome lock_outcome{};
  auto early_lock = InstanceLock::acquire(home, lock_outcome);
  if (early_lock && lock_outcome == InstanceLock::Outcome::HeldElsewhere)
    hand_launch_to_running_instance(home, argc, argv);
  // A home with a staged restore has what the apply reads of it begun here,
  // on threads of their own, ahead of the rest of start-up: the reads log
  // nothing, and they are most of what a restoring start waits for.
  std::optional<core::pending_restore::PendingRestoreReads> restore_reads;
  const bool restoring = early_lock && core::pending_restore::pending_restore_staged(home);
  if (restoring) restore_reads.emplace(home);
  // The generated context is made on its own thread from here on (it needs
  // nothing of the steps before its use), beside the log and the plugins'
  // registration.
  GeneratedContext context;
  LargeStackRun context_generation(
      [&context] { context = generate_context(platform::embedded_asset_table()); });
  // ---- diagnostic log
  const std::filesystem::path log_path = diagnostic_log_path(home);
  if (auto rotated = rotate_diagnostic_log(log_path); !rotated)
    std::fprintf(stderr, "%s\n", rotated.error().c_str());
  if (auto file = install_file_logging(log_path); file) {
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

  // A home without a database gets it made on a thread of its own from
  // here on, beside the rest of start-up, once this instance holds the
  // home's lock and its log is open, unless a staged restore may bring
  // one.
  // Its id, place and key are staged and put in place on another beside
  // it, so that their waits for the disk pass meanwhile too.
  // A home with its database and key has the database opened on a thread
  // the same way, its schema read and its migrations run meanwhile.
  std::optional<core::NewDatabaseAside> new_database;
  std::optional<NewHomeFilesAside> new_home_files;
  std::optional<DatabaseOpenAside> opened_database;
  if (early_lock && !restoring) {
    // Every connection the pool opens must know the vector tables.
    if (base::sqlite::register_vec0_auto_extension()) new_database.emplace(database_address(home));
    if (new_database && new_database->started()) {
      new_home_files.emplace(home);
    } else if (new_database) {
      struct stat key {};
      if (::stat((home / "master.key").c_str(), &key) == 0 && S_ISREG(key.st_mode))
        opened_database.emplace(database_address(home));
    }
  }

  if (auto problem = base::log::threshold_setting_problem())
    base::log::warn(kRunTarget, "{}", *problem);
  if (descriptors) {
    base::log::info(kRunTarget, "{}",
                    log_line("Raised the open file limit",
                             {{"from", static_cast<std::int64_t>(descriptors->before)},
                              {"to", static_cast<std::int64_t>(descriptors->after)}}));
  }

  // ---- start-up record, panic hook, watchdog
  auto notifier =
      std::make_shared<StartupNotifier>(non_blank_env_var(std::getenv("TARSK_NOTIFIER_FILE")));
  StartupPhase startup = new_startup_phase("process.start");
  startup.messages->notifier = notifier;
  startup.messages->log_path = log_path.string();
  install_process_startup_phase(startup);
  install_panic_hook();
  StartupWatchdog watchdog = start_startup_watchdog(startup);

  set_startup_phase(startup, "process.environment");
  log_environment(log_path);

  // ---- builder
  set_startup_phase(startup, "builder.create");
  base::log::info(kRunTarget, "Creating Tarsk application builder");
  ManagedState& states = managed_state();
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

  base::log::info(kRunTarget, "Generating Tarsk application context");
  if (auto built = context_generation.wait(); !built) {
    if (built.error().not_started) stop_startup(built.error().message);
    std::fprintf(stderr, "tarsk: the generated application context failed during creation: %s\n",
                 built.error().message.c_str());
    std::fflush(nullptr);
    std::_Exit(kStartupStoppedExitCode);
  }
  base::log::info(kRunTarget, "Tarsk application context generated");
  base::log::info(kRunTarget, "{}",
                  log_line("Tarsk application version", {{"app_version", context.config.version}}));
  plugins.set_authority(&context.authority);

  // ---- handlers
  base::log::info(kRunTarget, "Attaching Tarsk invoke handler");
  set_startup_phase(startup, "attaching invoke handler");
  ShellHostOptions shell;
  shell.home = home;
  shell.states = &states;
  shell.windows = context.config.windows;
  shell.assets = context.assets;
  shell.content_security_policy = context.config.content_security_policy;
  shell.notifier = notifier;
  // The shell's own commands come before the dispatcher: a second launch
  // handing over its arguments, and the plugins' commands.
  // The first answer, a task command's too, releases what set-up held for it.
  auto first_answer = std::make_shared<FirstAnswerHold>();
  shell.invocation_watch = [first_answer](platform::Invocation& invocation) {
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
  // The bridge answers before set-up has registered the application state:
  // what arrives meanwhile waits for the end of set-up, within start-up's
  // time limit.
  auto readiness = std::make_shared<ReadinessGate>(process_start + kStartupTimeLimit);
  shell.readiness = readiness;
  // bridge.json appears when set-up has ended: a client that finds it is
  // answered at once.
  shell.publish_bridge_later = true;
  std::unique_ptr<ShellHost> host = ShellHost::create(std::move(shell), build_command_table());
  const AppHandle& app = host->app();
  base::log::info(kRunTarget, "Tarsk invoke handler attached");

  base::log::info(kRunTarget, "Attaching Tarsk setup handler");
  set_startup_phase(startup, "attaching setup handler");
  SetupEnvironment setup_env{app,
                             home,
                             context.config.version,
                             context.config.identifier,
                             log_path,
                             new_database ? &*new_database : nullptr,
                             new_home_files ? &*new_home_files : nullptr,
                             opened_database ? &*opened_database : nullptr,
                             first_answer,
                             restore_reads ? &*restore_reads : nullptr};
  base::log::info(kRunTarget, "Tarsk setup handler attached");

  base::log::info(kRunTarget, "Attaching Tarsk window event handler");
  set_startup_phase(startup, "attaching window event handler");
  attach_window_event_handlers(app);
  base::log::info(kRunTarget, "Tarsk window event handler attached");

  // ---- build: the plugins come up in order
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

  // ---- event loop
  base::log::info(kRunTarget, "Starting Tarsk event loop");
  set_startup_phase(startup, "event_loop.webview_creation");
  if (auto created = host->windows().create_startup_windows(); !created)
    build_failed(startup, created.error());
  if (auto started = host->start_bridge(); !started)
    build_failed(startup, "the interface bridge could not start: " + started.error());
  add_exit_cleanup([bridge = &host->bridge()] { bridge->stop(); });
  // Whatever path ends the process, no child process group outlives it.
  add_exit_cleanup([] { base::process::terminate_all_children(std::chrono::milliseconds(500)); });

  const bool wait_for_interface =
      non_blank_env_var(std::getenv("TARSK_WAIT_FOR_INTERFACE")).value_or("") == "1";
  host->loop().post([&] {
    std::expected<void, std::string> done;
    try {
      done = setup(setup_env);
    } catch (const std::exception& e) {
      stop_startup(e.what());
    }
    if (!done) {
      base::log::error(kRunTarget, "{}", log_line("Tarsk setup failed", {{"error", done.error()}}));
      report_startup_failure(startup, StartupError{done.error(), {}});
      exit_process(kStartupFailedExitCode);
    }
    readiness->open();
    if (auto published = host->publish_bridge(); !published) {
      const std::string error = "the interface bridge could not start: " + published.error();
      base::log::error(kRunTarget, "{}", log_line("Tarsk setup failed", {{"error", error}}));
      report_startup_failure(startup, StartupError{error, {}});
      exit_process(kStartupFailedExitCode);
    }
    // What start-up left to the disk's own time (the session marker) is
    // flushed after the first answer, beside the first commands.
    if (app.workers != nullptr) {
      first_answer->hold([workers = app.workers, states = &states] {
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
    if (!wait_for_interface) present_without_interface(app);
    base::log::info(kRunTarget, "{}",
                    log_line("Tarsk is ready; the bridge address and token are in bridge.json",
                             {{"bridge_file", (home / "bridge.json").string()}}));
  });

  const int code = host->run([&](platform::RunEvent& event) {
    on_run_event(app, event);
    // A `force_quit` answers before the loop ends; give the bridge a moment
    // to send that answer before it stops.
    if (event.kind() != platform::RunEventKind::Exit) return;
    if (auto state = states.get<AppState>(); state && state->quit_requested.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  watchdog.stop();
  base::log::info(kRunTarget, "{}", log_line("Tarsk exited", {{"exit_code", code}}));
  if (code == platform::kRestartExitCode) restart_in_place(argv);
  exit_process(code);
}

}  // namespace tarsk::app
