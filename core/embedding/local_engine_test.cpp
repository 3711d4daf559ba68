/*
 * Checks the pooling arithmetic on hand-made numbers, then the whole path from text to vector with
 * tiny models. The fixture points ORT_DYLIB_PATH at a real runtime library, and install lays a
 * model and tokenizer out in a temporary home. Expected vectors are computed separately from the
 * token ids, using the formula the tiny models follow. The engine slot is shared by the process,
 * so the fixture empties it around each test and on each install. The poison flag is shared too
 * and has no reset, which makes the order of the tests matter.
 */
#include "core/embedding/local_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/embedding/artifact.hpp"
#include "core/embedding/tokenizer.hpp"
#include "core/testing/onnx_peer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

// Reduces a result to one string, so that success and the exact error JSON can be compared in the
// same way.
std::string error_text(const Result<std::vector<std::vector<float>>>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(MeanPool, AveragesMaskedTokensAndNormalises) {
  // Two rows of two tokens, dimension 2.
  const std::vector<float> hidden = {3, 4, 100, 100,  // row 0: second token masked
                                     1, 0, 0,   1};   // row 1: both tokens
  // Row 0 keeps only (3, 4), whose norm is 5, giving (0.6, 0.8). Row 1 averages to (0.5, 0.5),
  // whose norm is the root of 0.5, so both components become about 0.7071.
  auto pooled = mean_pool_embeddings(hidden, 2, 2, 2, std::vector<std::int64_t>{1, 0, 1, 1});
  ASSERT_TRUE(pooled);
  EXPECT_EQ((*pooled)[0], (std::vector<float>{0.6f, 0.8f}));
  EXPECT_NEAR((*pooled)[1][0], std::sqrt(0.5f), 1e-6);

  // A row without real tokens stays all zeros.
  auto empty =
      mean_pool_embeddings(std::vector<float>{5, 5}, 1, 1, 2, std::vector<std::int64_t>{0});
  EXPECT_EQ((*empty)[0], (std::vector<float>{0, 0}));

  // In turn: 3 values where 1 * 2 * 2 = 4 are needed, a batch * seq product beyond 64 bits, and a
  // NaN in the second row, reported as index 1.
  const struct {
    std::vector<float> hidden;
    std::uint64_t batch, seq, dim;
    std::vector<std::int64_t> mask;
    std::string error;
  } failures[] = {
      {{1, 2, 3},
       1,
       2,
       2,
       {1, 1},
       R"({"code":"EMBEDDING_INFERENCE_FAILED","args":{"reason":"shape","hidden":3,"mask":2,"batch":1,"seq":2,"dim":2}})"},
      {{},
       std::numeric_limits<std::uint64_t>::max(),
       2,
       1,
       {},
       R"({"code":"EMBEDDING_INFERENCE_FAILED","args":{"reason":"hidden_shape_overflow"}})"},
      {{1, 1, std::numeric_limits<float>::quiet_NaN(), 1},
       2,
       1,
       2,
       {1, 1},
       R"({"code":"EMBEDDING_NON_FINITE","args":{"index":1}})"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_text(mean_pool_embeddings(f.hidden, f.batch, f.seq, f.dim, f.mask)), f.error);
  }
}

// The engine over the real ONNX Runtime library and the tiny models, with
// the tiny tokenizer, installed in a temporary home folder.
class LocalEngineTest : public ::testing::Test {
 protected:
  tarsk::testing::TempDir home;
  tarsk::testing::TempDir models;
  std::filesystem::path library;
  // Held as a member so that the variable stays set for the whole test.
  std::unique_ptr<tarsk::testing::ScopedEnv> dylib;

  // A skip here keeps the test body from running, so a machine without the library or the models
  // reports skipped tests rather than failures.
  void SetUp() override {
    auto found = testing::onnxruntime_peer_library();
    if (!found) GTEST_SKIP() << "tests/onnx_peer/install.sh has not installed the library";
    library = *found;
    std::string why;
    if (!testing::make_tiny_models(models.path(), why)) GTEST_SKIP() << why;
    dylib = std::make_unique<tarsk::testing::ScopedEnv>("ORT_DYLIB_PATH", library.string());
    lock_embedding_engine().unload();
  }
  // Runs before the fixture's members are destroyed, so the session is released while its folders
  // are still there.
  void TearDown() override { lock_embedding_engine().unload(); }

  // Puts the named model where load_engine looks for it. It may be called several times in one
  // test, each time replacing the model and the tokenizer.
  LocalEngineOptions install(const std::string& model) {
    const auto model_path = embedding_artifact_file_path(home.path(), "onnx/model_int8.onnx");
    std::filesystem::create_directories(model_path.parent_path());
    std::filesystem::copy_file(models / model, model_path,
                               std::filesystem::copy_options::overwrite_existing);
    tarsk::testing::write_file(embedding_artifact_file_path(home.path(), "tokenizer.json"),
                               testing::tiny_tokenizer_json());
    // Without this the slot would keep the previous model, and the new files would not be read.
    lock_embedding_engine().unload();
    // The real size of the tiny model is passed, since the manifest's size would not let it count
    // as installed.
    return {.home = home.path(),
            .model_bytes = std::filesystem::file_size(model_path),
            .max_tokens = 512,
            .dimensions = 384};
  }

  // What the models give for a text: v = id + 1 per token, pooled to
  // mean(v) * w + mean(v * v) * u, normalised.
  static std::vector<float> expected(const std::string& text) {
    auto tokenizer = Tokenizer::from_json(testing::tiny_tokenizer_json());
    auto encoding = tokenizer->encode(text, 512);
    double v = 0, vv = 0;
    // Ids 2 and 4 give v = 3 + 5 = 8 and vv = 9 + 25 = 34, so the means are 4 and 17.
    for (auto id : encoding->ids) {
      v += id + 1.0;
      vv += (id + 1.0) * (id + 1.0);
    }
    const double n = static_cast<double>(encoding->ids.size());
    std::vector<double> out(384);
    double norm = 0;
    for (std::size_t k = 0; k < 384; ++k) {
      // The two weights differ per component: at k = 11 they are 12 / 384 and (407 % 384 + 1) /
      // 384 = 24 / 384. A swapped or shifted component therefore changes the result.
      out[k] = v / n * (k + 1) / 384.0 + vv / n * ((37 * k) % 384 + 1) / 384.0;
      norm += out[k] * out[k];
    }
    std::vector<float> result;
    for (double x : out) result.push_back(static_cast<float>(x / std::sqrt(norm)));
    return result;
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  static void expect_vectors(const std::vector<std::string>& texts,
                             const Result<std::vector<std::vector<float>>>& got) {
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto want = expected(texts[i]);
      ASSERT_EQ((*got)[i].size(), want.size());
      // Samples components 0, 37 and so on up to 370, which is 11 of the 384.
      for (std::size_t k = 0; k < want.size(); k += 37)
        EXPECT_NEAR((*got)[i][k], want[k], 1e-5) << "text " << i << " component " << k;
    }
  }
};

// Text i has i % 5 + 1 entries from the list, starting at entry i: text 0 is "passage: a " and
// text 1 is "passage: b hello ". Neighbours differ in length, so batches need padding.
std::vector<std::string> varied_texts(std::size_t count) {
  const std::vector<std::string> words = {"a", "b", "hello", "a b", "hello hello a", "zz"};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "passage: ";
    for (std::size_t j = 0; j <= i % 5; ++j) text += words[(i + j) % words.size()] + " ";
    texts.push_back(text);
  }
  return texts;
}

TEST_F(LocalEngineTest, EmbedsInBatchesInInputOrder) {
  // 20 texts of different lengths: batches of 8, 8 and 4, padded per batch.
  // The model's first output is of rank 2: only "last_hidden_state" works.
  const auto options = install("with_types.onnx");
  const auto texts = varied_texts(20);
  expect_vectors(texts, load_local_embedding_engine(options, texts));
  // With the engine loaded, an empty list runs no batch and succeeds.
  EXPECT_EQ(error_text(load_local_embedding_engine(options, {})), "ok");
}

// Covers both fallbacks of load_engine: no third input is passed to the run, and the first output
// name is used.
TEST_F(LocalEngineTest, RunsAModelWithoutTokenTypesThroughItsFirstOutput) {
  const auto options = install("no_types.onnx");
  const auto texts = varied_texts(3);
  expect_vectors(texts, load_local_embedding_engine(options, texts));
}

TEST_F(LocalEngineTest, OutputsThatCannotBePooledAreErrors) {
  auto options = install("rank2.onnx");
  EXPECT_EQ(error_text(load_local_embedding_engine(options, {"a"})),
            R"({"code":"EMBEDDING_INFERENCE_FAILED","args":{"reason":"unexpected_rank_2"}})");
  // Token id 7 ("c") gives NaN: the eleventh text is row 2 of the second batch.
  options = install("nan.onnx");
  auto texts = varied_texts(11);
  // Index 10 is 8 + 2, and the error counts rows within the batch, hence index 2 below.
  texts[10] = "passage: a c";
  EXPECT_EQ(error_text(load_local_embedding_engine(options, texts)),
            R"({"code":"EMBEDDING_NON_FINITE","args":{"index":2}})");
}

TEST_F(LocalEngineTest, LoadFailuresAreReportedAlsoForAnEmptyList) {
  LocalEngineOptions options{
      .home = home.path(), .model_bytes = 10, .max_tokens = 512, .dimensions = 384};
  // Nothing is installed yet. The load comes before the batch loop, so even an empty list reports
  // the missing model.
  EXPECT_EQ(
      error_text(load_local_embedding_engine(options, {})),
      R"({"code":"EMBEDDING_ARTIFACT_MISSING","args":{"backend":"builtin","status":"missing"}})");

  options = install("no_types.onnx");
  // The model file still has the right size, so the load gets as far as parsing this tokenizer and
  // fails there.
  tarsk::testing::write_file(embedding_artifact_file_path(home.path(), "tokenizer.json"),
                             R"({"model": {"type": "WordPiece"}})");
  EXPECT_EQ(
      error_text(load_local_embedding_engine(options, {"a"})),
      R"({"code":"EMBEDDING_INFERENCE_FAILED","args":{"reason":"unsupported tokenizer model: WordPiece"}})");

  // Installs again to replace the broken tokenizer, leaving the library path as the only fault.
  options = install("no_types.onnx");
  {
    tarsk::testing::ScopedEnv missing("ORT_DYLIB_PATH", (home / "nowhere.so").string());
    EXPECT_EQ(error_text(load_local_embedding_engine(options, {})),
              R"({"code":"ONNXRUNTIME_DYLIB_MISSING","args":{"path":")" +
                  (home / "nowhere.so").string() + R"("}})");
  }
  // The failed loads left the slot empty, so this call loads afresh and succeeds.
  EXPECT_EQ(error_text(load_local_embedding_engine(options, {})), "ok");
  // Once the runtime is loaded, another existing path changes nothing (the
  // model file is no library at all).
  lock_embedding_engine().unload();
  // The path has to exist, because load_engine checks that before it asks for the runtime.
  tarsk::testing::ScopedEnv other("ORT_DYLIB_PATH", (models / "rank2.onnx").string());
  expect_vectors({"passage: a"}, load_local_embedding_engine(options, {"passage: a"}));
}

// The flag stays set for the rest of the process, so a test placed after this one that embeds
// texts would fail with "engine_lock".
TEST_F(LocalEngineTest, AnExceptionWhileHoldingTheLockPoisonsIt) {
  const auto options = install("no_types.onnx");
  try {
    // The guard is destroyed while the exception unwinds, when the count of uncaught exceptions is
    // 1 against 0 at entry.
    EngineGuard guard = lock_embedding_engine();
    throw std::runtime_error("fault while holding the engine");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_text(load_local_embedding_engine(options, {"a"})),
            R"({"code":"EMBEDDING_INFERENCE_FAILED","args":{"reason":"engine_lock"}})");
}

}  // namespace
}  // namespace tarsk::core
