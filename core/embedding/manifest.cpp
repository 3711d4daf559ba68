/*
 * Holds the constant tables that say which model files and which ONNX Runtime archives belong to
 * the program, and hands them out by reference. Digest, size and name of a file describe the same
 * bytes, so they have to change together. The tables are compile-time constants whose text views
 * point at literals, so the references stay valid for the whole run.
 */
#include "core/embedding/manifest.hpp"

namespace tarsk::core {
namespace {

// Published SHA-256 digests: the model files at the pinned revision
// (761b726dd34fb83930e26aab4e9ac3899aa1fa78) and the ONNX Runtime 1.22.0
// release archives. A download is installed only when its digest is this
// one. Keep all of them in this one table.
constexpr std::string_view kModelInt8Sha256 =  // onnx/model_int8.onnx
    "4d24e2bc01a447951524466ef533e52944bf48509e6552810bcee1a2711cb02c";
constexpr std::string_view kTokenizerSha256 =  // tokenizer.json
    "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39";
constexpr std::string_view kOrtLinuxX64Sha256 =  // onnxruntime-linux-x64-1.22.0.tgz
    "8344d55f93d5bc5021ce342db50f62079daf39aaafb5d311a451846228be49b3";
constexpr std::string_view kOrtLinuxAarch64Sha256 =  // onnxruntime-linux-aarch64-1.22.0.tgz
    "bb76395092d150b52c7092dc6b8f2fe4d80f0f3bf0416d2f269193e347e24702";
constexpr std::string_view kOrtOsxArm64Sha256 =  // onnxruntime-osx-arm64-1.22.0.tgz
    "cab6dcbd77e7ec775390e7b73a8939d45fec3379b017c7cb74f5b204c1a1cc07";
constexpr std::string_view kOrtOsxX86_64Sha256 =  // onnxruntime-osx-x86_64-1.22.0.tgz
    "e4ec94a7696de74fb1b12846569aa94e499958af6ffa186022cfde16c9d617f0";
constexpr std::string_view kOrtWinX64Sha256 =  // onnxruntime-win-x64-1.22.0.zip
    "174c616efc0271194488642a72f1a514e01487da4dfe84c49296d66e40ebe0da";
constexpr std::string_view kOrtWinArm64Sha256 =  // onnxruntime-win-arm64-1.22.0.zip
    "7008f7ff82f8e7de563a22f2b590e08e706a1289eba606b93de2b56edfb1e04b";

// The order of the files matters: the engine takes files[0] as the model and files[1] as the
// tokenizer. The model's size is also what the default engine options use to decide whether it is
// installed, so a wrong number makes a good file count as not installed. The prefixes include
// their trailing space.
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

// The library name is joined to the runtime folder when the engine loads, so it must match the
// file name there exactly. The version is part of the archive names and of the Linux and macOS
// library names, but not of the Windows ones, so a version change touches these rows as well as
// kOnnxRuntimeVersion.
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
