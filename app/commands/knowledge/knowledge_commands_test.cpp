/*
 * Drives the knowledge commands through their JSON interface and follows added documents into the
 * index, with real SQLite vector tables and a fake embedding model. An add command answers at once
 * with a pending row; the indexing then runs as a job on a thread held by the fixture, which
 * reports its end through the recorded events. Tests therefore join the jobs, or poll, before they
 * look at statuses, chunk tables or the fake's call counts. The fake's switches are plain fields
 * shared with the job threads, so the tests change them only while no job is running.
 */
#include "app/commands/knowledge/knowledge_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "app/commands/knowledge/embedding_router.hpp"
#include "app/commands/knowledge/index_document_job.hpp"
#include "app/commands/knowledge/timed_extraction.hpp"
#include "app/state/app_state.hpp"
#include "app/state/knowledge_index_scheduler.hpp"
#include "app/state/managed_state.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/retrieval/document_parser.hpp"
#include "platform/event_sink.hpp"
#include "platform/invocation.hpp"

namespace tarsk::app {
namespace {

using Vectors = std::vector<std::vector<float>>;

// The on-device model stand-in: one 384-long vector per text whose first
// component is the text's length; it can be made to fail, or to wait until
// the test lets it go on.
class FakeBuiltin final : public BuiltinEmbeddingRunner {
 public:
  // The order of the steps matters to the tests. The gate is waited on before the lock is taken,
  // so a held call does not block others on calls_mu, and the call is recorded before either
  // failure is returned, so failing calls are counted too.
  core::Result<Vectors> run(std::vector<std::string> texts) override {
    if (gate.valid()) gate.wait();
    {
      std::lock_guard lock(calls_mu);
      calls.push_back(texts.size());
      // The size is read after the push, so the value is the 1-based number of the current call
      // since calls was last cleared.
      if (fail_on_call && *fail_on_call == calls.size())
        return std::unexpected(core::CoreError::provider("call failed"));
    }
    if (failure) return std::unexpected(*failure);
    Vectors out;
    for (const auto& t : texts) {
      std::vector<float> v(384, 0.0f);
      v[0] = static_cast<float>(t.size());
      out.push_back(std::move(v));
    }
    return out;
  }
  // Fails each call, not just the next, until it is reset.
  std::optional<core::CoreError> failure;
  // A default-constructed future is not valid, so calls do not wait unless a test sets one.
  std::shared_future<void> gate;
  std::mutex calls_mu;
  std::vector<std::size_t> calls;           // texts per call
  std::optional<std::size_t> fail_on_call;  // 1 for the first
};

// Adds to the command fixture what indexing needs: a provider registry, the fake model, a
// scheduler and an event sink. Jobs run on real threads kept in jobs_, which use builtin_ and
// events_ and so must be joined before those members go.
class KnowledgeCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // SQLite loads an auto extension only into connections opened after its registration, so this
    // has to come before anything opens the database.
    ASSERT_TRUE(base::sqlite::register_vec0_auto_extension());
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    states_.manage(std::make_shared<providers::ProviderRegistry>());
    states_.manage(std::shared_ptr<BuiltinEmbeddingRunner>(builtin_));
    // The scheduler hands over a task and this starts it on its own thread at once; true tells the
    // scheduler that the task was taken. The lock is needed because tasks may arrive from job
    // threads as well as from the test's thread.
    states_.manage(std::make_shared<KnowledgeIndexScheduler>([this](std::function<void()> task) {
      std::lock_guard lock(jobs_mu_);
      jobs_.emplace_back(std::move(task));
      return true;
    }));
    app_.events = &events_;
    add_commands(knowledge_commands());
  }
  void TearDown() override { wait_for_jobs(); }

  // Joins every job, including those admitted while others ended.
  void wait_for_jobs() {
    // A job that ends can let the scheduler start the next one, which calls back into the lambda
    // above and takes jobs_mu_. The threads are therefore swapped out under the lock but joined
    // outside it, as joining with the lock held could deadlock. The loop goes round again until a
    // pass finds nothing new.
    while (true) {
      std::vector<std::jthread> jobs;
      {
        std::lock_guard lock(jobs_mu_);
        jobs.swap(jobs_);
      }
      if (jobs.empty()) return;
      jobs.clear();  // joins
    }
  }

  // Returns the new base's id. Keys in extra are laid over the input, so they can set any field,
  // even name.
  std::string create(const std::string& name, Json extra = Json::object()) {
    Json input = {{"name", name}};
    for (auto& [k, v] : extra.items()) input[k] = v;
    return ok("create_knowledge_base", {{"input", input}})["id"].get<std::string>();
  }
  std::string write_file(const std::string& name, const std::string& text) {
    const auto path = db_.dir() / name;
    // Binary mode keeps line ends as given, so the byte counts the tests expect hold on every
    // platform. The temporary stream is closed at the end of this statement, before a command can
    // open the file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Payloads in the order they were recorded, as raw text, so that comparisons also cover key
  // order and nulls.
  std::vector<std::string> indexed_events() {
    std::vector<std::string> out;
    for (const auto& e : events_.named(kKnowledgeDocumentIndexedEvent)) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<FakeBuiltin> builtin_ = std::make_shared<FakeBuiltin>();
  platform::RecordingEventSink events_;
  std::mutex jobs_mu_;
  std::vector<std::jthread> jobs_;
};

TEST_F(KnowledgeCommandsTest, CreatesListsAndOrdersBases) {
  EXPECT_EQ(ok("list_knowledge_bases"), Json::array());
  const std::string b = create("b");
  Json created = ok("list_knowledge_bases")[0];
  // The id is generated, so it is taken out before the rest is compared as text, which fixes the
  // order of the other keys as well as the defaults.
  created.erase("id");
  EXPECT_EQ(base::json::compact(created),
            R"({"name":"b","description":null,"embeddingProvider":null,"enabled":true,)"
            R"("iconType":null,"iconValue":null,"sortOrder":0,"embeddingDimensions":null,)"
            R"("retrievalThreshold":null,"retrievalTopK":null,"rerankProvider":null,)"
            R"("rerankCandidateK":null,"chunkSize":null,"chunkOverlap":null,"separator":null,)"
            R"("indexConcurrency":null,"indexIntervalMs":null})");
  const std::string a = create("a", {{"enabled", false}, {"description", "d"}});
  // An empty name is accepted, and a null enabled means the default, true.
  const std::string c = create("", {{"enabled", nullptr}});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& kb : ok("list_knowledge_bases"))
      out.push_back(kb["name"].get<std::string>() + (kb["enabled"].get<bool>() ? "" : "(off)"));
    return out;
  };
  // All three still have sortOrder 0, so the name decides: "" comes before "a" and "a" before "b".
  EXPECT_EQ(names(), (std::vector<std::string>{"", "a(off)", "b"}));
  // The unknown id in the middle is passed over without an error, and the bases after it still get
  // their places.
  ok("reorder_knowledge_bases", {{"baseIds", {a, "ghost", b, c}}});
  EXPECT_EQ(names(), (std::vector<std::string>{"a(off)", "b", ""}));

  EXPECT_EQ(error("create_knowledge_base", {{"input", {{"description", "x"}}}}),
            "invalid args `input` for command `create_knowledge_base`: missing field `name`");
  EXPECT_EQ(error("create_knowledge_base", {{"input", 5}}),
            "invalid args `input` for command `create_knowledge_base`: invalid type: integer "
            "`5`, expected struct CreateKnowledgeBaseInput");
  ok("delete_knowledge_base", {{"id", c}});
  // Deleting is not idempotent: a second delete of the same id is an error.
  EXPECT_EQ(error("delete_knowledge_base", {{"id", c}}), "Not found: KnowledgeBase " + c);
}

TEST_F(KnowledgeCommandsTest, UpdatesOnlyWhatItsFlagsSay) {
  // The provider that "p::m" refers to. It is deleted near the end, to show that an unchanged
  // reference needs no provider row.
  db_.exec(
      "INSERT INTO providers (id, name, provider_type, api_host, enabled, sort_order, created_at, "
      "updated_at) VALUES ('p', 'P', 'openai', 'http://x', 1, 0, 0, 0)");
  const std::string id = create("kb", {{"description", "old"}, {"embeddingProvider", "p::m"}});
  auto update = [&](Json input) {
    return ok("update_knowledge_base", {{"id", id}, {"input", input}});
  };
  Json base = update({{"updateIcon", true},
                      {"iconType", "emoji"},
                      {"iconValue", "x"},
                      {"updateChunkSize", true},
                      {"chunkSize", 800},
                      {"updateRetrievalThreshold", true},
                      {"retrievalThreshold", 0.3}});
  // An input without any keys changes nothing, so the whole record must come back equal.
  EXPECT_EQ(update(Json::object()), base);

  // The cases run in order on one base, and each sees what the earlier ones left. Description has
  // no flag: null keeps "old", while "" replaces it. Chunk size needs its flag: 500 without it
  // leaves 800, and null with it clears the value. The icon's type and value are set as a pair, so
  // leaving out iconValue clears it. A null embeddingProvider keeps the stored one even with a
  // flag sent.
  const struct {
    Json input;
    const char* key;
    Json expected;
  } cases[] = {
      {{{"description", nullptr}}, "description", "old"},
      {{{"description", ""}}, "description", ""},
      {{{"embeddingProvider", nullptr}, {"updateEmbeddingProvider", true}},
       "embeddingProvider",
       "p::m"},
      {{{"chunkSize", 500}}, "chunkSize", 800},
      {{{"updateChunkSize", true}, {"chunkSize", nullptr}}, "chunkSize", nullptr},
      {{{"updateIcon", true}, {"iconType", "file"}}, "iconValue", nullptr},
      {{{"enabled", false}}, "enabled", false},
      {{{"updateIndexIntervalMs", true}, {"indexIntervalMs", -5}}, "indexIntervalMs", -5},
  };
  // Compared as text to catch a loss of precision: 0.3 taken through a 32-bit float and back would
  // print as 0.30000001192092896.
  EXPECT_EQ(base::json::compact(base["retrievalThreshold"]), "0.3");
  for (const auto& c : cases) {
    EXPECT_EQ(update(c.input)[c.key], c.expected) << base::json::compact(c.input);
  }
  // A flag may be left out but not sent as null, unlike enabled in the create input.
  EXPECT_EQ(error("update_knowledge_base", {{"id", id}, {"input", {{"updateIcon", nullptr}}}}),
            "invalid args `input` for command `update_knowledge_base`: invalid type: null, "
            "expected a boolean");
  EXPECT_EQ(error("update_knowledge_base", {{"id", "ghost"}, {"input", Json::object()}}),
            "Not found: KnowledgeBase ghost");

  // A new embedding model names a stored provider; the stored one is kept
  // as it is once its provider is gone.
  EXPECT_EQ(
      error("update_knowledge_base", {{"id", id}, {"input", {{"embeddingProvider", "q::m"}}}}),
      "Not found: Provider q");
  EXPECT_EQ(
      error("update_knowledge_base", {{"id", id}, {"input", {{"embeddingProvider", "pm"}}}}),
      "Provider error: Invalid embedding_provider format 'pm'. Expected 'providerId::modelId'");
  db_.exec("DELETE FROM providers WHERE id = 'p'");
  EXPECT_EQ(update({{"embeddingProvider", "p::m"}, {"name", "renamed"}})["name"], "renamed");
}

TEST_F(KnowledgeCommandsTest, AddedDocumentsAreIndexedIntoTheBaseCollection) {
  // Without an embedding provider no job is started, so this base's document is expected to be
  // still pending at the end.
  const std::string none = create("no provider");
  const std::string kb =
      create("kb", {{"embeddingProvider", std::string(kBuiltinEmbeddingReference)}});
  ok("update_knowledge_base", {{"id", kb},
                               {"input",
                                {{"updateChunkSize", true},
                                 {"chunkSize", 40},
                                 {"updateChunkOverlap", true},
                                 {"chunkOverlap", 0}}}});
  // 58 bytes in all. The heading with the first paragraph makes 30 characters; joining the second
  // paragraph, 25 more after a blank line, would make 57, above the chunk size of 40, so two
  // chunks are expected.
  const std::string md =
      write_file("notes.md", "# Notes\n\nFirst paragraph here.\n\nSecond one, a bit longer.\n");

  Json pending =
      ok("add_knowledge_document",
         {{"baseId", none}, {"title", "n"}, {"sourcePath", md}, {"mimeType", "text/markdown"}});
  Json doc =
      ok("add_knowledge_document",
         {{"baseId", kb}, {"title", "b"}, {"sourcePath", md}, {"mimeType", "text/markdown"}});
  EXPECT_EQ(doc["indexingStatus"], "pending");
  EXPECT_EQ(doc["docType"], "file");
  EXPECT_EQ(doc["indexError"], nullptr);
  // The size is known as soon as the document is added, before any indexing.
  EXPECT_EQ(doc["sizeBytes"], 58);
  // A file that is there but cannot be read as its type fails at indexing.
  Json missing = ok("add_knowledge_document", {{"baseId", kb},
                                               {"title", "A"},
                                               {"sourcePath", write_file("latin1.txt", "caf\xe9")},
                                               {"mimeType", "text/plain"}});
  // The byte 0xE9 on its own is not valid UTF-8, yet adding succeeds and counts the 4 bytes; the
  // failure appears only in the job's event and in the stored row.
  EXPECT_EQ(missing["sizeBytes"], 4);
  wait_for_jobs();

  const std::string id = doc["id"].get<std::string>();
  const std::string missing_id = missing["id"].get<std::string>();
  const std::string missing_error =
      "Provider error: Failed to read file: stream did not contain valid UTF-8";
  EXPECT_EQ(indexed_events(), (std::vector<std::string>{
                                  R"({"documentId":")" + id + R"(","success":true,"error":null})",
                                  R"({"documentId":")" + missing_id +
                                      R"(","success":false,"error":")" + missing_error + R"("})"}));
  Json listed = ok("list_knowledge_documents", {{"baseId", kb}});
  ASSERT_EQ(listed.size(), 2u);
  // Listed by title, so "A" comes first although it was added second.
  EXPECT_EQ(listed[0]["title"], "A");
  EXPECT_EQ(listed[0]["indexingStatus"], "failed");
  EXPECT_EQ(listed[0]["indexError"], missing_error);
  EXPECT_EQ(listed[1]["indexingStatus"], "ready");
  EXPECT_EQ(ok("list_knowledge_documents", {{"baseId", none}})[0]["indexingStatus"], "pending");
  EXPECT_EQ(ok("list_knowledge_documents", {{"baseId", "ghost"}}), Json::array());

  // The vector table is named after the base's id with each dash turned into an underscore; chunk
  // texts are in a second table with the suffix _meta.
  std::string table = "vec_kb_" + kb;
  std::replace(table.begin(), table.end(), '-', '_');
  // A chunk's id is the document's id, an underscore and the chunk index. The failed document must
  // have left no rows here.
  EXPECT_EQ(db_.column("SELECT id || '|' || chunk_index || '|' || content FROM \"" + table +
                       "_meta\" ORDER BY rowid"),
            (std::vector<std::string>{id + "_0|0|# Notes\n\nFirst paragraph here.",
                                      id + "_1|1|Second one, a bit longer."}));
  // Each vector came from the passage text ("passage: " + content).
  EXPECT_EQ(db_.value("SELECT group_concat(v.rowid) FROM \"" + table +
                      "\" v WHERE v.embedding "
                      "MATCH (SELECT embedding FROM \"" +
                      table + "\" WHERE rowid = 2) AND k = 1"),
            "2");

  // Deleting the document has to empty the chunk table too, not only remove the document's row.
  ok("delete_knowledge_document", {{"baseId", kb}, {"id", id}});
  EXPECT_EQ(db_.value("SELECT count(*) FROM \"" + table + "_meta\""), "0");
  EXPECT_EQ(error("delete_knowledge_document", {{"baseId", kb}, {"id", id}}),
            "Not found: KnowledgeDocument " + id);
}

TEST_F(KnowledgeCommandsTest, FailuresAndDeletionsLeaveNoChunks) {
  const std::string kb =
      create("kb", {{"embeddingProvider", std::string(kBuiltinEmbeddingReference)}});
  const std::string text = write_file("t.txt", "some words to index");
  builtin_->failure = core::CoreError::coded("EMBEDDING_INFERENCE_FAILED", Json{{"reason", "x"}});
  Json failed =
      ok("add_knowledge_document",
         {{"baseId", kb}, {"title", "t"}, {"sourcePath", text}, {"mimeType", "text/plain"}});
  wait_for_jobs();
  // A coded error is stored as its JSON text, while a provider error is stored as a plain message.
  EXPECT_EQ(ok("list_knowledge_documents", {{"baseId", kb}})[0]["indexError"],
            R"({"code":"EMBEDDING_INFERENCE_FAILED","args":{"reason":"x"}})");

  // A document deleted while its vectors are being made: the job's chunks go too.
  builtin_->failure.reset();
  std::promise<void> release;
  // Set while no job is running. From here on an embedding call blocks until release is fulfilled.
  builtin_->gate = release.get_future().share();
  Json doc = ok("add_knowledge_document",
                {{"baseId", kb}, {"title", "u"}, {"sourcePath", text}, {"mimeType", "text/plain"}});
  const std::string id = doc["id"].get<std::string>();
  // The job is admitted once the failed one has released its slot.
  for (int i = 0;
       i < 1000 && db_.value("SELECT indexing_status FROM knowledge_documents WHERE id = '" + id +
                             "'") != "indexing";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The job has marked the row as indexing and cannot get vectors back while the gate is shut, so
  // the deletion falls before any chunk can be stored.
  ok("delete_knowledge_document", {{"baseId", kb}, {"id", id}});
  // Must come before the join below, which would otherwise wait forever on the held job.
  release.set_value();
  wait_for_jobs();
  // The job finds its document gone when it goes on, and reports that as a failure.
  EXPECT_EQ(indexed_events().back(),
            R"({"documentId":")" + id +
                R"(","success":false,"error":"Not found: KnowledgeDocument )" + id + R"("})");
  std::string table = "vec_kb_" + kb;
  std::replace(table.begin(), table.end(), '-', '_');
  EXPECT_EQ(db_.value("SELECT count(*) FROM \"" + table + "_meta\""), "0");
}

// A long document goes to the store batch by batch as its chunks are made;
// a batch that fails takes the earlier ones with it.
TEST_F(KnowledgeCommandsTest, ChunksAreEmbeddedAndStoredInBatches) {
  const std::string kb =
      create("kb", {{"embeddingProvider", std::string(kBuiltinEmbeddingReference)}});
  ok("update_knowledge_base", {{"id", kb},
                               {"input",
                                {{"updateChunkSize", true},
                                 {"chunkSize", 10},
                                 {"updateChunkOverlap", true},
                                 {"chunkOverlap", 0}}}});
  std::string text;
  // Each word has 9 characters and a space. Two words would take 19, above the chunk size of 10,
  // so every word becomes its own chunk: 150 in all.
  for (int i = 0; i < 150; ++i) text += fmt::format("word{:05} ", i);
  const std::string path = write_file("long.txt", text);
  std::string table = "vec_kb_" + kb;
  std::replace(table.begin(), table.end(), '-', '_');

  Json doc = ok("add_knowledge_document",
                {{"baseId", kb}, {"title", "l"}, {"sourcePath", path}, {"mimeType", "text/plain"}});
  wait_for_jobs();
  // 64 + 64 + 22 = 150 chunks, so a batch holds at most 64 texts. Reading calls without its lock
  // is fine here, as the jobs have been joined.
  EXPECT_EQ(builtin_->calls, (std::vector<std::size_t>{64, 64, 22}));
  // The chunk index runs on across batches instead of starting again at 0 in each.
  EXPECT_EQ(db_.value("SELECT count(*) || '|' || min(chunk_index) || '|' || max(chunk_index) FROM "
                      "\"" +
                      table + "_meta\""),
            "150|0|149");
  EXPECT_EQ(db_.value("SELECT content FROM \"" + table + "_meta\" WHERE chunk_index = 149"),
            "word00149");

  // Another with its second batch failing: nothing of it is left.
  builtin_->calls.clear();
  // Counts from the clear above, so the first batch of 64 succeeds and the second fails.
  builtin_->fail_on_call = 2;
  Json other =
      ok("add_knowledge_document",
         {{"baseId", kb}, {"title", "m"}, {"sourcePath", path}, {"mimeType", "text/plain"}});
  wait_for_jobs();
  // The job stops at the failed batch: the last 22 texts are never sent.
  EXPECT_EQ(builtin_->calls, (std::vector<std::size_t>{64, 64}));
  // Titles "l" and "m" put the second document at index 1.
  EXPECT_EQ(ok("list_knowledge_documents", {{"baseId", kb}})[1]["indexError"],
            "Provider error: call failed");
  EXPECT_EQ(db_.value("SELECT count(*) FROM \"" + table + "_meta\" WHERE document_id = '" +
                      other["id"].get<std::string>() + "'"),
            "0");
  // The clean-up is limited to the failed document; the first one keeps its 150 chunks.
  EXPECT_EQ(db_.value("SELECT count(*) FROM \"" + table + "_meta\""), "150");
}

// One stuck document does not hold up the queue: its extraction is given up
// at the time limit and the next document of the base is indexed.
TEST_F(KnowledgeCommandsTest, AStuckExtractionEndsAtItsTimeLimit) {
  // No provider of its own: adding leaves the documents to the jobs started here.
  const std::string kb = create("kb");
  const std::string stuck_path = write_file("stuck.txt", "never read");
  const std::string good_path = write_file("good.txt", "some words");
  auto scheduler = states_.get<KnowledgeIndexScheduler>();
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  IndexJobServices services;
  services.state = state_;
  services.registry = states_.get<providers::ProviderRegistry>();
  services.builtin = builtin_;
  services.events = &events_;
  // Room enough for the good document's extraction on a loaded machine.
  services.extraction_time_limit = std::chrono::milliseconds(2000);
  services.extract_for_testing = [unblocked](const IndexDocumentJobInput& input,
                                             std::stop_token stop) -> core::Result<std::string> {
    if (input.source_path.ends_with("stuck.txt")) {
      unblocked.wait();  // deaf to the stop, as a parser inside one page would be
      return std::string("too late");
    }
    // Other files go through the real parser, with the stop token passed on.
    return core::parse_knowledge_document(input.source_path, input.mime_type, stop);
  };
  std::vector<std::string> ids;
  for (const auto& path : {stuck_path, good_path}) {
    Json doc =
        ok("add_knowledge_document",
           {{"baseId", kb}, {"title", "t"}, {"sourcePath", path}, {"mimeType", "text/plain"}});
    ids.push_back(doc["id"].get<std::string>());
    // The job takes its embedding model from this input, since the base has none stored.
    start_index_document_job(*scheduler, services,
                             {.document_id = ids.back(),
                              .knowledge_base_id = kb,
                              .source_path = path,
                              .mime_type = "text/plain",
                              .embedding_provider = std::string(kBuiltinEmbeddingReference),
                              .dimensions = std::nullopt,
                              .chunk_size = std::nullopt,
                              .chunk_overlap = std::nullopt,
                              .index_concurrency = 1,
                              .index_interval_ms = std::nullopt});
  }
  // Polls for up to 30 seconds instead of joining, so that a time limit that does not work fails
  // the test rather than hanging it.
  for (int i = 0; i < 3000 && indexed_events().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The two jobs may end in either order: the good one is not held up.
  EXPECT_THAT(indexed_events(),
              ::testing::UnorderedElementsAre(
                  R"({"documentId":")" + ids[0] +
                      R"(","success":false,"error":"Provider error: Text extraction did not )"
                      R"(finish within 2 s"})",
                  R"({"documentId":")" + ids[1] + R"(","success":true,"error":null})"));
  // The job has reported its failure, but the extraction it gave up is still blocked and is
  // counted as lingering.
  EXPECT_EQ(lingering_extractions_for_testing(), 1u);
  unblock.set_value();
  wait_for_jobs();
  // The stuck extraction still runs the test's function, which waits on
  // this test's future: it must be over before they go.
  for (int i = 0; i < 1000 && lingering_extractions_for_testing() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lingering_extractions_for_testing(), 0u);
}

}  // namespace
}  // namespace tarsk::app
