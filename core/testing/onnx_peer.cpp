/*
 * Gives the tests of the local engine what they run against: the path of a real runtime library,
 * model files made by a Python script, and a small tokenizer as JSON text. The first two depend on
 * what is installed and report its absence to the caller instead of failing the test.
 */
#include "core/testing/onnx_peer.hpp"

#include "tests/support/command.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core::testing {

std::optional<std::filesystem::path> onnxruntime_peer_library() {
  const std::filesystem::path library =
      std::filesystem::path(tarsk::testing::source_dir()) /
      ".cache/onnx-peer/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
  // The error_code overload keeps exists from throwing, so a path that cannot be examined counts
  // as not installed.
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) return std::nullopt;
  return library;
}

bool make_tiny_models(const std::filesystem::path& dir, std::string& why) {
  const std::string script = tarsk::testing::source_dir() + "/tests/onnx_peer/make_models.py";
  // Standard error is folded into standard output, so the reason for a failed run reaches why.
  // Both paths are quoted for the shell, and why is overwritten on success too.
  const auto result =
      tarsk::testing::run_command("/usr/bin/python3 " + tarsk::testing::shell_quote(script) + " " +
                                  tarsk::testing::shell_quote(dir.string()) + " 2>&1");
  why = result.output;
  return result.exit_code == 0;
}

std::string tiny_tokenizer_json() {
  // An id is a piece's position in vocab, so the order matters: the four special tokens must stay
  // first to match added_tokens and unk_id. As an example, "a b" becomes the pieces ▁a and ▁b, and
  // with the template around them the ids 0 4 5 2.
  return R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 0, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "<pad>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
  "post_processor": {
    "type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "pair": [],
    "special_tokens": {
      "<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
      "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}
    }
  },
  "model": {
    "type": "Unigram",
    "unk_id": 3,
    "vocab": [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581a", -1.0],
              ["\u2581b", -1.5], ["\u2581hello", -2.0], ["c", -3.0], ["\u2581", -4.0], ["x", -3.5]]
  }
})";
}

}  // namespace tarsk::core::testing
