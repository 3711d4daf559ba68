#pragma once

// The commands of the built-in embedding model.
//
//   get_embedding_artifact_status {}      -> EmbeddingArtifactStatus ("downloading"
//                                            while an install runs and the model is missing)
//   install_embedding_artifact {}         -> EmbeddingArtifactStatus: "installed" and nothing
//                                            started, or "downloading" with the install task
//                                            started on the workers; EMBEDDING_ARTIFACT_BUSY
//                                            while a task runs
//   cancel_embedding_artifact_install {}  -> null (sets the running task's flag)
//   uninstall_embedding_artifact {}       -> EmbeddingArtifactStatus after removing the
//                                            revision folder (the engine is unloaded first)
//
// The install task downloads the model files with "embedding-artifact-progress"
// events {"status","downloadedBytes","totalBytes"} per chunk, then the ONNX
// Runtime library, and sends one last event with the inspected status
// ("failed" in place of "missing" after a failure). The files, their digests
// and the download hosts are those of the registered `BuiltinRunnerSetup`
// (the home folder's when none is registered).

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/embedding/artifact.hpp"

namespace tarsk::app {

inline constexpr std::string_view kEmbeddingArtifactProgressEvent = "embedding-artifact-progress";

std::vector<CommandSpec> embedding_artifact_commands();

// The record's seven keys, in order.
nlohmann::ordered_json embedding_artifact_status_to_json(const core::EmbeddingArtifactStatus& s);

}  // namespace tarsk::app
