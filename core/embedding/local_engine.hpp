#pragma once

// The built-in model run on the device: the tokenizer and an ONNX Runtime
// session over the installed model files, loaded on first use into one
// process-wide slot and kept there until the model is uninstalled.
//
// The engine lock serialises every load and every embedding in the process.
// It counts as poisoned once an exception has left a scope that held it;
// from then on every call fails with "EMBEDDING_INFERENCE_FAILED"
// {"reason": "engine_lock"} until the program restarts.
//
// Texts arrive with their "query: " / "passage: " prefix; they are embedded
// in batches of 8, padded to the longest of each batch and cut to 512
// tokens, mean-pooled over the attention mask and L2-normalised.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

struct LocalEngine;

inline constexpr std::size_t kEmbeddingBatchSize = 8;

struct LocalEngineOptions {
  std::filesystem::path home;
  // The size that makes the model file count as installed (the manifest's).
  std::uint64_t model_bytes = 0;
  std::size_t max_tokens = 512;
  std::size_t dimensions = 384;
};

LocalEngineOptions default_local_engine_options(const std::filesystem::path& home);

// Holds the engine lock for its lifetime.
class EngineGuard {
 public:
  EngineGuard(EngineGuard&&) = delete;
  ~EngineGuard();
  bool poisoned() const;
  // Drops the loaded engine (the runtime library stays loaded).
  void unload();
  std::unique_ptr<LocalEngine>& slot();

 private:
  friend EngineGuard lock_embedding_engine();
  EngineGuard();
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

EngineGuard lock_embedding_engine();

// One vector per text, in order. Loads the engine first when the slot is
// empty (an empty list still loads it). Errors are coded: see the header.
Result<std::vector<std::vector<float>>> load_local_embedding_engine(
    const LocalEngineOptions& options, std::vector<std::string> texts);

// Mean of the token states whose mask is not 0, then L2-normalised (a norm
// below 1e-12 leaves the vector as it is). Errors:
// "EMBEDDING_INFERENCE_FAILED" {"reason": "hidden_shape_overflow"} or
// {"reason": "shape", hidden, mask, batch, seq, dim}, and
// "EMBEDDING_NON_FINITE" {"index": row}.
Result<std::vector<std::vector<float>>> mean_pool_embeddings(std::span<const float> hidden,
                                                             std::uint64_t batch, std::uint64_t seq,
                                                             std::uint64_t dim,
                                                             std::span<const std::int64_t> mask);

}  // namespace tarsk::core
