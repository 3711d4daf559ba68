/*
 * Runs the embedding artifact commands end to end against loopback HTTP servers, a temporary home
 * and a real worker pool, with a sink that records the progress events. Since the install works on
 * another thread, the tests synchronise on a signal from the server or poll the recorded events
 * before they look at the disk. Some tests use the default setup and redirect its hub through an
 * environment variable; others supply a setup with small files whose digests they compute. The
 * last test leaves the commands aside and runs the embedding runner itself.
 */
#include "app/commands/embedding_artifact/embedding_artifact_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands/embedding_artifact/builtin_embedding_runner.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "core/embedding/local_engine.hpp"
#include "core/embedding/onnxruntime_install.hpp"
#include "core/file_store.hpp"
#include "core/testing/archive_files.hpp"
#include "core/testing/onnx_peer.hpp"
#include "platform/event_sink.hpp"
#include "platform/worker_pool.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;

// Two things are added to the command fixture: a sink that records events and a pool of two
// workers. The base fixture supplies `app_` and `state_`, so its `SetUp` has to succeed before
// they are touched.
class EmbeddingArtifactCommandsTest : public command_testing::CommandTest {
 protected:
  platform::RecordingEventSink events_;
  // Declared after `events_` and therefore destroyed before it, so the sink still exists while the
  // pool is torn down.
  platform::WorkerPool workers_{2};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    app_.events = &events_;
    app_.workers = &workers_;
    add_commands(embedding_artifact_commands());
  }
  std::filesystem::path home() { return state_->app_dir; }
  std::filesystem::path model() {
    return core::embedding_artifact_file_path(home(), "onnx/model_int8.onnx");
  }
  // The full record for the default manifest, with the model's size fixed at 118054593. A test
  // with its own manifest compares single fields instead, because its sizes differ.
  Json status_json(std::string_view status, std::uint64_t downloaded) {
    Json out = Json::object();
    out["status"] = std::string(status);
    out["artifactId"] = "multilingual-e5-small";
    out["revision"] = "761b726";
    out["path"] = model().string();
    out["sizeBytes"] = 118054593;
    out["downloadedBytes"] = downloaded;
    out["license"] = "MIT";
    return out;
  }
  // The last progress event, once one reports something else than downloading.
  std::string final_event() {
    // Waits up to 500 x 20 ms, about 10 seconds. The search includes the quotes, so the key
    // "downloadedBytes", present in each payload, does not match.
    for (int i = 0; i < 500; ++i) {
      auto named = events_.named(kEmbeddingArtifactProgressEvent);
      if (!named.empty() && named.back().payload.find("\"downloading\"") == std::string::npos)
        return named.back().payload;
      std::this_thread::sleep_for(20ms);
    }
    // No payload equals this text, so a timeout shows up as a readable mismatch in the caller's
    // comparison.
    return "no final event";
  }
};

TEST_F(EmbeddingArtifactCommandsTest, StatusFollowsTheModelFile) {
  EXPECT_EQ(ok("get_embedding_artifact_status"), status_json("missing", 0));
  // 100 bytes are neither zero nor the expected size, which gives "corrupted" with 100 as the
  // downloaded count.
  tarsk::testing::write_file(model(), std::string(100, 'x'));
  EXPECT_EQ(ok("get_embedding_artifact_status"), status_json("corrupted", 100));
  // Growing the file to the expected size is enough for "installed", although its content is not a
  // model: the status goes by size and does not check the digest.
  std::filesystem::resize_file(model(), 118054593);
  EXPECT_EQ(ok("get_embedding_artifact_status"), status_json("installed", 118054593));
  // Installed: nothing to start.
  EXPECT_EQ(ok("install_embedding_artifact"), status_json("installed", 118054593));
  // Cancelling with no task running finds an empty slot and still answers null.
  EXPECT_EQ(ok("cancel_embedding_artifact_install"), Json(nullptr));
  EXPECT_TRUE(events_.named(kEmbeddingArtifactProgressEvent).empty());
}

// Holds a download open in the middle, so that the busy answer, the progress event and the
// cancellation can each be observed while the task is certain to be running.
TEST_F(EmbeddingArtifactCommandsTest, InstallReportsProgressAndCanBeCancelled) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  tarsk::testing::Signal first_chunk;
  FakeHttpServer hub([&](FakeConnection& conn) {
    conn.read_request();
    // Announces the full model size but sends 4096 bytes, then keeps the connection open until the
    // client drops it or 10 seconds pass. The client cannot finish by itself.
    conn.write_head(200, {{"Content-Length", "118054593"}});
    conn.write(std::string(4096, 'm'));
    first_chunk.notify();
    conn.wait_for_disconnect(10s);
  });
  // Has to be set before the install command, which builds its setup when it is called.
  tarsk::testing::ScopedEnv hub_url("TARSK_MODEL_HUB_URL", hub.url(""));
  EXPECT_EQ(ok("install_embedding_artifact"), status_json("downloading", 0));
  ASSERT_TRUE(first_chunk.wait());
  EXPECT_EQ(ok("get_embedding_artifact_status")["status"], "downloading");
  EXPECT_EQ(error("install_embedding_artifact"), R"({"code":"EMBEDDING_ARTIFACT_BUSY","args":{}})");
  // The signal says that the server has written the chunk, not that the client has reported it, so
  // the event gets up to 200 x 10 ms to arrive.
  for (int i = 0; i < 200 && events_.named(kEmbeddingArtifactProgressEvent).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  const auto progress = events_.named(kEmbeddingArtifactProgressEvent);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().payload,
            R"({"status":"downloading","downloadedBytes":4096,"totalBytes":118054593})");

  EXPECT_EQ(ok("cancel_embedding_artifact_install"), Json(nullptr));
  // The cancelled download leaves no model behind, so the inspection finds "missing" with 0 bytes
  // and the job sends "failed" in its place.
  EXPECT_EQ(final_event(), R"({"status":"failed","downloadedBytes":0,"totalBytes":118054593})");
  EXPECT_FALSE(std::filesystem::exists(model().string() + ".partial"));
  // "failed" exists in the event alone. With the slot empty again, the status command reports what
  // is on disk.
  EXPECT_EQ(ok("get_embedding_artifact_status"), status_json("missing", 0));
}

TEST_F(EmbeddingArtifactCommandsTest, AFileOfOtherBytesIsRefused) {
  // A complete download is kept only when it has the published digest.
  FakeHttpServer hub([](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(200, "a complete file of other bytes");
  });
  tarsk::testing::ScopedEnv hub_url("TARSK_MODEL_HUB_URL", hub.url(""));
  ok("install_embedding_artifact");
  // The body arrives whole, yet 0 bytes are counted, because the count comes from inspecting the
  // disk and the refused file was not kept.
  EXPECT_EQ(final_event(), R"({"status":"failed","downloadedBytes":0,"totalBytes":118054593})");
  EXPECT_FALSE(std::filesystem::exists(model()));
  EXPECT_FALSE(std::filesystem::exists(model().string() + ".partial"));
}

// The whole install path of the command, with a manifest of small files
// whose digests are known: the model and the tokenizer from a loopback hub,
// then the runtime's release archive from a loopback release host.
TEST_F(EmbeddingArtifactCommandsTest, InstallsTheModelAndTheRuntimeFromLoopbackHosts) {
  // Large enough to arrive in several pieces; at least three progress events are expected below.
  const std::string model_bytes(300'000, 'm');
  const std::string tokenizer = R"({"model":{}})";
  static std::array<core::BuiltinEmbeddingFile, 2> files;
  const std::string model_sha = core::sha256_hex(model_bytes);
  const std::string tokenizer_sha = core::sha256_hex(tokenizer);
  // The model comes first, since the status is taken from the front of the manifest.
  files = {{{"onnx/model_int8.onnx", model_sha, model_bytes.size()},
            {"tokenizer.json", tokenizer_sha, tokenizer.size()}}};
  tarsk::testing::TempDir source;
  // The archive holds a header beside the library, so the listing of the runtime folder below can
  // show that the library alone was unpacked.
  core::testing::write_tar_gz(
      source / "rt.tgz", {{"onnxruntime-linux-x64-1.22.0/include/onnxruntime_c_api.h", "h"},
                          {"onnxruntime-linux-x64-1.22.0/lib/libonnxruntime.so.1.22.0", "lib"}});
  const std::string archive = tarsk::testing::read_file(source / "rt.tgz");
  const std::string archive_sha = core::sha256_hex(archive);
  // The target is fixed to Linux on x86_64 whatever machine runs the test. Its digest and size are
  // replaced by those of the small archive, while the release path and the library name stay as
  // they are.
  core::OnnxRuntimeTarget target = core::onnxruntime_target_for("linux", "x86_64").value();
  target.sha256 = archive_sha;
  target.size_bytes = archive.size();

  FakeHttpServer hub([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // One handler serves both files and tells them apart by the end of the request path.
      conn.respond(200, request->target.ends_with("/tokenizer.json") ? tokenizer : model_bytes);
    }
  });
  FakeHttpServer releases([&](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(200, archive);
  });
  const auto dir = home();
  // The callbacks capture locals by reference and are called from the worker, so those locals must
  // live until the job is done with them. The final event, which the job sends last, marks that
  // point.
  auto setup = std::make_shared<BuiltinRunnerSetup>(BuiltinRunnerSetup{
      .model =
          [&] {
            return core::ModelInstallOptions{.home = dir,
                                             .hub_url = hub.url(""),
                                             .files = files,
                                             .source_repository = "Xenova/multilingual-e5-small",
                                             .revision = "761b726"};
          },
      .runtime =
          [&] {
            core::OnnxRuntimeInstallOptions options;
            options.home = dir;
            options.target = target;
            options.release_url = releases.url("");
            return options;
          },
      .engine = [&] { return core::default_local_engine_options(dir); },
  });
  // From here on `install_setup` finds this registered setup and no longer falls back to the home
  // folder's own.
  states_.manage(setup);

  Json status = ok("install_embedding_artifact");
  EXPECT_EQ(status["status"], "downloading");
  // 300000 in place of 118054593 shows that the size comes from the registered manifest.
  EXPECT_EQ(status["sizeBytes"], model_bytes.size());
  // Both numbers cover the model alone; the tokenizer and the runtime archive are not added to
  // them.
  EXPECT_EQ(final_event(),
            R"({"status":"installed","downloadedBytes":300000,"totalBytes":300000})");
  const auto progress = events_.named(kEmbeddingArtifactProgressEvent);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_TRUE(progress.front().payload.starts_with(R"({"status":"downloading",)"));

  EXPECT_EQ(tarsk::testing::read_file(model()), model_bytes);
  EXPECT_EQ(tarsk::testing::read_file(core::embedding_artifact_file_path(dir, "tokenizer.json")),
            tokenizer);
  EXPECT_EQ(tarsk::testing::read_file(core::onnxruntime_dir(dir) / "libonnxruntime.so.1.22.0"),
            "lib");
  EXPECT_EQ(tarsk::testing::names_in(core::onnxruntime_dir(dir)),
            std::vector<std::string>{"libonnxruntime.so.1.22.0"});
  // One request for each manifest file, in manifest order.
  ASSERT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(hub.requests()[0].target,
            "/Xenova/multilingual-e5-small/resolve/761b726/onnx/model_int8.onnx");
  EXPECT_EQ(hub.requests()[1].target,
            "/Xenova/multilingual-e5-small/resolve/761b726/tokenizer.json");
  ASSERT_EQ(releases.requests().size(), 1u);
  EXPECT_EQ(releases.requests()[0].target,
            "/microsoft/onnxruntime/releases/download/v1.22.0/onnxruntime-linux-x64-1.22.0.tgz");

  // Installed: the status says so and another install starts nothing.
  EXPECT_EQ(ok("get_embedding_artifact_status")["status"], "installed");
  EXPECT_EQ(ok("install_embedding_artifact")["status"], "installed");
  // Still two, so the second install command did not contact the hub.
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(EmbeddingArtifactCommandsTest, UninstallRemovesOnlyThisRevision) {
  // Uninstalling with nothing on disk is not an error and answers "missing".
  EXPECT_EQ(ok("uninstall_embedding_artifact"), status_json("missing", 0));
  std::filesystem::create_directories(model().parent_path());
  tarsk::testing::write_file(model(), "m");
  // A second revision beside the installed one keeps the shared parent folder from being empty, so
  // the uninstall has to leave that parent in place.
  const auto sibling = home() / "models/embeddings/multilingual-e5-small/other-revision";
  std::filesystem::create_directories(sibling);
  EXPECT_EQ(ok("uninstall_embedding_artifact"), status_json("missing", 0));
  EXPECT_FALSE(std::filesystem::exists(core::embedding_artifact_dir(home())));
  EXPECT_TRUE(std::filesystem::exists(sibling));
  std::filesystem::remove(sibling);
  // The revision folder is already gone, but its parent is now empty, and this call removes the
  // parent too.
  ok("uninstall_embedding_artifact");
  EXPECT_FALSE(std::filesystem::exists(home() / "models/embeddings/multilingual-e5-small"));
}

// The runner with the tiny model installed (its own size counts as
// installed), the tokenizer served by a loopback hub, and the real library.
TEST_F(EmbeddingArtifactCommandsTest, BuiltinRunnerFetchesTheTokenizerAndEmbeds) {
  // The test needs a real ONNX Runtime library and a generated model; without either it is
  // skipped, not failed.
  auto library = core::testing::onnxruntime_peer_library();
  if (!library) GTEST_SKIP() << "tests/onnx_peer/install.sh has not installed the library";
  tarsk::testing::TempDir models;
  std::string why;
  if (!core::testing::make_tiny_models(models.path(), why)) GTEST_SKIP() << why;
  const std::string model_bytes = tarsk::testing::read_file(models / "no_types.onnx");
  const std::string tokenizer = core::testing::tiny_tokenizer_json();
  const std::string model_sha = core::sha256_hex(model_bytes);
  const std::string tokenizer_sha = core::sha256_hex(tokenizer);
  const std::array<core::BuiltinEmbeddingFile, 2> files{
      {{"onnx/model_int8.onnx", model_sha, model_bytes.size()},
       {"tokenizer.json", tokenizer_sha, tokenizer.size()}}};
  FakeHttpServer hub([&](FakeConnection& conn) {
    while (auto request = conn.read_request())
      conn.respond(200, request->target.ends_with("tokenizer.json") ? tokenizer : model_bytes);
  });
  const auto dir = home();
  // Handed straight to the runner below and not registered with the application state.
  BuiltinRunnerSetup setup{
      .model =
          [&] {
            return core::ModelInstallOptions{.home = dir,
                                             .hub_url = hub.url(""),
                                             .files = files,
                                             .source_repository = "Xenova/multilingual-e5-small",
                                             .revision = "761b726"};
          },
      .runtime =
          [&] {
            core::OnnxRuntimeInstallOptions options;
            options.home = dir;
            // The library is taken from this path, so no release host is set up in this test.
            options.dylib_override = library->string();
            return options;
          },
      .engine =
          [&] {
            return core::LocalEngineOptions{.home = dir,
                                            .model_bytes = model_bytes.size(),
                                            .max_tokens = 512,
                                            .dimensions = 384};
          },
  };
  tarsk::testing::ScopedEnv dylib("ORT_DYLIB_PATH", library->string());
  LocalBuiltinEmbeddingRunner runner(setup);
  // An empty input gives an empty result even while the model is missing; the next call, with one
  // text, reports the missing model.
  EXPECT_EQ(runner.run({})->size(), 0u);
  EXPECT_EQ(
      runner.run({"passage: a"}).error().display(),
      R"({"code":"EMBEDDING_ARTIFACT_MISSING","args":{"backend":"builtin","status":"missing"}})");

  tarsk::testing::write_file(model(), model_bytes);
  // The engine is shared by the whole process, so it is unloaded here to make the next run start
  // from the file just written.
  core::lock_embedding_engine().unload();
  auto vectors = runner.run({"passage: a", "passage: hello b", "query: zz"});
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 3u);
  EXPECT_EQ((*vectors)[0].size(), 384u);
  EXPECT_NE((*vectors)[0], (*vectors)[1]);
  // The model was already on disk, so the tokenizer is the one file fetched.
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_TRUE(hub.requests()[0].target.ends_with("/tokenizer.json"));

  // Through the router, as a knowledge base on the built-in model embeds.
  providers::ProviderRegistry registry;
  // The registry is left empty: the built-in reference has to be served by `runner`, with no
  // provider configured.
  EmbeddingServices services{registry, runner};
  auto response = embed_texts(state_->db, state_->master_key, services, kBuiltinEmbeddingReference,
                              {"a", "hello"}, std::nullopt, EmbedInputKind::Passage);
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->embeddings.size(), 2u);
  // Leaves no loaded engine behind for tests that run later in the same process.
  core::lock_embedding_engine().unload();
}

}  // namespace
}  // namespace tarsk::app
