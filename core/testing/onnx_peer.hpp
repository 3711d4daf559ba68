#pragma once

// The real ONNX Runtime library and the tiny models the local engine is
// tested with (tests/onnx_peer/install.sh and make_models.py).

#include <filesystem>
#include <optional>
#include <string>

namespace tarsk::core::testing {

// The library shipped inside onnxruntime-node, when installed.
std::optional<std::filesystem::path> onnxruntime_peer_library();

// Writes with_types.onnx, no_types.onnx, rank2.onnx and nan.onnx into
// `dir` with Debian's python3-onnx; false (with the output in `why`) when
// that cannot run.
bool make_tiny_models(const std::filesystem::path& dir, std::string& why);

// A Unigram tokenizer.json over a handful of pieces: ids 0..3 are <s>,
// <pad>, </s>, <unk>; "▁a" 4, "▁b" 5, "▁hello" 6, "c" 7, "▁" 8, "x" 9;
// Metaspace with add_prefix_space; the template <s> $A </s>.
std::string tiny_tokenizer_json();

}  // namespace tarsk::core::testing
