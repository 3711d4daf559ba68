/*
 * Checks the job repository against a migrated database: what an insert stores and how it turns
 * into JSON, how reads bring in relations and report broken ones, and what late writers do to an
 * ended job. The fixture starts jobs through the repository itself, while raw SQL sets up states
 * the insert does not write, such as NULL counters. The last test runs guarded updates from
 * several threads, each on a connection leased from the pool.
 */
#include "core/repo/drawing/drawing_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

using media_testing::insert_stored_file_row;

class DrawingRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  // Only the reference list varies. Files named in it have to be stored beforehand, because the
  // insert reads the job back and looks each one up.
  DrawingGeneration insert(const std::string& reference_ids_json = "[]") {
    NewDrawingGeneration values;
    values.provider_id = "p";
    values.key_id = "k";
    values.model_id = "m";
    values.action = "generate";
    values.prompt = "a cat";
    // The spaces around the prompt, absent from the `prompt` column, show later that this text is
    // stored and returned unchanged.
    values.parameters_json = R"({"prompt":" a cat "})";
    values.reference_file_ids_json = reference_ids_json;
    values.source_image_ids_json = "[]";
    values.adapter_id = "openai_images";
    values.deadline_at = 99;
    auto inserted = insert_drawing_generation(conn(), values);
    // ASSERT needs a function returning void, so a failed insert is only recorded here and the
    // test goes on with an empty job.
    EXPECT_TRUE(inserted.has_value()) << inserted.error().display();
    return inserted.value_or(DrawingGeneration{});
  }
};

TEST_F(DrawingRepoTest, InsertsARunningJobAndSendsEveryKeyInOrder) {
  ASSERT_TRUE(insert_stored_file_row(conn(), "f1", "images/a.png"));
  const DrawingGeneration job = insert(R"(["f1","f1"])");
  EXPECT_EQ(job.status, "running");
  EXPECT_EQ(job.api_kind, "image_api");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(job.id.size(), 36u);
  ASSERT_EQ(job.reference_files.size(), 2u);  // a repeated id, a repeated entry
  EXPECT_EQ(job.reference_files[1].id, "f1");

  const auto json = drawing_generation_to_json(job);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Comparing vectors pins the order as well as the names: the 27 columns first, then the four
  // relations. A new key has to be added at its place here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "parent_generation_id",
                                            "provider_id",
                                            "key_id",
                                            "model_id",
                                            "api_kind",
                                            "action",
                                            "prompt",
                                            "parameters_json",
                                            "reference_file_ids_json",
                                            "source_image_ids_json",
                                            "mask_file_id",
                                            "status",
                                            "error_message",
                                            "response_id",
                                            "usage_json",
                                            "adapter_id",
                                            "adapter_config_snapshot",
                                            "remote_task_id",
                                            "remote_status",
                                            "opaque_state_json",
                                            "poll_count",
                                            "consecutive_errors",
                                            "last_polled_at",
                                            "deadline_at",
                                            "created_at",
                                            "completed_at",
                                            "images",
                                            "reference_files",
                                            "source_images",
                                            "mask_file"}));
  EXPECT_EQ(json["parameters_json"], R"({"prompt":" a cat "})");  // a string, not an object
  EXPECT_EQ(json["poll_count"], 0);
  EXPECT_TRUE(json["completed_at"].is_null());
  EXPECT_TRUE(json["mask_file"].is_null());
  // An empty list is sent as [], whereas the absent mask above is null.
  EXPECT_EQ(json["source_images"], nlohmann::ordered_json::array());
}

TEST_F(DrawingRepoTest, ReadsRowsAsStoredWithTheirRelationsAndErrors) {
  ASSERT_TRUE(media_testing::insert_media_parents(conn()));  // job g0
  ASSERT_TRUE(insert_stored_file_row(conn(), "f1", "images/a.png"));
  ASSERT_TRUE(media_testing::insert_drawing_image(conn(), "i0", "f1"));
  // Writes a row without the checks of the repository, with both counters NULL. The arguments are
  // pasted between single quotes, so they must not contain one.
  const auto row = [&](const std::string& id, const std::string& refs, const std::string& sources) {
    exec(
        "INSERT INTO drawing_generations (id, provider_id, key_id, model_id, api_kind, action, "
        "prompt, parameters_json, reference_file_ids_json, source_image_ids_json, status, "
        "poll_count, consecutive_errors, created_at) VALUES ('" +
        id + "', 'p', 'k', 'm', 'image_api', 'edit', 'x', '{}', '" + refs + "', '" + sources +
        "', 'running', NULL, NULL, 1)");
  };
  // g1 has no images of its own and names i0, an image of g0, as its source, which keeps the two
  // relations apart.
  row("g1", "[]", R"(["i0"])");
  auto g1 = get_drawing_generation(conn(), "g1");
  ASSERT_TRUE(g1) << g1.error().display();
  EXPECT_EQ(g1->poll_count, 0);
  EXPECT_EQ(g1->consecutive_errors, 0);
  EXPECT_TRUE(g1->images.empty());  // the source belongs to g0
  ASSERT_EQ(g1->source_images.size(), 1u);
  EXPECT_EQ(g1->source_images[0].generation_id, "g0");
  EXPECT_EQ(get_drawing_generation(conn(), "g0")->images.size(), 1u);

  // Each row breaks one thing: an object and a bare string where a list is expected, then a list
  // naming an unknown file and one naming an unknown image. All four are valid JSON, so the errors
  // concern shape or lookup, not syntax. "nope" is never inserted.
  row("g2", "{}", "[]");
  row("g3", R"("a")", "[]");
  row("g4", R"(["gone"])", "[]");
  row("g5", "[]", R"(["gone"])");
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"g2",
       "Validation error: Drawing generation g2 has invalid reference_file_ids_json: "
       "invalid type: map, expected a sequence"},
      {"g3",
       "Validation error: Drawing generation g3 has invalid reference_file_ids_json: "
       "invalid type: string \"a\", expected a sequence"},
      {"g4", "Not found: StoredFile gone"},
      {"g5", "Not found: DrawingImage gone"},
      {"nope", "Not found: DrawingGeneration nope"},
  };
  for (const auto& [id, text] : errors) {
    auto read = get_drawing_generation(conn(), id);
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.error().display(), text);
  }
}

TEST_F(DrawingRepoTest, FirstTerminalStatusWins) {
  const DrawingGeneration job = insert();
  ASSERT_TRUE(mark_drawing_generation_failed(conn(), job.id, std::string("first")));
  // Both calls could fall within the same second, so equal times would prove nothing. With 5 in
  // place, a second write of completed_at would show.
  exec("UPDATE drawing_generations SET completed_at = 5 WHERE id = '" + job.id + "'");
  ASSERT_TRUE(mark_drawing_generation_failed(conn(), job.id, std::string("second")));
  EXPECT_EQ(value("SELECT error_message || ' ' || completed_at FROM drawing_generations"),
            "first 5");
  // Both calls succeed although they change nothing, because the row still exists as "failed". The
  // query below gives 1 only if both columns are still NULL.
  EXPECT_TRUE(record_drawing_remote_task(conn(), job.id, "t", {}));
  EXPECT_TRUE(update_drawing_poll_state(conn(), job.id, {}, 3, 1, 7));
  EXPECT_EQ(value("SELECT remote_task_id IS NULL AND last_polled_at IS NULL "
                  "FROM drawing_generations"),
            "1");

  // With no row at all, the same zero changes turn into NotFound.
  auto missing = mark_drawing_generation_failed(conn(), "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: DrawingGeneration nope");
  EXPECT_FALSE(update_drawing_poll_state(conn(), "nope", {}, 1, 0, 1));
}

// Writers on their own connections race to end one job: exactly one
// terminal status lands, every writer succeeds, and the row keeps the values
// of the one that won.
TEST_F(DrawingRepoTest, GuardsHoldUnderConcurrentWriters) {
  // Thread order differs from run to run; five rounds give different writers a chance to come
  // first.
  for (int round = 0; round < 5; ++round) {
    const DrawingGeneration job = insert();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // Writers 0, 2 and 4 fail the job, 1 cancels it, and 3 and 5 only record a poll. Four of the
    // six can end it, so the job cannot still be running after the join.
    for (int i = 0; i < 6; ++i) {
      // `i` is copied because the loop changes it while threads run. The rest is captured by
      // reference, which holds because the threads are joined before those variables go away.
      writers.emplace_back([&, i] {
        auto lease = pool().acquire();
        // The comma expression has type void, so this early return agrees with the lambda's other
        // path, which returns nothing.
        if (!lease) return ++failures, void();
        bool ok = true;
        if (i % 2 == 0) {
          ok = mark_drawing_generation_failed(**lease, job.id, "writer " + std::to_string(i))
                   .has_value();
        } else if (i == 1) {
          // Leaves error_message alone, so a cancelled row must still show NULL there.
          ok = (*lease)
                   ->run(
                       "UPDATE drawing_generations SET status = 'cancelled', completed_at = 1 "
                       "WHERE id = ?1 AND status = 'running'",
                       job.id)
                   .has_value();
        } else {
          ok = update_drawing_poll_state(**lease, job.id, {std::string("busy"), std::nullopt}, i, 0,
                                         2)
                   .has_value();
        }
        if (!ok) ++failures;
      });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string status =
        value("SELECT status FROM drawing_generations WHERE id = '" + job.id + "'");
    const std::string message =
        value("SELECT error_message FROM drawing_generations WHERE id = '" + job.id + "'");
    // The status and the message have to come from the same writer: a "writer N" text beside
    // "cancelled" would mean that two writes landed.
    if (status == "failed") {
      EXPECT_TRUE(message.starts_with("writer ")) << message;
    } else {
      EXPECT_EQ(status, "cancelled");
      EXPECT_EQ(message, "NULL");
    }
  }
}

}  // namespace
}  // namespace tarsk::core
