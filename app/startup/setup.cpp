#include "app/startup/setup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>

#include "app/commands/acp/acp_agent_control.hpp"
#include "app/commands/agent/agent_run_extensions.hpp"
#include "app/commands/drawing/drawing_history_jobs.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/commands/embedding_artifact/builtin_embedding_runner.hpp"
#include "app/commands/gateway/cli_tool_commands.hpp"
#include "app/commands/knowledge/embedding_router.hpp"
#include "app/commands/mcp/mcp_commands.hpp"
#include "app/commands/memory/memory_indexing.hpp"
#include "app/commands/s3/s3_sync.hpp"
#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/commands/skills/skill_files_state.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "app/commands/webdav/webdav_sync.hpp"
#include "app/multi_model_run/manager.hpp"
#include "app/multi_model_run/multi_model_commands.hpp"
#include "app/selection_toolbar/screenshot_shortcut.hpp"
#include "app/selection_toolbar/toolbar_runtime.hpp"
#include "app/startup/backup_start_tasks.hpp"
#include "app/startup/database.hpp"
#include "app/startup/fatal_exit.hpp"
#include "app/startup/first_answer_hold.hpp"
#include "app/startup/import_journal_step.hpp"
#include "app/startup/indexing_recovery.hpp"
#include "app/startup/inline_media_step.hpp"
#include "app/startup/new_home_files.hpp"
#include "app/startup/pending_restore_step.hpp"
#include "app/startup/session_recovery.hpp"
#include "app/startup_diagnostics/crash_session.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_phase.hpp"
#include "app/state/app_state.hpp"
#include "app/state/knowledge_index_scheduler.hpp"
#include "app/state/managed_state.hpp"
#include "app/tray/tray_icon.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "app/window_lifecycle/window_state_writer.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/process/command_cgroup.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/model_catalog/catalog_service.hpp"
#include "core/model_catalog/snapshot.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/repo/path_settings_migration.hpp"
#include "core/repo/settings_store.hpp"
#include "core/retrieval/vector_store.hpp"
#include "core/storage_paths.hpp"
#include "gateway/gateway_control.hpp"
#include "platform/host.hpp"
#include "platform/worker_pool.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSetupTarget = "tarsk_lib";
// What a start leaves of the home's identity to its first answer.
constexpr core::HomeIdentityReads kReadsAfterFirstAnswer{base::StaleTemporaries::left_to_caller,
                                                         false};
// The main window as the settings save reaches it (the commands know the
// window only through this interface).
class LifecycleMainWindowControl final : public MainWindowControl {
 public:
  explicit LifecycleMainWindowControl(AppHandle app) : app_(app) {}
  void restore_main_window() override { app::restore_main_window(app_); }

 private:
  AppHandle app_;
};

// Work set-up starts that need not come before the first answer: held for
// it when the program holds such work (and then run on the main loop, as
// set-up is), else run at once.
void after_first_answer(const SetupEnvironment& env, std::function<void()> task) {
  if (!env.first_answer) {
    task();
    return;
  }
  env.first_answer->hold([loop = env.app.loop, task = std::move(task)] {
    if (loop == nullptr || loop->is_loop_thread()) {
      task();
    } else {
      (void)loop->post(task);  // refused only once the program is ending
    }
  });
}

// The in-memory copies of the knowledge bases' and memories' vector tables,
// built in the background once the start is idle and kept current from then
// on, so that a search answers at memory speed from its first on (rather
// than reading the tables while the first searches build them), and as fast
// right after a document is added.
void keep_vector_copies(const SetupEnvironment& env, const core::DbPool& db) {
  // Marked now (nothing is opened or read): a first search before the
  // builds below starts its table's build and waits for it.
  core::keep_vector_copies_from_now(db.path());
  after_first_answer(env, [workers = env.app.workers, db] {
    if (workers == nullptr) return;
    (void)workers->spawn([db] {
      if (auto lease = db.acquire()) core::keep_vector_copies(**lease);
    });
  });
}

// A new home's files (its id and place, its master key) are written side by
// side and put in place together, so that their waits for the disk overlap;
// `commit` runs before anything relies on them. When they were begun on a
// thread of their own with the database (run.cpp), set-up takes what they
// came to instead.
struct NewHomeFiles {
  base::AtomicWriteBatch batch;
  std::optional<NewHomeFilesAside::Outcome> made_aside;
  // Taken from the files' thread by the key phase.
  NewHomeFilesAside* aside = nullptr;

  void commit() {
    if (auto committed = batch.commit(); !committed)
      stop_startup("failed to write the new Tarsk home's files: " + committed.error().message());
  }
};

// What commands of an earlier run left running in their cgroups (their
// keepers stopped or killed, then the program killed) is ended on a worker
// once the database is open, beside the settings and the application state
// (it needs nothing they make; begun earlier it takes the processor from a
// new home's first files and database), and session recovery waits for it,
// so that it is over before any interrupted work is marked and before any
// command can run.
class LeftoverCgroupSweep {
 public:
  explicit LeftoverCgroupSweep(platform::WorkerPool* workers) {
    if (workers == nullptr) return;
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    if (!workers->spawn([done] {
          base::process::end_leftover_command_cgroups();
          done->set_value();
        }))
      ended_ = {};  // refused: swept where it is waited for
  }

  // Once. (A set-up that stops before leaves the sweep to its worker.)
  void wait() {
    if (ended_.valid()) {
      ended_.wait();
    } else {
      base::process::end_leftover_command_cgroups();
    }
  }

 private:
  std::future<void> ended_;
};

// The database set-up opens: its address, and its making when the home has
// none (begun by the start, or here).
struct DatabaseStart {
  std::string path;
  std::optional<core::NewDatabaseAside> made_here;
  core::NewDatabaseAside* making = nullptr;
};

// ---- 1. setup.storage: the home folder and its id (returned).
std::string set_up_storage(const SetupEnvironment& env, NewHomeFiles& files) {
  const std::filesystem::path& home = env.home;
  if (auto made = ensure_home_folder(home); !made)
    stop_startup("failed to create Tarsk home dir: " + made.error().display());
  if (env.new_home_files != nullptr && env.new_home_files->started()) {
    files.made_aside = env.new_home_files->take();
    files.aside = env.new_home_files;
  }
  // Before the pending restore: the backup of the home a restore replaces
  // is this home's.
  auto identity = files.made_aside
                      ? std::move(files.made_aside->identity)
                      : core::establish_home_identity(home, &files.batch, kReadsAfterFirstAnswer);
  if (!identity) stop_startup("failed to keep the Tarsk home id: " + identity.error().display());
  core::set_this_home_id(identity->id);
  // The former ids an earlier version's place file names are read at their
  // first use, and what interrupted writes of the id and the key left
  // beside them is removed, once the first answer has gone.
  core::set_this_home_former_ids_from(home, identity->id);
  after_first_answer(env, [home] {
    base::remove_stale_temporaries(home / core::kHomeIdFileName);
    base::remove_stale_temporaries(home / core::kHomeSealFileName);
    base::remove_stale_temporaries(home / "master.key");
    (void)core::this_home_former_ids();
  });
  env.app.states->manage(std::make_shared<CrashDiagnosticsState>(
      init_crash_diagnostics(home, env.app_version, env.app_identifier, env.log_path)));
  return std::move(identity->id);
}

// ---- 2. setup.pending_restore: a staged restore applied, then the
// database's making begun when the start did not begin it.
void set_up_pending_restore(const SetupEnvironment& env, NewHomeFiles& files,
                            DatabaseStart& database) {
  const std::filesystem::path& home = env.home;
  // The backup of the home a restore replaces records the id: on the disk
  // first.
  if (core::pending_restore::pending_restore_staged(home)) files.commit();
  run_pending_restore_step(env.app, home, env.restore_reads);
  database.path = database_address(home);
  // Every connection the pool opens must know the vector tables.
  if (!base::sqlite::register_vec0_auto_extension())
    base::log::error(kSetupTarget, "Failed to register the vec0 vector table module");
  // A new database is made on a thread of its own meanwhile, when the start
  // did not begin it (after a restore, which may bring one).
  database.making = env.new_database;
  if (database.making == nullptr) database.making = &database.made_here.emplace(database.path);
  base::log::info(
      kSetupTarget, "{}",
      log_line("Tarsk setup started", {{"app_dir", home.string()}, {"version", env.app_version}}));
}

// ---- 3. setup.documents
void set_up_documents(const DatabaseStart& database) {
  if (auto docs = core::ensure_documents_dirs(); !docs)
    stop_startup("failed to create documents storage dirs: " + docs.error().display());
  base::log::info(kSetupTarget, "Tarsk documents directories ensured");
  base::log::info(kSetupTarget, "{}",
                  log_line("Tarsk database path resolved", {{"db_path", database.path}}));
}

// ---- 4. setup.master_key: loaded or made, and the new home's files put in
// place.
core::MasterKey set_up_master_key(const SetupEnvironment& env, NewHomeFiles& files) {
  auto master_key = files.made_aside
                        ? std::move(*files.made_aside->master_key)
                        : core::load_or_create_master_key(env.home, &files.batch,
                                                          base::StaleTemporaries::left_to_caller);
  if (!master_key) {
    const auto& e = master_key.error();
    stop_startup(e.cause.empty() ? e.message : e.message + ": " + e.cause);
  }
  // The key is on the disk before the database can be: a database never
  // stands without the key its secrets need.
  if (files.aside != nullptr) {
    const NewHomeFilesAside::Committed committed = files.aside->take_committed();
    if (!*committed)
      stop_startup("failed to write the new Tarsk home's files: " + committed->error().message());
  }
  files.commit();
  return std::move(*master_key);
}

// ---- 5. setup.database: opened (or taken from the start that opened it)
// and migrated.
core::DbPool set_up_database(const SetupEnvironment& env, const StartupPhase& startup,
                             const DatabaseStart& database, const std::string& home_id) {
  auto db = env.opened_database != nullptr && env.opened_database->started()
                ? env.opened_database->take()
                : core::open_database(database.path, {}, database.making);
  if (!db) {
    base::log::error(kSetupTarget, "{}", database_failure_text(db.error().display()));
    report_startup_failure(startup, StartupError{db.error().display(), {}});
    exit_process(kStartupFailedExitCode);
  }
  base::log::info(kSetupTarget, "Tarsk database pool initialized");
  // The backups written before homes had ids are this home's.
  if (auto lease = db->acquire()) {
    if (auto claimed = core::claim_unowned_backups(**lease, home_id); !claimed)
      base::log::warn(kSetupTarget, "Failed to record the home of earlier backups: {}",
                      claimed.error().display());
  }
  return std::move(*db);
}

// ---- 6. setup.settings: loaded, the main window's start mode and the
// documents root they name applied.
std::expected<core::AppSettings, std::string> set_up_settings(ManagedState& states,
                                                              const core::DbPool& db) {
  core::migrate_path_settings(db);
  auto settings = core::load_settings(db);
  if (!settings) return std::unexpected(settings.error().display());
  const MainWindowStartMode mode =
      decide_start_mode(settings->show_on_start, settings->start_minimized);
  register_main_window_startup(states, mode);
  if (settings->documents_root_override) {
    core::set_documents_root_override(std::filesystem::path(*settings->documents_root_override));
  }
  if (auto docs = core::ensure_documents_dirs(); !docs)
    stop_startup("failed to create documents storage dirs (custom root): " +
                 docs.error().display());
  return std::move(*settings);
}

// The application state record with the services every command reaches
// through it.
std::shared_ptr<AppState> make_app_state(const SetupEnvironment& env, const DatabaseStart& database,
                                         const core::DbPool& db, core::MasterKey master_key,
                                         const core::AppSettings& settings) {
  const AppHandle app = env.app;
  auto state = std::make_shared<AppState>(env.home, database.path, db, std::move(master_key));
  state->close_to_tray.store(settings.minimize_to_tray);
  state->release_webview_on_tray.store(settings.release_webview_on_tray);
  state->tray_enabled.store(settings.tray_enabled);
  {
    auto runs = std::make_shared<MultiModelRunManager>();
    runs->bind([app] { return program_multi_model_env(app); });
    state->multi_model_runs = std::move(runs);
  }
  {
    core::ModelCatalogOptions options;
    options.cache_path = core::ModelCatalogService::cache_path_in(env.home);
    // The snapshot is parsed when a command first needs the catalogue.
    state->model_catalog = std::make_shared<core::ModelCatalogService>(
        core::ModelCatalogService::BuiltinRead(
            [] { return core::load_catalog_snapshot(core::builtin_catalog_snapshot_text()); }),
        std::move(options));
  }
  return state;
}

// The stdio MCP connections: the manager the MCP commands use, and the same
// manager as the exit handler closes it.
void register_turn_services(ManagedState& states, AppState& state) {
  auto mcp_manager = std::make_shared<core::mcp::StdioClientManager>();
  state.mcp_stdio_clients = std::make_shared<McpStdioRegistry>(mcp_manager);
  // What a chat turn reaches: the MCP servers, retrieval and memory over
  // the store, the reply threads and the journal of the replies that
  // stream.
  auto turn = std::make_shared<TurnServices>();
  turn->tools = std::make_shared<McpToolServers>(state.db, mcp_manager);
  turn->retrieval = std::make_shared<StoreTurnRetrieval>(states);
  if (const char* limit = std::getenv("TARSK_CHAT_RETRIEVAL_TIMEOUT_MS_FOR_TESTING")) {
    turn->retrieval_time_limit = std::chrono::milliseconds(std::atoll(limit));
  }
  states.manage(std::move(turn));
  states.manage(std::make_shared<ReplyTaskRunner>());
  states.manage(std::make_shared<ReplyJournal>(state.app_dir));
  // The MCP and memory tools and the permission and ask-user callbacks
  // of agent runs.
  states.manage(agent_run_extensions());
  states.manage(std::move(mcp_manager));
}

// The selection toolbar: its controller (the exit handler shuts it down),
// then the task that applies the settings loaded at start-up.
std::shared_ptr<SelectionToolbarController> register_selection_toolbar(
    const AppHandle& app, AppState& state, const core::AppSettings& settings) {
  ManagedState& states = *app.states;
  auto toolbar = make_program_selection_toolbar(app, state.db);
  states.manage(toolbar);
  toolbar = states.get<SelectionToolbarController>();
  state.selection_toolbar_runtime = toolbar;
  // Not held for the first answer: it applies the settings loaded here, which
  // a command may change as soon as set-up ends.
  spawn_selection_toolbar_start(app, toolbar, settings);
  return toolbar;
}

// The threads of the drawing jobs; at exit every job's sleep and exchange
// ends and the job writes nothing more, its row left for the next start.
void register_drawing_jobs(const SetupEnvironment& env, const std::shared_ptr<AppState>& state) {
  const AppHandle& app = env.app;
  ManagedState& states = *app.states;
  auto drawing_jobs = std::make_shared<DrawingJobRunner>();
  add_exit_cleanup([drawing_jobs] { drawing_jobs->request_stop_all(); });
  states.manage(drawing_jobs);
  // The jobs the last stop left running: listed now, before any command can
  // start one, then polled again or closed with a reason on the runner once
  // the first answer has gone (with none, no thread is started).
  start_drawing_resumption(
      state, *states.get<DrawingJobRunner>(), app.events,
      [&env](std::function<void()> task) { after_first_answer(env, std::move(task)); });
}

// The adapters of every provider type, built once and shared by every call
// (the gateway's included) for the program's life, and the local API
// gateway's record: it starts only on `start_gateway`, with the
// application's database, a handle on its master key and the adapters.
void register_provider_services(ManagedState& states, const std::shared_ptr<AppState>& state) {
  auto registry = std::make_shared<providers::ProviderRegistry>();
  states.manage(registry);
  gateway::GatewayService::Options gateway_options;
  gateway_options.registry = registry;
  states.manage(std::make_shared<gateway::GatewayService>(
      state->db, std::shared_ptr<const core::MasterKey>(state, &state->master_key),
      std::move(gateway_options)));
}

// The on-device embedding model: its files and the ONNX Runtime library
// under the home folder, the engine on a worker of its own.
void register_embedding_runner(ManagedState& states, const std::filesystem::path& home) {
  auto runner_setup = std::make_shared<BuiltinRunnerSetup>(BuiltinRunnerSetup::for_home(home));
  states.manage(std::shared_ptr<BuiltinEmbeddingRunner>(
      std::make_shared<LocalBuiltinEmbeddingRunner>(*runner_setup)));
  states.manage(std::move(runner_setup));
}

// The queues of background jobs on the workers.
void register_job_queues(const AppHandle& app) {
  ManagedState& states = *app.states;
  // Installs and removals of skills, one at a time.
  states.manage(std::make_shared<SkillFilesState>());
  // Admission of knowledge indexing jobs; admitted jobs run on the workers.
  states.manage(std::make_shared<KnowledgeIndexScheduler>(
      [workers = app.workers](std::function<void()> task) {
        return workers != nullptr && workers->spawn(std::move(task));
      }));
  // Memory item jobs, one item's after another's, on the workers.
  states.manage(
      std::make_shared<MemoryItemJobs>([workers = app.workers](std::function<void()> task) {
        return workers != nullptr && workers->spawn(std::move(task));
      }));
}

// What a settings save sets in motion; the steps without a subsystem of
// their own keep the fallbacks of settings_follow_ups.hpp.
void register_settings_follow_ups(const AppHandle& app,
                                  std::shared_ptr<SelectionToolbarController> toolbar) {
  auto follow_ups = std::make_shared<SettingsFollowUps>();
  follow_ups->window = std::make_shared<LifecycleMainWindowControl>(app);
  follow_ups->tray = std::make_shared<TrayIconControl>(app);
  follow_ups->agents = std::make_shared<AgentsFileControl>();
  follow_ups->toolbar = std::make_shared<ControllerToolbarControl>(std::move(toolbar));
  app.states->manage(std::move(follow_ups));
}

// What the phases after the application state's use of it.
struct AppStateParts {
  std::shared_ptr<AppState> state;
  // The timer thread start-up owns (the window state writer's).
  std::shared_ptr<ThreadTimerService> timers;
};

// ---- 8. setup.app_state: the application state and every subsystem's
// record.
AppStateParts set_up_app_state(const SetupEnvironment& env, const DatabaseStart& database,
                               const core::DbPool& db, core::MasterKey master_key,
                               const core::AppSettings& settings) {
  const AppHandle& app = env.app;
  ManagedState& states = *app.states;
  auto state = make_app_state(env, database, db, std::move(master_key), settings);
  register_turn_services(states, *state);
  states.manage(state);
  state = states.get<AppState>();  // first registration wins
  auto toolbar = register_selection_toolbar(app, *state, settings);
  states.manage(make_program_global_shortcuts());
  states.manage(staged_backup_restore());
  // The inline media step (phase setup.inline_media), after a local safety
  // backup. At exit a scan is interrupted and a move in progress is
  // finished.
  after_first_answer(env, [&states, db, settings] {
    auto inline_media =
        std::make_shared<InlineMediaStartupTask>(db, settings, create_local_backup_id);
    add_exit_cleanup([inline_media] { inline_media->stop(); });
    states.manage(std::move(inline_media));
  });
  register_drawing_jobs(env, state);
  register_provider_services(states, state);
  register_embedding_runner(states, env.home);
  register_job_queues(app);
  register_settings_follow_ups(app, std::move(toolbar));
  // The coalescing writer of the window state file, on a timer thread of its
  // own that start-up owns; the exit handler flushes what it still holds.
  auto timers = std::make_shared<ThreadTimerService>();
  register_window_state_writer(states, state->app_dir, timers);
  return AppStateParts{std::move(state), std::move(timers)};
}

// ---- 10. setup.main_window
std::expected<void, std::string> set_up_main_window(const AppHandle& app) {
  if (auto configured = setup_main_window(app); !configured) {
    base::log::error(kSetupTarget, "{}",
                     log_line("Failed to ensure Tarsk main window during setup",
                              {{"error", configured.error()}}));
    return std::unexpected(configured.error());
  }
  return {};
}

// ---- 11. setup.background_services: held for the first answer. The remote
// loops join here once their subsystems exist.
void start_background_services(const SetupEnvironment& env, std::shared_ptr<AppState> state) {
  keep_vector_copies(env, state->db);
  after_first_answer(env, [app = env.app, state = std::move(state)] {
    spawn_backup_start_tasks(app, state,
                             RemoteSyncLoops{spawn_webdav_sync_task, spawn_s3_sync_task});
    // The files of imports an earlier run was killed in the middle of.
    spawn_interrupted_import_replay(app, state);
    // What a stop left in the coding tools' files Quick Connect writes.
    spawn_quick_connect_recovery(app);
  });
}

// ---- 12. setup.tray: the icon, and the main window as the tray's presence
// leaves it.
void set_up_tray(const SetupEnvironment& env, AppState& state, const core::AppSettings& settings) {
  const AppHandle& app = env.app;
  // The menu's reads wait for the first answer.
  hold_tray_menu_syncs(app);
  after_first_answer(env, [app] { release_tray_menu_syncs(app); });
  bool tray_present = false;
  if (auto tray = setup_tray_icon(app, settings); tray) {
    tray_present = settings.tray_enabled ? query_system_tray(app) : false;
  } else {
    base::log::warn(kSetupTarget, "Failed to reconcile system tray at startup: {}", tray.error());
    restore_main_window(app);
    tray_present = query_system_tray(app);
  }
  state.tray_present.store(tray_present);
  reconcile_startup_window_with_tray(app, tray_present);
}

// ---- 13. frontend.bootstrap: what waits for the first answer waits no
// longer than its limit when no command comes.
void bootstrap_frontend(const SetupEnvironment& env, ThreadTimerService& timers) {
  if (env.first_answer) {
    timers.run_after(kFirstAnswerHoldLimit, [hold = env.first_answer] { hold->release(); });
  }
}

}  // namespace

std::string database_failure_text(const std::string& error_display) {
  return fmt::format(
      "数据库初始化失败: {}\n"
      "\n"
      "如果您从新版本回退到旧版本，数据库结构可能不兼容。\n"
      "请使用最新版本的 Tarsk。",
      error_display);
}

std::expected<void, std::string> setup(const SetupEnvironment& env) {
  const AppHandle& app = env.app;
  ManagedState& states = *app.states;
  std::shared_ptr<StartupPhase> startup_ptr = states.get<StartupPhase>();
  if (!startup_ptr) stop_startup("state() called before manage() for tarsk::app::StartupPhase");
  const StartupPhase& startup = *startup_ptr;

  set_startup_phase(startup, "setup.storage");
  base::log::info(kSetupTarget, "Tarsk setup closure entered");
  NewHomeFiles new_files;
  const std::string home_id = set_up_storage(env, new_files);

  set_startup_phase(startup, "setup.pending_restore");
  DatabaseStart database;
  set_up_pending_restore(env, new_files, database);

  set_startup_phase(startup, "setup.documents");
  set_up_documents(database);

  set_startup_phase(startup, "setup.master_key");
  core::MasterKey master_key = set_up_master_key(env, new_files);

  set_startup_phase(startup, "setup.database");
  const core::DbPool db = set_up_database(env, startup, database, home_id);
  LeftoverCgroupSweep leftover_cgroups(app.workers);

  set_startup_phase(startup, "setup.settings");
  auto settings = set_up_settings(states, db);
  if (!settings) return std::unexpected(settings.error());

  // The inline media step runs on a thread of its own once the application
  // state exists (set_up_app_state): on a long history its scan alone takes
  // about a second.
  set_startup_phase(startup, "setup.inline_media");

  set_startup_phase(startup, "setup.app_state");
  const AppStateParts parts = set_up_app_state(env, database, db, std::move(master_key), *settings);

  set_startup_phase(startup, "setup.session_recovery");
  // What commands of an earlier run left running in their cgroups is over.
  leftover_cgroups.wait();
  recover_interrupted_work(parts.state->db, parts.state->app_dir);
  recover_interrupted_indexing(parts.state->db);

  set_startup_phase(startup, "setup.main_window");
  if (auto configured = set_up_main_window(app); !configured) return configured;

  set_startup_phase(startup, "setup.background_services");
  start_background_services(env, parts.state);

  set_startup_phase(startup, "setup.tray");
  set_up_tray(env, *parts.state, *settings);

  set_startup_phase(startup, "frontend.bootstrap");
  bootstrap_frontend(env, *parts.timers);
  return {};
}

}  // namespace tarsk::app
