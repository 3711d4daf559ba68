// The built-in embedding path on a synthetic encoder of multilingual-e5-small's
// shape, and its tokenizer alone. bench/local_embedding_bench.sh prepares the
// files, runs onnxruntime-node with the same model, tokenizer and library
// beside it, and prints the ratios.
//
//   TARSK_EMBED_BENCH_HOME   a home folder with the model and tokenizer.json
//                            installed at the artifact paths
//   TARSK_EMBED_BENCH_TEXTS  a JSON array of texts
//   ORT_DYLIB_PATH           the ONNX Runtime library
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "core/embedding/artifact.hpp"
#include "core/embedding/local_engine.hpp"
#include "core/embedding/tokenizer.hpp"

namespace {

namespace core = tarsk::core;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct BenchInput {
  std::filesystem::path home;
  std::vector<std::string> texts;
  bool ready = false;
};

const BenchInput& input() {
  static const BenchInput value = [] {
    BenchInput in;
    const char* home = std::getenv("TARSK_EMBED_BENCH_HOME");
    const char* texts = std::getenv("TARSK_EMBED_BENCH_TEXTS");
    if (home == nullptr || texts == nullptr) return in;
    in.home = home;
    auto parsed = tarsk::base::json::parse(read_all(texts));
    if (!parsed || !parsed->is_array()) return in;
    for (const auto& t : *parsed) in.texts.push_back(t.get<std::string>());
    in.ready = !in.texts.empty();
    return in;
  }();
  return value;
}

void BM_LocalEmbedding_Texts(benchmark::State& state) {
  const auto& in = input();
  if (!in.ready) return state.SkipWithError("TARSK_EMBED_BENCH_HOME / _TEXTS not set");
  core::LocalEngineOptions options = core::default_local_engine_options(in.home);
  options.model_bytes = std::filesystem::file_size(
      core::embedding_artifact_file_path(in.home, "onnx/model_int8.onnx"));
  if (auto warm = core::load_local_embedding_engine(options, {in.texts.front()}); !warm)
    return state.SkipWithError(warm.error().display().c_str());
  for (auto _ : state) {
    auto vectors = core::load_local_embedding_engine(options, in.texts);
    if (!vectors) return state.SkipWithError(vectors.error().display().c_str());
    benchmark::DoNotOptimize(vectors->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.texts.size()));
}
BENCHMARK(BM_LocalEmbedding_Texts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LocalEmbedding_Tokenizer(benchmark::State& state) {
  const auto& in = input();
  if (!in.ready) return state.SkipWithError("TARSK_EMBED_BENCH_HOME / _TEXTS not set");
  auto tokenizer = core::Tokenizer::from_json(
      read_all(core::embedding_artifact_file_path(in.home, "tokenizer.json")));
  if (!tokenizer) return state.SkipWithError(tokenizer.error().c_str());
  for (auto _ : state) {
    for (const auto& text : in.texts) {
      auto encoding = tokenizer->encode(text, 512);
      benchmark::DoNotOptimize(encoding);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.texts.size()));
}
BENCHMARK(BM_LocalEmbedding_Tokenizer)->Unit(benchmark::kMillisecond);

}  // namespace
