// The built-in embedding path on a synthetic encoder of multilingual-e5-small's
// shape, and its tokenizer alone, each beside onnxruntime-node with the same
// model, tokenizer and library (bench/local_embedding_peer.cjs, one process
// kept for all rounds), in interleaved rounds. bench/local_embedding_bench.sh
// prepares the files and sets:
//
//   TARSK_EMBED_BENCH_HOME   a home folder with the model and tokenizer.json
//                            installed at the artifact paths
//   TARSK_EMBED_BENCH_TEXTS  a JSON array of texts
//   TARSK_EMBED_BENCH_PEER   the node_modules folder of the peer
//   ORT_DYLIB_PATH           the ONNX Runtime library
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "bench/bench_program.hpp"
#include "bench/side_by_side.hpp"
#include "core/embedding/artifact.hpp"
#include "core/embedding/local_engine.hpp"
#include "core/embedding/tokenizer.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace core = tarsk::core;

// Reads in binary, so the bytes come back as they are on disk. A file that can't be opened gives
// an empty string rather than an error, which leaves the caller's parse to report it.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `ready` is set only once the home is known and at least one text was read, so code that has
// checked it may call `texts.front()` and divide by a time over a non-empty list.
struct BenchInput {
  std::filesystem::path home;
  std::vector<std::string> texts;
  bool ready = false;
};

// The environment and the texts file are read once, on the first call, and both benchmarks and
// `peer()` share the result. Each early return leaves `ready` false, even when `home` is already
// filled in.
const BenchInput& input() {
  static const BenchInput value = [] {
    BenchInput in;
    const char* home = std::getenv("TARSK_EMBED_BENCH_HOME");
    const char* texts = std::getenv("TARSK_EMBED_BENCH_TEXTS");
    if (home == nullptr || texts == nullptr) return in;
    in.home = home;
    auto parsed = tarsk::base::json::parse(read_all(texts));
    if (!parsed || !parsed->is_array()) return in;
    // Each element has to be a string, as `get` throws on another type.
    for (const auto& t : *parsed) in.texts.push_back(t.get<std::string>());
    in.ready = !in.texts.empty();
    return in;
  }();
  return value;
}

// The peer, started on first use (none without TARSK_EMBED_BENCH_PEER).
tarsk::bench::LinePeer* peer() {
  // Built once and kept for the whole process, so both benchmarks talk to the same peer and a
  // failed start is not tried again.
  static std::optional<tarsk::bench::LinePeer> instance = []() {
    std::optional<tarsk::bench::LinePeer> made;
    const char* modules = std::getenv("TARSK_EMBED_BENCH_PEER");
    const auto& in = input();
    // `ready` also guarantees that TARSK_EMBED_BENCH_TEXTS is set, so the `getenv` in the argument
    // list below can't hand a null pointer to a string.
    if (modules == nullptr || !in.ready) return made;
    made.emplace(std::vector<std::string>{
        "node", tarsk::testing::source_dir() + "/bench/local_embedding_peer.cjs", modules,
        core::embedding_artifact_file_path(in.home, "onnx/model_int8.onnx").string(),
        core::embedding_artifact_file_path(in.home, "tokenizer.json").string(),
        std::getenv("TARSK_EMBED_BENCH_TEXTS")});
    return made;
  }();
  return instance && instance->started() ? &*instance : nullptr;
}

void BM_LocalEmbedding_TextsSideBySide(benchmark::State& state) {
  const auto& in = input();
  if (!in.ready) return state.SkipWithError("TARSK_EMBED_BENCH_HOME / _TEXTS not set");
  core::LocalEngineOptions options = core::default_local_engine_options(in.home);
  // `file_size` throws when the model is missing, so it must be installed before this runs.
  options.model_bytes = std::filesystem::file_size(
      core::embedding_artifact_file_path(in.home, "onnx/model_int8.onnx"));
  // One untimed call with a single text, so that a setup error shows before the loop and
  // first-call costs stay out of the samples.
  if (auto warm = core::load_local_embedding_engine(options, {in.texts.front()}); !warm)
    return state.SkipWithError(warm.error().display().c_str());
  tarsk::bench::Samples ours, theirs;  // texts per second
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto vectors = core::load_local_embedding_engine(options, in.texts);
    if (!vectors) return state.SkipWithError(vectors.error().display().c_str());
    benchmark::DoNotOptimize(vectors->data());
    // The sample is taken before `peer()` is called, so starting the peer on the first round
    // doesn't count against our side. With 100 texts in 0.5 s it is 200 texts per second.
    ours.add(static_cast<double>(in.texts.size()) /
             std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (auto* node = peer()) {
      auto rate = node->ask_number("embed");
      if (!rate) return state.SkipWithError("the onnxruntime-node peer failed");
      theirs.add(*rate);
    }
  }
  tarsk::bench::print_side_by_side("embedding, texts per second (goal: ratio >= 0.95)", ours,
                                   "onnxruntime-node", theirs, "texts/s");
  state.counters["ours_texts_per_s"] = ours.median();
  state.counters["peer_texts_per_s"] = theirs.median();
}
// Ten rounds give ten samples a side. The time the library reports for an iteration includes the
// wait for the peer, so compare the counters instead.
BENCHMARK(BM_LocalEmbedding_TextsSideBySide)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LocalEmbedding_TokenizerSideBySide(benchmark::State& state) {
  const auto& in = input();
  if (!in.ready) return state.SkipWithError("TARSK_EMBED_BENCH_HOME / _TEXTS not set");
  // Built once outside the loop, so the samples cover encoding alone and not the parsing of
  // tokenizer.json.
  auto tokenizer = core::Tokenizer::from_json(
      read_all(core::embedding_artifact_file_path(in.home, "tokenizer.json")));
  if (!tokenizer) return state.SkipWithError(tokenizer.error().c_str());
  tarsk::bench::Samples ours, theirs;  // texts per second
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) {
      for (const auto& text : in.texts) {
        auto encoding = tokenizer->encode(text, 512);
        benchmark::DoNotOptimize(encoding);
      }
    }
    // The factor 20 must match the number of inner rounds: 50 texts make 1,000 encodings, and in
    // 0.25 s that is 4,000 texts per second.
    ours.add(20.0 * static_cast<double>(in.texts.size()) /
             std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (auto* node = peer()) {
      auto rate = node->ask_number("tokenize");
      if (!rate) return state.SkipWithError("the @huggingface/tokenizers peer failed");
      theirs.add(*rate);
    }
  }
  tarsk::bench::print_side_by_side("tokenizer, texts per second", ours, "@huggingface/tokenizers",
                                   theirs, "texts/s");
  state.counters["ours_texts_per_s"] = ours.median();
  state.counters["peer_texts_per_s"] = theirs.median();
}
BENCHMARK(BM_LocalEmbedding_TokenizerSideBySide)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
