#pragma once

// The shared application state: one record per process, built once in the
// start-up phase `setup.app_state` and shared by every command handler,
// window, tray and exit handler and background task.
//
// Ownership: the record is held by `std::shared_ptr<AppState>`; "copying the
// state for a task" is copying that pointer, so a task sees every later change
// to the registries and flags. The values fixed at start-up never change.
//
// Locking: each registry sits behind its own mutex (`Guarded<T>`). Never hold
// two at once, and never emit events, log, or touch the database while
// holding one. Flags are single atomics. The three background-task slots
// are not registries: their lock orders the start and the replacement of a
// loop and may be held across settings reads and listings, but never while
// another lock of the state is held (app/state/background_task_slot.hpp).
//
// Members whose types belong to other subsystems are held as shared handles
// to the small interfaces declared here (MCP stdio clients, selection
// toolbar: the exit handler drives them) or to forward-declared types (vector
// store, multi-model runs, knowledge jobs, conversation runs, agent
// callbacks); those stay null or empty until their module fills them in the
// start-up phase `setup.app_state` (app/startup/setup.cpp).
//
// The rule for new state: the members below are the shell's fixed table, and
// nothing is added to it. A subsystem that needs state of its own beyond its
// slot here (caches, its own registries, settings it follows) defines a
// record in its own module and registers it once in `ManagedState` at
// start-up, as `providers::ProviderRegistry` and `SettingsFollowUps` do; its
// handlers fetch it with `managed<T>(app)`. A subsystem that fills a
// placeholder completes the forward-declared type in its own module and
// does not move the type's definition here.
//
// The record is registered once in the process's `ManagedState`
// (app/state/managed_state.hpp); handlers look it up there.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/state/background_task_slot.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::core {
class ModelCatalogService;
class VectorStore;
}  // namespace tarsk::core

namespace tarsk::app {

// A value behind its own mutex. `with` runs `f(value)` under the lock and
// returns what `f` returns; keep `f` short (no I/O, no events, no second lock).
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A cancel flag shared by a registry entry, its registration and the task
// that watches it; created false and only ever set to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One streaming reply: its conversation and its cancel flag.
struct ActiveStream {
  std::string conversation_id;
  CancelFlag cancel;
};

// The registry entry of a built-in agent run in flight: its run id and its
// cancellation token (copies of a stop source share one flag).
struct ActiveAgentRun {
  std::string run_id;
  std::stop_source cancel;
};
// Conversation id → its run in flight, at most one per conversation. Shared
// by reference counting with each run's `AgentRunGuard`
// (app/commands/agent/agent_runs.hpp), which may outlive a command.
using ActiveAgentRuns = Guarded<std::unordered_map<std::string, ActiveAgentRun>>;

// Entries owned by subsystems built elsewhere; the registries below hold
// shared handles so that the entry types can be completed in their modules.
struct ActiveRunEntry;          // conversation run registry (chat streaming)
struct PendingAgentPermission;  // agent permission callback (app/commands/agent)
struct PendingAgentAsk;         // agent ask-user callback (app/commands/agent)
struct KnowledgeIndexJob;       // knowledge index scheduler

// What the rest of the shell asks of the multi-model runs (the manager in
// app/multi_model_run/ implements it).
class MultiModelRuns {
 public:
  virtual ~MultiModelRuns() = default;
  // Whether the conversation has a run (also while its start stores the user
  // message).
  virtual bool has_active_run(std::string_view conversation_id) const = 0;
  // Stops the conversation's run, if it has one, and waits until it has
  // ended.
  virtual void stop_conversation_run(std::string_view conversation_id) = 0;
};

// The model tests that are running (`test_model`, `cancel_model_test`).
struct ModelTestEntry {
  // Set together once the test holds its provider and model pair.
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  // The sending end of the test's cancellation flag; the running test holds
  // a token of it.
  std::stop_source cancel;
};
struct ModelTestRegistry {
  // By test id, exactly as passed.
  std::unordered_map<std::string, ModelTestEntry> tests;
  // (provider id, model id) → the test id running on that pair.
  std::map<std::pair<std::string, std::string>, std::string> active_pairs;
};

// An action chosen in the tray while the main window did not exist; the
// interface of the re-created window collects it. JSON (the tag first):
// {"type": "open_conversation", "conversation_id": id} or
// {"type": "check_update"}.
struct PendingTrayAction {
  enum class Kind { OpenConversation, CheckUpdate };
  Kind kind = Kind::CheckUpdate;
  std::string conversation_id;  // OpenConversation only
  bool operator==(const PendingTrayAction&) const = default;
};

// The part of the MCP stdio client manager that the exit handler drives.
class McpStdioClients {
 public:
  // A connection taken out of the registry at exit, closed by `close`
  // (which returns the connection's error, if any). When the exit's time
  // limit passes, the token is stopped: `close` then gives up at once (ends
  // the server's process group) and returns, so that exit can join it.
  struct TakenConnection {
    std::string server_id;
    std::function<core::Result<void>(std::stop_token stop)> close;
  };

  virtual ~McpStdioClients() = default;
  // Sets the shutting-down flag (later connection requests fail with
  // "MCP stdio client manager is shutting down"), then takes every active
  // connection out of the map, marking each removed, in the order taken.
  virtual std::vector<TakenConnection> take_all_for_exit() = 0;
};

// The part of the selection toolbar runtime that the exit handler drives.
class SelectionToolbarRuntime {
 public:
  virtual ~SelectionToolbarRuntime() = default;
  // Shuts the toolbar down; `reason` is "application_exit" at exit.
  virtual void shutdown(std::string_view reason) = 0;
};

struct AppState {
  AppState(std::filesystem::path app_dir_, std::string db_path_, core::DbPool db_,
           core::MasterKey master_key_)
      : app_dir(std::move(app_dir_)),
        db_path(std::move(db_path_)),
        db(std::move(db_)),
        master_key(std::move(master_key_)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- values fixed at start-up
  const std::filesystem::path app_dir;  // $HOME/.tarsk
  const std::string db_path;            // "sqlite:{app_dir}/tarsk.db"
  const core::DbPool db;                // copies share one pool
  const core::MasterKey master_key;

  // ---- shared service handles (null until their module provides them)
  std::shared_ptr<core::ModelCatalogService> model_catalog;
  std::shared_ptr<core::VectorStore> vector_store;
  std::shared_ptr<McpStdioClients> mcp_stdio_clients;
  std::shared_ptr<SelectionToolbarRuntime> selection_toolbar_runtime;
  std::shared_ptr<MultiModelRuns> multi_model_runs;

  // ---- registries, each behind its own lock
  // The background loops, each in a slot whose lock may be held across
  // database work (app/state/background_task_slot.hpp says who takes it
  // and in which order).
  BackgroundTaskSlot auto_backup_task;
  BackgroundTaskSlot webdav_sync_task;
  BackgroundTaskSlot s3_sync_task;
  Guarded<std::map<std::string, std::shared_ptr<KnowledgeIndexJob>>> knowledge_index_jobs;
  Guarded<std::unordered_map<std::string, ActiveStream>> active_streams;
  const std::shared_ptr<ActiveAgentRuns> active_agent_runs = std::make_shared<ActiveAgentRuns>();
  // Agent tool calls waiting for the user's permission, by request id
  // ("perm_" + UUID); agent questions waiting for an answer, by ask id
  // ("ask_" + UUID). Filled by the waiting callback, emptied by the answer
  // command or by the wait itself when it ends unanswered.
  Guarded<std::unordered_map<std::string, std::shared_ptr<PendingAgentPermission>>>
      pending_agent_permissions;
  Guarded<std::unordered_map<std::string, std::shared_ptr<PendingAgentAsk>>> pending_agent_asks;
  // Engine tool names the user allowed with "allow_always", by conversation
  // id; only added to, for the life of the process.
  Guarded<std::unordered_map<std::string, std::set<std::string>>> agent_tool_approvals;
  Guarded<std::unordered_map<std::string, std::shared_ptr<ActiveRunEntry>>> conversation_runs;
  Guarded<std::optional<PendingTrayAction>> pending_tray_action;
  Guarded<ModelTestRegistry> model_tests;

  // ---- window and tray flags
  std::atomic<bool> close_to_tray{false};
  std::atomic<bool> release_webview_on_tray{false};
  std::atomic<bool> tray_enabled{false};
  std::atomic<bool> tray_present{false};
  std::atomic<bool> webview_released{false};
  std::atomic<bool> main_window_rebuilding{false};
  std::atomic<bool> quit_requested{false};

  // True exactly when release_webview_on_tray, close_to_tray, tray_present
  // and tray_enabled are all set.
  bool should_release_webview_on_hide() const {
    return release_webview_on_tray.load() && close_to_tray.load() && tray_present.load() &&
           tray_enabled.load();
  }
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace tarsk::app
