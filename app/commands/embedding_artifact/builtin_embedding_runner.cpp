/*
 * Embeds texts on the device by going through file check, installs and engine run, stopping at the
 * first step that fails. The checks and installs run on the calling thread; only the engine run
 * goes to the member worker, and the caller blocks on a future until it answers. The install steps
 * report plain text, which step_error turns into the error type the engine itself uses.
 */
#include "app/commands/embedding_artifact/builtin_embedding_runner.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <future>

#include "base/json/parse.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using Vectors = std::vector<std::vector<float>>;

// The error of a preparation step, whose own result is an error text: a
// coded error's JSON becomes that coded error again and "IO error: …" an Io
// error, so both display exactly as the step wrote them; any other text (a
// transport failure, "download failed: HTTP …") is a Provider error.
core::CoreError step_error(const std::string& text) {
  // Exactly two members are required: {"code":"X","args":{}} becomes the coded error X, while
  // {"code":"X"} alone or an object with a third member falls through and is kept whole as text.
  if (auto parsed = base::json::parse(text);
      parsed && parsed->is_object() && parsed->size() == 2 && parsed->contains("code") &&
      (*parsed)["code"].is_string() && parsed->contains("args")) {
    return core::CoreError::coded((*parsed)["code"].get<std::string>(), (*parsed)["args"]);
  }
  constexpr std::string_view kIoPrefix = "IO error: ";
  // The prefix is cut so that it does not show twice: "IO error: disk full" becomes an Io error
  // holding "disk full".
  if (text.starts_with(kIoPrefix)) return core::CoreError::io(text.substr(kIoPrefix.size()));
  return core::CoreError::provider(text);
}

}  // namespace

// Each function holds its own copy of home, so the setup may outlive the argument.
BuiltinRunnerSetup BuiltinRunnerSetup::for_home(const std::filesystem::path& home) {
  return {
      .model = [home] { return core::default_model_install_options(home); },
      .runtime = [home] { return core::default_onnxruntime_install_options(home); },
      .engine = [home] { return core::default_local_engine_options(home); },
  };
}

LocalBuiltinEmbeddingRunner::LocalBuiltinEmbeddingRunner(BuiltinRunnerSetup setup)
    : setup_(std::move(setup)) {}

LocalBuiltinEmbeddingRunner::~LocalBuiltinEmbeddingRunner() { engine_worker_.shutdown(); }

core::Result<Vectors> LocalBuiltinEmbeddingRunner::run(std::vector<std::string> texts) {
  // Answered before any check, so an empty list succeeds even with no model installed.
  if (texts.empty()) return Vectors{};
  core::LocalEngineOptions engine = setup_.engine();
  const core::ModelInstallOptions model = setup_.model();
  const auto model_path = core::embedding_artifact_file_path(
      engine.home, core::builtin_embedding_manifest().files[0].relative_path);
  // Both the path and the expected size come from the engine options that are later moved into the
  // task, so the file checked is judged by the settings the engine gets. A model file that fails
  // this check is reported, not downloaded, because the return comes before the install step.
  const std::string_view status =
      core::embedding_artifact_status_label(model_path, engine.model_bytes);
  if (status != "installed") {
    return std::unexpected(
        core::CoreError::coded("EMBEDDING_ARTIFACT_MISSING",
                               Json{{"backend", "builtin"}, {"status", std::string(status)}}));
  }
  // The install call takes a cancel flag; nothing sets this one, so an embedding cannot be
  // cancelled from here.
  const std::atomic<bool> never_cancelled{false};
  if (auto fetched = core::install_embedding_model(model, nullptr, never_cancelled); !fetched)
    return std::unexpected(step_error(fetched.error()));
  if (auto library = core::install_onnxruntime_library(setup_.runtime()); !library)
    return std::unexpected(step_error(library.error()));

  // std::promise can only be moved; the shared pointer lets the lambda that captures it be copied.
  auto promise = std::make_shared<std::promise<core::Result<Vectors>>>();
  auto answer = promise->get_future();
  const bool queued = engine_worker_.spawn(
      [promise, engine = std::move(engine), texts = std::move(texts)]() mutable {
        try {
          // An error returned by the engine passes through unchanged; only exceptions are turned
          // into EMBEDDING_INFERENCE_FAILED below. They must be caught here, since the caller is
          // waiting for this promise to be set.
          promise->set_value(core::load_local_embedding_engine(engine, std::move(texts)));
        } catch (const std::exception& e) {
          promise->set_value(std::unexpected(core::CoreError::coded(
              "EMBEDDING_INFERENCE_FAILED", Json{{"reason", std::string(e.what())}})));
        } catch (...) {
          promise->set_value(std::unexpected(core::CoreError::coded(
              "EMBEDDING_INFERENCE_FAILED", Json{{"reason", "the engine worker failed"}})));
        }
      });
  // Must return before the wait: a refused task never sets the promise, so get() would block
  // forever.
  if (!queued) {
    return std::unexpected(core::CoreError::coded(
        "EMBEDDING_INFERENCE_FAILED", Json{{"reason", "the engine worker has stopped"}}));
  }
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    // The worker dropped the task without running it (shutting down).
    return std::unexpected(core::CoreError::coded("EMBEDDING_INFERENCE_FAILED",
                                                  Json{{"reason", std::string(e.what())}}));
  }
}

}  // namespace tarsk::app
