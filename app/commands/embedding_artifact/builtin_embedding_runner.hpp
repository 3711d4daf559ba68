#pragma once

// The runner behind "builtin::multilingual-e5-small": before each embedding
// of a non-empty list it checks the model file, fetches a missing tokenizer
// (waiting for a running install rather than racing it), makes sure the
// ONNX Runtime library is there, and then runs the local engine on its own
// engine worker, waiting for the answer. An exception on that worker is
// "EMBEDDING_INFERENCE_FAILED" {"reason": its text}.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/knowledge/embedding_router.hpp"
#include "core/embedding/artifact.hpp"
#include "core/embedding/local_engine.hpp"
#include "core/embedding/onnxruntime_install.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {

// Where each step takes its settings from; read at every call, so a changed
// environment (hub address, ORT_DYLIB_PATH) applies to the next embedding.
struct BuiltinRunnerSetup {
  std::function<core::ModelInstallOptions()> model;
  std::function<core::OnnxRuntimeInstallOptions()> runtime;
  std::function<core::LocalEngineOptions()> engine;

  // The program's: everything under `home`, hosts from the environment.
  static BuiltinRunnerSetup for_home(const std::filesystem::path& home);
};

class LocalBuiltinEmbeddingRunner final : public BuiltinEmbeddingRunner {
 public:
  explicit LocalBuiltinEmbeddingRunner(BuiltinRunnerSetup setup);
  ~LocalBuiltinEmbeddingRunner() override;

  core::Result<std::vector<std::vector<float>>> run(std::vector<std::string> texts) override;

 private:
  BuiltinRunnerSetup setup_;
  platform::WorkerPool engine_worker_{1};
};

}  // namespace tarsk::app
