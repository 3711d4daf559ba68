#pragma once

// The fixed description of the built-in on-device embedding model
// (multilingual-e5-small, INT8 ONNX export) and of the ONNX Runtime release
// archives that run it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarsk::core {

struct BuiltinEmbeddingFile {
  std::string_view relative_path;
  // SHA-256 as 64 lower-case hexadecimal digits; an empty one (never in the
  // program's manifest) is refused like a mismatch.
  std::string_view sha256;
  std::uint64_t size_bytes;
};

struct BuiltinEmbeddingManifest {
  std::string_view id;
  std::string_view revision;
  std::string_view source_repository;
  std::array<BuiltinEmbeddingFile, 2> files;  // the model first, then the tokenizer
  std::string_view pooling;
  std::string_view query_prefix;
  std::string_view passage_prefix;
  std::string_view license;
  std::array<std::string_view, 6> platforms;
  std::size_t dimensions;
  std::size_t max_input_tokens;
  bool normalize;
};

const BuiltinEmbeddingManifest& builtin_embedding_manifest();

enum class ArchiveKind { TarGz, Zip };

// One row of the ONNX Runtime platform table.
struct OnnxRuntimeTarget {
  std::string_view os;
  std::string_view arch;
  std::string_view archive;
  std::string_view sha256;  // an empty one is refused like a mismatch
  std::string_view library;
  std::uint64_t size_bytes;
  ArchiveKind kind;
};

inline constexpr std::string_view kOnnxRuntimeVersion = "1.22.0";

// The six rows, in lookup order.
const std::array<OnnxRuntimeTarget, 6>& onnxruntime_targets();

}  // namespace tarsk::core
