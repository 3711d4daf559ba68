// A knowledge base on "builtin::multilingual-e5-small" indexes PDF, DOCX and
// legacy Word files on the device: the real document readers, the runner
// with the tiny model installed and the real ONNX Runtime library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/commands/embedding_artifact/builtin_embedding_runner.hpp"
#include "app/commands/knowledge/index_document_job.hpp"
#include "app/commands/knowledge/knowledge_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/state/knowledge_index_scheduler.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/testing/archive_files.hpp"
#include "core/testing/documents.hpp"
#include "core/testing/onnx_peer.hpp"
#include "platform/event_sink.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// Runs indexing jobs on real threads against a tiny model installed in the test's home folder.
// jobs_ is shared between the test thread and whichever thread schedules a job, so it is touched
// only under jobs_mu_.
class BuiltinIndexingTest : public command_testing::CommandTest {
 protected:
  platform::RecordingEventSink events_;
  std::mutex jobs_mu_;
  std::vector<std::jthread> jobs_;
  tarsk::testing::TempDir models_;
  std::unique_ptr<tarsk::testing::ScopedEnv> dylib_;

  void SetUp() override {
    // The skips come before the base SetUp. GoogleTest still calls TearDown after a skip, so
    // TearDown has to work with a half-built fixture; with no jobs, wait_for_jobs returns at once.
    auto library = core::testing::onnxruntime_peer_library();
    if (!library) GTEST_SKIP() << "tests/onnx_peer/install.sh has not installed the library";
    std::string why;
    if (!core::testing::make_tiny_models(models_.path(), why)) GTEST_SKIP() << why;
    dylib_ = std::make_unique<tarsk::testing::ScopedEnv>("ORT_DYLIB_PATH", library->string());
    // An SQLite auto extension applies only to connections opened after it is registered, hence
    // its place before the base SetUp.
    ASSERT_TRUE(base::sqlite::register_vec0_auto_extension());
    // A fatal assertion leaves only the function it is in; the wrapper makes this SetUp stop too.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    app_.events = &events_;
    add_commands(knowledge_commands());

    // The tiny model and its tokenizer, installed in the home folder.
    const auto home = state_->app_dir;
    const std::string model = tarsk::testing::read_file(models_ / "no_types.onnx");
    tarsk::testing::write_file(core::embedding_artifact_file_path(home, "onnx/model_int8.onnx"),
                               model);
    tarsk::testing::write_file(core::embedding_artifact_file_path(home, "tokenizer.json"),
                               core::testing::tiny_tokenizer_json());
    BuiltinRunnerSetup setup = BuiltinRunnerSetup::for_home(home);
    // The runner compares the model file with model_bytes before it embeds, so the expected size
    // is set to that of the tiny model. The size is captured by value because the model string
    // ends with SetUp.
    setup.engine = [home, size = model.size()] {
      auto options = core::default_local_engine_options(home);
      options.model_bytes = size;
      return options;
    };
    // Both files are in place: the install step must not fetch anything.
    setup.model = [home] {
      auto options = core::default_model_install_options(home);
      options.files = {};
      return options;
    };
    states_.manage(std::make_shared<providers::ProviderRegistry>());
    // The cast registers the runner under its interface type instead of the concrete class.
    states_.manage(std::shared_ptr<BuiltinEmbeddingRunner>(
        std::make_shared<LocalBuiltinEmbeddingRunner>(std::move(setup))));
    // Each task gets a thread of its own, and true tells the scheduler that it was accepted.
    states_.manage(std::make_shared<KnowledgeIndexScheduler>([this](std::function<void()> task) {
      std::lock_guard lock(jobs_mu_);
      jobs_.emplace_back(std::move(task));
      return true;
    }));
    // The engine is shared beyond this fixture, so a model left loaded by an earlier test is
    // dropped first.
    core::lock_embedding_engine().unload();
  }
  void TearDown() override {
    // Jobs are joined before the unload, as one still running could load the engine again.
    wait_for_jobs();
    core::lock_embedding_engine().unload();
  }
  // Joins jobs until a pass finds none, because a running job may schedule another. With two jobs
  // of which one adds a third, the first pass joins two, the second joins one and the third
  // returns.
  void wait_for_jobs() {
    while (true) {
      std::vector<std::jthread> jobs;
      {
        std::lock_guard lock(jobs_mu_);
        // The threads are swapped out under the lock and joined after it is released: a job that
        // schedules another needs jobs_mu_, and joining while holding it would deadlock.
        jobs.swap(jobs_);
      }
      if (jobs.empty()) return;
      // Destroying a std::jthread joins it, so this line is the actual wait.
      jobs.clear();
    }
  }
};

TEST_F(BuiltinIndexingTest, IndexesPdfWordAndDocxOnTheDevice) {
  const auto dir = db_.dir().path();
  tarsk::testing::write_file(dir / "a.pdf", core::testing::minimal_pdf({"hello a b", "b a"}));
  core::testing::write_zip(
      dir / "b.docx",
      {{"word/document.xml",
        core::testing::document_xml("<w:p><w:r><w:t>hello</w:t></w:r></w:p><w:p><w:r><w:t>a "
                                    "b</w:t></w:r></w:p>")}});
  // The legacy Word file is read from the source tree, while the other two documents are built on
  // the spot.
  const std::string legacy = tarsk::testing::source_dir() + "/core/retrieval/testdata/legacy.doc";

  Json input = Json::object();
  input["name"] = "device";
  input["embeddingProvider"] = "builtin::multilingual-e5-small";
  const std::string kb = ok("create_knowledge_base", {{"input", input}})["id"].get<std::string>();
  const struct {
    std::string path;
    std::string mime;
  } documents[] = {
      {(dir / "a.pdf").string(), "application/pdf"},
      {(dir / "b.docx").string(),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {legacy, "application/msword"},
  };
  // The MIME type doubles as the title, so a failed expectation below names the format that broke.
  for (const auto& d : documents) {
    ok("add_knowledge_document",
       {{"baseId", kb}, {"title", d.mime}, {"sourcePath", d.path}, {"mimeType", d.mime}});
  }
  // Adding a document only schedules its indexing; listing before the join could still see an
  // unfinished status.
  wait_for_jobs();
  const Json listed = ok("list_knowledge_documents", {{"baseId", kb}});
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& doc : listed) {
    EXPECT_EQ(doc["indexingStatus"], "ready") << doc["title"] << ": " << doc["indexError"];
  }
  // The payload is compared as text, so the match depends on JSON written without a space after
  // the colon.
  for (const auto& e : events_.named(kKnowledgeDocumentIndexedEvent))
    EXPECT_NE(e.payload.find(R"("success":true)"), std::string::npos) << e.payload;
}

}  // namespace
}  // namespace tarsk::app
