/*
 * Keeps at most one model install running on the worker pool and answers the status, cancel and
 * uninstall commands beside it. What is installed is read from disk on each call; the one piece of
 * shared state is a mutex-guarded slot with the running task's cancellation flag. The install
 * command fills the slot before it spawns the job, and the job empties it before it sends its last
 * event. A filled slot makes a second install answer busy and turns a missing model into a
 * downloading one.
 */
#include "app/commands/embedding_artifact/embedding_artifact_commands.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "app/commands/embedding_artifact/builtin_embedding_runner.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/embedding/local_engine.hpp"
#include "core/embedding/onnxruntime_install.hpp"
#include "platform/event_sink.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "tarsk_lib::commands::embedding_artifact";

// The one running install task's cancellation flag; empty when none runs.
struct InstallSlot {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> flag;
};

InstallSlot& install_slot() {
  static InstallSlot* slot = new InstallSlot();  // outlives the workers at exit
  return *slot;
}

void emit_progress(platform::EventSink* events, std::string_view status, std::uint64_t downloaded,
                   std::uint64_t total) {
  // Without a sink the progress is dropped and the install goes on.
  if (events == nullptr) return;
  events->emit(kEmbeddingArtifactProgressEvent, Json{{"status", std::string(status)},
                                                     {"downloadedBytes", downloaded},
                                                     {"totalBytes", total}});
}

// Where the model and the library come from: the program's registered
// setup, else the one of the home folder.
BuiltinRunnerSetup install_setup(const CommandContext& ctx, const fs::path& home) {
  if (ctx.app().states != nullptr) {
    // Returned by value, so the install task can hold its own copy after the command has answered.
    if (auto setup = ctx.app().states->get<BuiltinRunnerSetup>()) return *setup;
  }
  return BuiltinRunnerSetup::for_home(home);
}

// The first file of the manifest alone decides the status and the reported size, so the model has
// to stay at the front of `files`, ahead of the tokenizer.
core::EmbeddingArtifactStatus inspect(const fs::path& home,
                                      const core::ModelInstallOptions& model) {
  return model.files.empty() ? core::inspect_embedding_artifact(home)
                             : core::inspect_embedding_artifact(home, model.files.front());
}

void install_embedding_artifact_job(const BuiltinRunnerSetup& setup, const fs::path& home,
                                    platform::EventSink* events,
                                    std::shared_ptr<std::atomic<bool>> flag) {
  std::expected<void, std::string> outcome;
  const core::ModelInstallOptions model = setup.model();
  try {
    outcome = core::install_embedding_model(
        model,
        [events](const core::ArtifactProgress& p) {
          emit_progress(events, p.status, p.downloaded_bytes, p.total_bytes);
        },
        *flag);
    // The runtime library is fetched after the model files have succeeded; a failure of either
    // step ends up in `outcome`.
    if (outcome) {
      if (auto library = core::install_onnxruntime_library(setup.runtime()); !library)
        outcome = std::unexpected(library.error());
    }
  } catch (const std::exception& e) {
    // An exception from either step becomes a failed outcome, so the slot is still emptied below.
    // A slot left full would make later installs answer busy.
    outcome = std::unexpected(std::string(e.what()));
  }
  {
    // Emptied before the last event goes out, so a listener that reacts to that event can start a
    // new install at once.
    std::lock_guard lock(install_slot().mutex);
    install_slot().flag.reset();
  }
  core::EmbeddingArtifactStatus status = inspect(home, model);
  if (!outcome) {
    base::log::error(kTarget, "embedding artifact install failed: {}", outcome.error());
    // Just "missing" is rewritten; another inspected status is sent as found, and the error text
    // goes to the log alone.
    if (status.status == "missing") status.status = "failed";
  }
  emit_progress(events, status.status, status.downloaded_bytes, status.size_bytes);
}

CommandResult get_embedding_artifact_status(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  core::EmbeddingArtifactStatus status =
      inspect(state->app_dir, install_setup(ctx, state->app_dir).model());
  {
    std::lock_guard lock(install_slot().mutex);
    if (install_slot().flag && status.status == "missing") status.status = "downloading";
  }
  return embedding_artifact_status_to_json(status);
}

CommandResult install_embedding_artifact(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const fs::path home = state->app_dir;
  BuiltinRunnerSetup setup = install_setup(ctx, home);
  core::EmbeddingArtifactStatus status = inspect(home, setup.model());
  if (status.status == "installed") return embedding_artifact_status_to_json(status);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // The test and the fill share one lock; with two separate locks, two calls could both find the
    // slot empty and start two tasks.
    std::lock_guard lock(install_slot().mutex);
    if (install_slot().flag) {
      return std::unexpected(
          CommandError(core::CoreError::coded("EMBEDDING_ARTIFACT_BUSY", Json::object())));
    }
    install_slot().flag = flag;
  }
  platform::EventSink* events = ctx.app().events;
  // The task captures by value because this command returns while it may still be running;
  // `events` is a plain pointer, so the sink must outlive the task.
  const bool started =
      ctx.app().workers != nullptr && ctx.app().workers->spawn([setup, home, events, flag] {
        install_embedding_artifact_job(setup, home, events, flag);
      });
  if (!started) {
    // No job will run to empty the slot, so it is given back here.
    std::lock_guard lock(install_slot().mutex);
    install_slot().flag.reset();
    return std::unexpected(CommandError("embedding artifact install could not be started"));
  }
  status = inspect(home, setup.model());
  status.status = "downloading";
  return embedding_artifact_status_to_json(status);
}

CommandResult cancel_embedding_artifact_install(CommandContext&) {
  std::lock_guard lock(install_slot().mutex);
  // This is a request, not a stop: the slot stays full until the job ends, so an install right
  // after a cancel can still answer busy.
  if (install_slot().flag) install_slot().flag->store(true);
  return Json(nullptr);
}

CommandResult uninstall_embedding_artifact(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const fs::path home = state->app_dir;
  {
    // The guard's scope ends before the files are removed, so the engine lock is not held during
    // the deletion.
    core::EngineGuard guard = core::lock_embedding_engine();
    if (!guard.poisoned()) guard.unload();
  }
  const fs::path dir = core::embedding_artifact_dir(home);
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link still counts as present and is
  // removed itself.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(CommandError(core::CoreError(ec)));
  }
  const fs::path parent = dir.parent_path();
  // The parent goes away when this was its last revision; with a sibling folder left in it, it
  // stays.
  if (fs::is_directory(parent, ec) && fs::is_empty(parent, ec) && !ec) fs::remove(parent, ec);
  return embedding_artifact_status_to_json(core::inspect_embedding_artifact(home));
}

}  // namespace

Json embedding_artifact_status_to_json(const core::EmbeddingArtifactStatus& s) {
  Json out = Json::object();
  // `Json` keeps insertion order, so the order of these assignments is the order of the keys in
  // the output.
  out["status"] = s.status;
  out["artifactId"] = s.artifact_id;
  out["revision"] = s.revision;
  out["path"] = s.path;
  out["sizeBytes"] = s.size_bytes;
  out["downloadedBytes"] = s.downloaded_bytes;
  out["license"] = s.license;
  return out;
}

std::vector<CommandSpec> embedding_artifact_commands() {
  return {
      task_command("get_embedding_artifact_status", get_embedding_artifact_status),
      task_command("install_embedding_artifact", install_embedding_artifact),
      task_command("cancel_embedding_artifact_install", cancel_embedding_artifact_install),
      task_command("uninstall_embedding_artifact", uninstall_embedding_artifact),
  };
}

}  // namespace tarsk::app
