#pragma once

// The built-in model's files in the home folder: where they live, what state
// they are in (from file metadata only), and their download from the model
// hub with digest checks.
//
//   {home}/models/embeddings/multilingual-e5-small/761b726/onnx/model_int8.onnx
//   {home}/models/embeddings/multilingual-e5-small/761b726/tokenizer.json
//
// A file is fetched from
//   {hub}/Xenova/multilingual-e5-small/resolve/761b726/{relative path}
// into "{final name}.partial", hashed from disk in 32 KiB blocks and moved
// into place only when its SHA-256 matches the manifest. The hub is
// `TARSK_MODEL_HUB_URL` when set, else the public hub.
//
// Model downloads are serialised process-wide: the install command's task
// and the embedding runner's call never write the same partial file at once;
// the second caller waits, then finds the file installed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/embedding/manifest.hpp"
#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kModelFilePath = "onnx/model_int8.onnx";
inline constexpr std::string_view kTokenizerFilePath = "tokenizer.json";

std::filesystem::path embedding_artifact_dir(const std::filesystem::path& home);
// The folder joined with the relative path exactly as written.
std::filesystem::path embedding_artifact_file_path(const std::filesystem::path& home,
                                                   std::string_view relative_path);
// "missing" (unreadable, or not a regular file), "installed" (a regular file
// of exactly `expected_size` bytes) or "corrupted" (any other regular file).
std::string_view embedding_artifact_status_label(const std::filesystem::path& file,
                                                 std::uint64_t expected_size);

struct EmbeddingArtifactStatus {
  std::string status;
  std::string artifact_id;
  std::string revision;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::string license;
};

// The state of the model file (the tokenizer is not looked at): the
// manifest's, or the one given.
EmbeddingArtifactStatus inspect_embedding_artifact(const std::filesystem::path& home);
EmbeddingArtifactStatus inspect_embedding_artifact(const std::filesystem::path& home,
                                                   const BuiltinEmbeddingFile& model);

// The model hub's base address, without a trailing slash.
std::string model_hub_url();

struct ArtifactProgress {
  std::string_view status;  // "downloading"
  std::uint64_t downloaded_bytes;
  std::uint64_t total_bytes;
};
using ArtifactProgressFn = std::function<void(const ArtifactProgress&)>;

struct ModelInstallOptions {
  std::filesystem::path home;
  std::string hub_url;  // model_hub_url() in the program
  // The files to fetch, in order; the manifest's in the program.
  std::span<const BuiltinEmbeddingFile> files;
  std::string_view source_repository;
  std::string_view revision;
};

ModelInstallOptions default_model_install_options(const std::filesystem::path& home);

// Fetches every file that is not installed. `progress`, when set, hears of
// every chunk written. The failure texts: the transport's text, "download
// failed: HTTP {code} {reason}", "cancelled" (the partial file deleted), a
// system message for folder or partial-file writes, "IO error: {}" for the
// hashing and the final rename, and the JSON text of
// "EMBEDDING_ARTIFACT_HASH_MISMATCH" {expected, actual} (partial deleted).
std::expected<void, std::string> install_embedding_model(const ModelInstallOptions& options,
                                                         const ArtifactProgressFn& progress,
                                                         const std::atomic<bool>& cancel);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 32 KiB
// blocks.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace tarsk::core
