/*
 * Checks that a memory item keeps a single searchable vector, and that the queue runs one item's
 * jobs in order. A counting runner turns text into vectors whose distances can be worked out by
 * hand. Items are indexed by direct calls and read back both with SQL and through the search
 * command, using the same registry and runner. The queue test collects the tasks handed to its
 * executor and starts them itself, so the order of runs is fixed without threads.
 */
#include "app/commands/memory/memory_indexing.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/commands/knowledge/chunk_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/vec0.hpp"

namespace tarsk::app {
namespace {

using Vectors = std::vector<std::vector<float>>;

// The on-device model stand-in: [number of 'x' in the text, 1, 0, ...]; no vector
// at all for a text holding "none".
class CountingRunner final : public BuiltinEmbeddingRunner {
 public:
  // One text holding "none" makes the whole batch answer with no vectors, including those already
  // built for earlier texts.
  core::Result<Vectors> run(std::vector<std::string> texts) override {
    Vectors out;
    for (const auto& t : texts) {
      if (t.find("none") != std::string::npos) return Vectors{};
      std::vector<float> v(384, 0.0f);
      v[0] = static_cast<float>(std::count(t.begin(), t.end(), 'x'));
      // The constant second component keeps the vector of a text without 'x' from being all zeros:
      // "q" becomes [0, 1, 0, ...].
      v[1] = 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
};

class MemoryIndexingTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // SQLite loads an automatic extension into connections opened after its registration, so this
    // comes before the base set-up.
    ASSERT_TRUE(base::sqlite::register_vec0_auto_extension());
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    states_.manage(registry_);
    states_.manage(std::shared_ptr<BuiltinEmbeddingRunner>(runner_));
    add_commands(knowledge_chunk_commands());
    db_.exec(
        "INSERT INTO memory_namespaces (id, name, scope, embedding_provider, embedding_dimensions, "
        "sort_order, activation_mode, migration_review_required) VALUES ('n-1', 'N', 'global', "
        "'builtin::multilingual-e5-small', 0, 0, 'auto', 0)");
  }
  // Calls the indexing directly instead of queueing it, so the vector is in place, or the error
  // known, on return.
  core::Result<void> index(const std::string& item, const std::string& content) {
    return index_memory_item(db_.pool(), state_->master_key, {*registry_, *runner_}, "n-1", item,
                             content, "builtin::multilingual-e5-small", std::nullopt);
  }
  // Gives one line of compact JSON per hit, in the order of the answer, so that a single
  // comparison covers order, fields and count.
  std::string found(Json args) {
    args["namespaceId"] = "n-1";
    args["query"] = "q";
    std::string out;
    for (const auto& hit : ok("search_memory", args)) out += base::json::compact(hit) + "\n";
    return out;
  }

  std::shared_ptr<providers::ProviderRegistry> registry_ =
      std::make_shared<providers::ProviderRegistry>();
  std::shared_ptr<CountingRunner> runner_ = std::make_shared<CountingRunner>();
};

TEST_F(MemoryIndexingTest, AnItemIsOneChunkReplacedOnEachIndexing) {
  // U+3000 is the ideographic space, which is Unicode white space: the content trims to nothing,
  // and the call succeeds without creating a table.
  ASSERT_TRUE(index("blank", " \n\u3000"));
  EXPECT_EQ(db_.value("SELECT count(*) FROM sqlite_master WHERE name LIKE 'vec_mem_n_1%'"), "0");
  EXPECT_EQ(found(Json::object()), "");

  ASSERT_TRUE(index("item-a", "xxx"));
  ASSERT_TRUE(index("item-b", "x"));
  ASSERT_TRUE(index("item-a", "xx"));
  // item-a was indexed first yet stands last by rowid, because its second indexing removed the old
  // row and inserted a new one.
  EXPECT_EQ(db_.column("SELECT id || '|' || document_id || '|' || chunk_index || '|' || content "
                       "FROM vec_mem_n_1_meta ORDER BY rowid"),
            (std::vector<std::string>{"item-b|item-b|0|x", "item-a|item-a|0|xx"}));
  // The score is a distance, so the lowest comes first: from "q" = [0, 1] to "x" = [1, 1] it is 1,
  // to "xx" = [2, 1] it is 2.
  EXPECT_EQ(found(Json::object()),
            R"({"id":"item-b","document_id":"item-b","chunk_index":0,"content":"x","score":1.0,)"
            R"("has_embedding":true})"
            "\n"
            R"({"id":"item-a","document_id":"item-a","chunk_index":0,"content":"xx","score":2.0,)"
            R"("has_embedding":true})"
            "\n");
  // No setting of the namespace applies, and the count is taken as given.
  EXPECT_EQ(found({{"topK", 1}}).size(), found(Json::object()).size() / 2);
  EXPECT_EQ(found({{"topK", 0}}), "");

  // A model that answers no vector fails the indexing; the old vector stays.
  const auto none = index("item-b", "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            R"({"code":"EMBEDDING_COUNT_MISMATCH","args":{"expected":1,"actual":0}})");
  EXPECT_EQ(db_.value("SELECT content FROM vec_mem_n_1_meta WHERE id = 'item-b'"), "x");

  EXPECT_EQ(error("search_memory", {{"namespaceId", "ghost"}, {"query", "q"}}),
            "Not found: MemoryNamespace ghost");
}

}  // namespace
}  // namespace tarsk::app

namespace tarsk::app {
namespace {

// Jobs of one item run in submission order, one at a time, each item on its
// own worker; a job queued behind another holds none.
TEST(MemoryItemJobsTest, OneItemsJobsRunInOrderOneAtATime) {
  std::mutex mu;
  std::vector<std::function<void()>> spawned;
  // The executor accepts a task without running it, so jobs can pile up behind one that has not
  // started yet.
  auto jobs = std::make_shared<MemoryItemJobs>([&](std::function<void()> task) {
    std::lock_guard lock(mu);
    spawned.push_back(std::move(task));
    return true;
  });
  std::vector<std::string> ran;
  for (const char* name : {"a1", "a2", "a3"}) jobs->submit("a", [&, name] { ran.push_back(name); });
  jobs->submit("b", [&] { ran.push_back("b1"); });
  ASSERT_EQ(spawned.size(), 2u);  // one drain per item
  // Item b's drain is run first although it was submitted last: items do not wait for one another.
  spawned[1]();
  spawned[0]();
  EXPECT_EQ(ran, (std::vector<std::string>{"b1", "a1", "a2", "a3"}));

  // A job queued while its item's drain runs is taken by that drain.
  ran.clear();
  jobs->submit("a", [&] {
    ran.push_back("first");
    jobs->submit("a", [&] { ran.push_back("second"); });
  });
  ASSERT_EQ(spawned.size(), 3u);
  // The running job calls submit itself, which would deadlock if the queue's non-recursive mutex
  // were held while a job runs.
  spawned[2]();
  EXPECT_EQ(spawned.size(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  auto closed = std::make_shared<MemoryItemJobs>([](std::function<void()>) { return false; });
  closed->submit("a", [&] { ran.push_back("never"); });
  closed->submit("a", [&] { ran.push_back("never"); });
  // The two entries are those of the previous step; a refused executor leaves both jobs unrun.
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace tarsk::app
