#include "core/embedding/manifest.hpp"

namespace tarsk::core {
namespace {

// ---------------------------------------------------------------------------
// Published SHA-256 digests: the model files at the pinned revision and the
// ONNX Runtime 1.22.0 release archives. These are data of the published
// files; this build could not fetch them to compute the values, so they are
// left empty here and every download is refused with a digest mismatch
// until each value is filled in from the published file. Keep all of them
// in this one table.
// ---------------------------------------------------------------------------
constexpr std::string_view kModelInt8Sha256 = "";        // onnx/model_int8.onnx
constexpr std::string_view kTokenizerSha256 = "";        // tokenizer.json
constexpr std::string_view kOrtLinuxX64Sha256 = "";      // onnxruntime-linux-x64-1.22.0.tgz
constexpr std::string_view kOrtLinuxAarch64Sha256 = "";  // onnxruntime-linux-aarch64-1.22.0.tgz
constexpr std::string_view kOrtOsxArm64Sha256 = "";      // onnxruntime-osx-arm64-1.22.0.tgz
constexpr std::string_view kOrtOsxX86_64Sha256 = "";     // onnxruntime-osx-x86_64-1.22.0.tgz
constexpr std::string_view kOrtWinX64Sha256 = "";        // onnxruntime-win-x64-1.22.0.zip
constexpr std::string_view kOrtWinArm64Sha256 = "";      // onnxruntime-win-arm64-1.22.0.zip

constexpr BuiltinEmbeddingManifest kManifest{
    .id = "multilingual-e5-small",
    .revision = "761b726",
    .source_repository = "Xenova/multilingual-e5-small",
    .files = {{
        {"onnx/model_int8.onnx", kModelInt8Sha256, 118054593},
        {"tokenizer.json", kTokenizerSha256, 17082730},
    }},
    .pooling = "mean",
    .query_prefix = "query: ",
    .passage_prefix = "passage: ",
    .license = "MIT",
    .platforms = {"macos-aarch64", "macos-x86_64", "windows-x86_64", "windows-aarch64",
                  "linux-x86_64", "linux-aarch64"},
    .dimensions = 384,
    .max_input_tokens = 512,
    .normalize = true,
};

constexpr std::array<OnnxRuntimeTarget, 6> kTargets = {{
    {"linux", "x86_64", "onnxruntime-linux-x64-1.22.0.tgz", kOrtLinuxX64Sha256,
     "libonnxruntime.so.1.22.0", 7798730, ArchiveKind::TarGz},
    {"linux", "aarch64", "onnxruntime-linux-aarch64-1.22.0.tgz", kOrtLinuxAarch64Sha256,
     "libonnxruntime.so.1.22.0", 6849865, ArchiveKind::TarGz},
    {"macos", "aarch64", "onnxruntime-osx-arm64-1.22.0.tgz", kOrtOsxArm64Sha256,
     "libonnxruntime.1.22.0.dylib", 25943843, ArchiveKind::TarGz},
    {"macos", "x86_64", "onnxruntime-osx-x86_64-1.22.0.tgz", kOrtOsxX86_64Sha256,
     "libonnxruntime.1.22.0.dylib", 27889590, ArchiveKind::TarGz},
    {"windows", "x86_64", "onnxruntime-win-x64-1.22.0.zip", kOrtWinX64Sha256, "onnxruntime.dll",
     72368545, ArchiveKind::Zip},
    {"windows", "aarch64", "onnxruntime-win-arm64-1.22.0.zip", kOrtWinArm64Sha256,
     "onnxruntime.dll", 73055483, ArchiveKind::Zip},
}};

}  // namespace

const BuiltinEmbeddingManifest& builtin_embedding_manifest() { return kManifest; }

const std::array<OnnxRuntimeTarget, 6>& onnxruntime_targets() { return kTargets; }

}  // namespace tarsk::core
