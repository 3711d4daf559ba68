/*
 * Turns texts into pooled vectors with one tokenizer and ONNX Runtime session shared by the whole
 * process. A call takes the guard, checks the poison flag, fills an empty slot through
 * load_engine, then sends slices of the texts through embed_batch. That step tokenizes, pads and
 * runs the model, and hands the hidden states to mean_pool_embeddings with the same attention
 * mask. The slot and the flag sit behind one mutex, so they are to be reached only through a live
 * EngineGuard. A failed load leaves the slot empty, and the next call tries again.
 */
#include "core/embedding/local_engine.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/embedding/artifact.hpp"
#include "core/embedding/onnx_runtime.hpp"
#include "core/embedding/onnxruntime_install.hpp"
#include "core/embedding/tokenizer.hpp"

namespace tarsk::core {

// What stays loaded between calls. load_engine works out the three plain fields once, from the
// model's input and output names and the tokenizer, and embed_batch reads them for each batch.
struct LocalEngine {
  Tokenizer tokenizer;
  ort::Session session;
  std::string output_name;
  bool has_token_type_input = false;
  std::uint32_t pad_id = 1;
};

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct EngineState {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  // Null until a load succeeds and again after unload; guarded by the mutex like the flag.
  std::unique_ptr<LocalEngine> engine;
};

// The language runs the initialisation of a static local once, even when several threads arrive
// here together.
EngineState& engine_state() {
  static EngineState* state =
      new EngineState();  // never destroyed: worker threads may outlive statics
  return *state;
}

CoreError inference_failed(std::string reason) {
  return CoreError::coded("EMBEDDING_INFERENCE_FAILED", Json{{"reason", std::move(reason)}});
}

// The first step that fails decides the error the caller sees. Nothing is stored in the shared
// slot here; the caller does that once every step has passed.
Result<std::unique_ptr<LocalEngine>> load_engine(const LocalEngineOptions& options) {
  const auto& manifest = builtin_embedding_manifest();
  const fs::path model =
      embedding_artifact_file_path(options.home, manifest.files[0].relative_path);
  const std::string_view status = embedding_artifact_status_label(model, options.model_bytes);
  if (status != "installed") {
    return std::unexpected(
        CoreError::coded("EMBEDDING_ARTIFACT_MISSING",
                         Json{{"backend", "builtin"}, {"status", std::string(status)}}));
  }
  // The status check above covers the model alone; a bad tokenizer file shows up when it is opened
  // or parsed.
  const fs::path tokenizer_file =
      embedding_artifact_file_path(options.home, manifest.files[1].relative_path);
  std::ifstream in(tokenizer_file, std::ios::binary);
  if (!in) {
    // A failed open may leave errno at 0, which would read as success, so ENOENT stands in for it.
    return std::unexpected(inference_failed(
        CoreError(std::error_code(errno != 0 ? errno : ENOENT, std::system_category())).message()));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tokenizer = Tokenizer::from_json(text);
  if (!tokenizer) return std::unexpected(inference_failed(tokenizer.error()));

  fs::path library;
  // The variable wins over the installed copy, and the platform lookup is then skipped, so its
  // failure cannot stop a library named here.
  if (const char* value = std::getenv("ORT_DYLIB_PATH")) {
    library = value;
  } else {
    auto target = onnxruntime_target();
    if (!target) return std::unexpected(target.error());
    library = onnxruntime_dir(options.home) / std::string(target->library);
  }
  std::error_code ec;
  // With an error code passed, exists does not throw, and a path that cannot be examined counts as
  // missing. The check precedes the load, so a wrong path fails even when the runtime is already
  // loaded.
  if (!fs::exists(library, ec)) {
    return std::unexpected(
        CoreError::coded("ONNXRUNTIME_DYLIB_MISSING", Json{{"path", library.string()}}));
  }
  auto runtime = ort::OnnxRuntime::load(library);
  if (!runtime) {
    return std::unexpected(CoreError::coded(
        "ONNXRUNTIME_LOAD_FAILED", Json{{"path", library.string()}, {"reason", runtime.error()}}));
  }
  auto session = ort::Session::create(**runtime, model);
  if (!session) return std::unexpected(inference_failed(session.error()));
  // The choice of output below falls back to outputs.front(), which needs at least one name.
  if (session->output_names().empty()) return std::unexpected(inference_failed("missing_output"));

  auto engine = std::make_unique<LocalEngine>(
      LocalEngine{std::move(*tokenizer), std::move(*session), std::string(), false, 1});
  // The names are read from the engine's own session, because the local one has been moved from.
  const auto& inputs = engine->session.input_names();
  engine->has_token_type_input =
      std::find(inputs.begin(), inputs.end(), "token_type_ids") != inputs.end();
  const auto& outputs = engine->session.output_names();
  engine->output_name =
      std::find(outputs.begin(), outputs.end(), "last_hidden_state") != outputs.end()
          ? std::string("last_hidden_state")
          : outputs.front();
  engine->pad_id = engine->tokenizer.token_to_id("<pad>").value_or(1);
  return engine;
}

// Embeds one batch, with one row per text in input order. An error in one text fails the whole
// batch.
Result<std::vector<std::vector<float>>> embed_batch(LocalEngine& engine,
                                                    const LocalEngineOptions& options,
                                                    std::span<const std::string> texts) {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  std::size_t longest = 0;
  for (const auto& text : texts) {
    auto encoding = engine.tokenizer.encode(text, options.max_tokens);
    if (!encoding) return std::unexpected(inference_failed(encoding.error()));
    longest = std::max(longest, encoding->ids.size());
    encodings.push_back(std::move(*encoding));
  }
  const std::size_t batch = texts.size();
  // No text gave a token, so there is nothing to run; each text gets a zero vector of the
  // configured size.
  if (longest == 0)
    return std::vector<std::vector<float>>(batch, std::vector<float>(options.dimensions, 0.0f));

  // Row-major matrices prefilled with padding: with 3 and 5 tokens, longest is 5, row 0 keeps two
  // pad ids with mask 0, and token 2 of row 1 lands at 1 * 5 + 2 = 7.
  std::vector<std::int64_t> ids(batch * longest, engine.pad_id);
  std::vector<std::int64_t> mask(batch * longest, 0);
  std::vector<std::int64_t> types(batch * longest, 0);
  for (std::size_t row = 0; row < batch; ++row) {
    const Encoding& e = encodings[row];
    // Relies on the mask and type ids of an encoding being as long as its ids.
    for (std::size_t i = 0; i < e.ids.size(); ++i) {
      ids[row * longest + i] = e.ids[i];
      mask[row * longest + i] = e.attention_mask[i];
      types[row * longest + i] = e.type_ids[i];
    }
  }
  const std::array<std::int64_t, 2> shape = {static_cast<std::int64_t>(batch),
                                             static_cast<std::int64_t>(longest)};
  // An engine exists only after load_engine got the runtime loaded, which is what allows the
  // dereference.
  auto& runtime = *ort::OnnxRuntime::loaded();
  auto ids_tensor = ort::int64_tensor(runtime, ids, shape);
  if (!ids_tensor) return std::unexpected(inference_failed(ids_tensor.error()));
  // The mask is read again by the pooling, so the tensor gets a copy.
  std::vector<std::int64_t> mask_input = mask;
  auto mask_tensor = ort::int64_tensor(runtime, mask_input, shape);
  if (!mask_tensor) return std::unexpected(inference_failed(mask_tensor.error()));
  // Names and inputs are matched by position, so both lists must grow together.
  std::vector<std::string> names = {"input_ids", "attention_mask"};
  std::vector<const ort::OrtValue*> inputs = {ids_tensor->get(), mask_tensor->get()};
  // Declared outside the block because inputs keeps a pointer taken from it until the run.
  std::optional<ort::Value> types_tensor;
  if (engine.has_token_type_input) {
    auto made = ort::int64_tensor(runtime, types, shape);
    if (!made) return std::unexpected(inference_failed(made.error()));
    types_tensor = std::move(*made);
    names.push_back("token_type_ids");
    inputs.push_back(types_tensor->get());
  }
  auto output = engine.session.run(names, inputs, engine.output_name);
  if (!output) return std::unexpected(inference_failed(output.error()));
  auto dims = output->dimensions();
  if (!dims) return std::unexpected(inference_failed(dims.error()));
  if (dims->size() != 3)
    return std::unexpected(inference_failed("unexpected_rank_" + std::to_string(dims->size())));
  // A negative dimension would turn into a huge number in the unsigned casts below.
  for (auto d : *dims) {
    if (d < 0)
      return std::unexpected(inference_failed("out of range integral type conversion attempted"));
  }
  auto data = output->float_data();
  if (!data) return std::unexpected(inference_failed(data.error()));
  // The mask has batch * longest entries, so an output with another number of positions is
  // rejected there as a "shape" error.
  return mean_pool_embeddings(*data, static_cast<std::uint64_t>((*dims)[0]),
                              static_cast<std::uint64_t>((*dims)[1]),
                              static_cast<std::uint64_t>((*dims)[2]), mask);
}

}  // namespace

LocalEngineOptions default_local_engine_options(const fs::path& home) {
  const auto& manifest = builtin_embedding_manifest();
  return {.home = home,
          .model_bytes = manifest.files[0].size_bytes,
          .max_tokens = manifest.max_input_tokens,
          .dimensions = manifest.dimensions};
}

// Blocks until the guard of another thread is gone. The mutex is not recursive, so a thread that
// holds a guard must not take a second one.
EngineGuard::EngineGuard()
    : lock_(engine_state().mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The body runs before lock_ is destroyed, so the flag is still written under the mutex. Comparing
// with the count at entry keeps a guard that was created during an unwinding already under way
// from poisoning the lock on a normal exit.
EngineGuard::~EngineGuard() {
  // Left by an exception: whatever the holder was doing is unfinished.
  if (std::uncaught_exceptions() > exceptions_at_entry_) engine_state().poisoned = true;
}

bool EngineGuard::poisoned() const { return engine_state().poisoned; }

// Leaves the poison flag as it is, so unloading does not bring a poisoned engine back.
void EngineGuard::unload() { engine_state().engine.reset(); }

// The reference outlives the guard, but may be used only while the guard holds the lock.
std::unique_ptr<LocalEngine>& EngineGuard::slot() { return engine_state().engine; }

// The guard cannot be moved; returning a temporary works because C++17 builds it directly in the
// caller.
EngineGuard lock_embedding_engine() { return EngineGuard(); }

// The lock is held for the whole call, including the load and all batches. If a later batch fails,
// the vectors of the earlier ones are dropped.
Result<std::vector<std::vector<float>>> load_local_embedding_engine(
    const LocalEngineOptions& options, std::vector<std::string> texts) {
  EngineGuard guard = lock_embedding_engine();
  if (guard.poisoned()) return std::unexpected(inference_failed("engine_lock"));
  if (!guard.slot()) {
    auto engine = load_engine(options);
    if (!engine) return std::unexpected(engine.error());
    guard.slot() = std::move(*engine);
  }
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // 20 texts give starts 0, 8 and 16 with counts 8, 8 and 4.
  for (std::size_t start = 0; start < texts.size(); start += kEmbeddingBatchSize) {
    const std::size_t count = std::min(kEmbeddingBatchSize, texts.size() - start);
    auto vectors = embed_batch(*guard.slot(), options,
                               std::span<const std::string>(texts).subspan(start, count));
    if (!vectors) return std::unexpected(vectors.error());
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<std::vector<float>>> mean_pool_embeddings(std::span<const float> hidden,
                                                             std::uint64_t batch, std::uint64_t seq,
                                                             std::uint64_t dim,
                                                             std::span<const std::int64_t> mask) {
  std::uint64_t positions = 0;
  std::uint64_t values = 0;
  // Must come before the size comparison: 2^63 rows of 2 tokens would wrap to 0 positions and
  // match an empty mask.
  if (__builtin_mul_overflow(batch, seq, &positions) ||
      __builtin_mul_overflow(positions, dim, &values)) {
    return std::unexpected(inference_failed("hidden_shape_overflow"));
  }
  if (mask.size() != positions || hidden.size() != values) {
    return std::unexpected(
        CoreError::coded("EMBEDDING_INFERENCE_FAILED", Json{{"reason", "shape"},
                                                            {"hidden", hidden.size()},
                                                            {"mask", mask.size()},
                                                            {"batch", batch},
                                                            {"seq", seq},
                                                            {"dim", dim}}));
  }
  std::vector<std::vector<float>> out;
  out.reserve(batch);
  for (std::uint64_t row = 0; row < batch; ++row) {
    std::vector<float> v(dim, 0.0f);
    std::uint64_t count = 0;
    for (std::uint64_t t = 0; t < seq; ++t) {
      if (mask[row * seq + t] == 0) continue;
      ++count;
      // With seq 2 and dim 2, the first token of row 1 starts at (1 * 2 + 0) * 2 = 4.
      const float* token = hidden.data() + (row * seq + t) * dim;
      for (std::uint64_t k = 0; k < dim; ++k) v[k] += token[k];
    }
    // A row with no counted token divides by 1, which keeps its zeros instead of producing NaN
    // from 0 / 0.
    const float divisor = count > 0 ? static_cast<float>(count) : 1.0f;
    for (auto& x : v) x /= divisor;
    float squares = 0.0f;
    for (float x : v) squares += x * x;
    const float norm = std::sqrt(squares);
    const float scale = norm < 1e-12f ? 1.0f : norm;
    for (auto& x : v) x /= scale;
    // A NaN in a counted token survives both divisions and is caught here. The index reported is
    // the row within this batch, not the position in the caller's list.
    for (float x : v) {
      if (!std::isfinite(x)) {
        return std::unexpected(CoreError::coded("EMBEDDING_NON_FINITE", Json{{"index", row}}));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tarsk::core
