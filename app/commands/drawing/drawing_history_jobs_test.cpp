// The history commands and the resumption at start-up, run as the
// dispatcher runs them on a migrated database with a real provider, key and
// image model on the generic JSON adapter; cancellations reach a loopback
// service through the real adapter, resumed jobs poll a scripted one on the
// job runner's threads with instant sleeps.

#include "app/commands/drawing/drawing_history_jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

#include "app/commands/drawing/drawing_commands.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/base64.hpp"
#include "core/testing/drawing_images.hpp"
#include "core/testing/image_providers.hpp"
#include "platform/event_sink.hpp"
#include "providers/image_adapters/config.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using providers::ImageResult;

// The environment's functions run on the runner's threads and share sleeps_, polled_ and answers_
// with the test body, so those three are written there under mutex_. Tests fill answers_ before
// resume() and read the other two after it has joined the tasks, which is why their assertions
// take no lock.
class DrawingHistoryCommandsTest : public command_testing::CommandTest {
 protected:
  DrawingHistoryCommandsTest()
      : service_([this](testing::FakeConnection& connection) {
          // One connection may carry several requests, so the handler loops until no request is
          // left. The status is loaded anew for each, which lets a test switch from 200 to 500
          // midway.
          while (auto request = connection.read_request()) {
            connection.respond(cancel_status_.load(), "{}", {{"Content-Type", "application/json"}});
          }
        }) {}

  void SetUp() override {
    // The base set-up comes first because the lines below use db_ and state_. The wrapper is
    // needed since a fatal assertion inside a called function leaves just that function, not this
    // one.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // png_answer() hands these bytes out as the finished picture; an empty file would make the
    // success cases meaningless.
    ASSERT_FALSE(core::drawing_testing::drawing_image_files().png.empty());
    add_commands(drawing_commands());
    app_.events = &events_;
    DrawingJobEnvironment env = default_drawing_job_environment();
    env.documents_root = [this]() -> core::Result<std::filesystem::path> {
      return db_.dir() / "documents";
    };
    // The clock stands still at 1,000,000, so a row's default deadline of 2,000,000 lies ahead and
    // 999,999 has just passed.
    env.now = [] { return std::int64_t{1'000'000}; };
    // Records the requested wait and returns at once, so a back-off can be checked by its seconds
    // without spending them.
    env.sleep = [this](std::int64_t seconds, const std::stop_token&) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(seconds);
      return true;
    };
    env.poll = [this](const ResolvedImageTarget&,
                      const DrawingRemoteTask& task) -> core::Result<DrawingPollAnswer> {
      // The hook runs before mutex_ is taken, so a whole command can run inside a poll without
      // holding the lock.
      if (on_poll_) on_poll_();
      std::lock_guard lock(mutex_);
      polled_.push_back(task);
      // An empty queue is an answer too: the poll fails with a provider error, which is how a test
      // provokes polling errors without queueing anything. The task was recorded before this, so
      // failed polls count in polled_.
      if (answers_.empty()) return std::unexpected(core::CoreError::provider("no answer"));
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    };
    // The runner is built from env, so every replacement above has to be in place by now.
    runner_ = std::make_shared<DrawingJobRunner>(env);
    states_.manage(runner_);

    // The base address ends in /v1 and the endpoints in config_ are relative to it, which is why a
    // cancellation is later expected at /v1/tasks/t1/cancel.
    auto created = core::image_testing::add_image_provider(
        db_.pool(), state_->master_key, core::ProviderType::custom, service_.url("/v1"), "sk-task");
    ASSERT_TRUE(created) << created.error().display();
    provider_id_ = *created;
    // There is no WHERE clause because the provider just added brought the one key that insert()
    // refers to.
    key_id_ = db_.value("SELECT id FROM provider_keys");
    config_ = Json{{"adapter_id", "generic_json"},
                   {"poll_endpoint", "/tasks/{task_id}"},
                   {"cancel_endpoint", "/tasks/{task_id}/cancel"},
                   {"mapping", {{"task_id_path", "/task_id"}, {"status_path", "/status"}}}};
    save_model(config_);
  }

  // The environment's functions capture this fixture, and mutex_, the queues and on_poll_ are
  // destroyed before runner_. A task still running then would touch dead members, so all are
  // joined first.
  void TearDown() override { runner_->join_all_for_testing(); }

  // Called again after a change to config_, it saves the new settings under the same provider and
  // model name.
  void save_model(const Json& config) {
    ASSERT_TRUE(
        core::image_testing::save_image_model(db_.pool(), provider_id_, "img-task", config));
  }

  // Built from config_ as it is at the moment of the call, so rows inserted after a change carry
  // the changed settings. The result is dereferenced unchecked: config_ must stay readable as an
  // adapter configuration.
  std::string snapshot() const {
    auto config = providers::read_image_adapter_config(config_);
    return serialize_adapter_config_snapshot(*config);
  }

  // A job row of this provider and model.
  struct Row {
    std::string id;
    std::int64_t created_at = 1;
    std::string status = "running";
    std::string action = "generate";
    // Set to nullopt for a job stopped before the service had given it a task.
    std::optional<std::string> remote_task_id = std::string("t1");
    std::optional<std::string> adapter_id = std::string("generic_json");
    // Three cases: nullopt takes the fixture's current snapshot, the word "none" stores NULL, and
    // other text is stored as it stands, even if it is unreadable.
    std::optional<std::string> snapshot = std::nullopt;
    std::optional<std::string> opaque = std::string(R"({"n":1})");
    std::string parameters = R"({"output_format":"png"})";
    // On the same scale as the fixed clock in SetUp().
    std::int64_t deadline = 2'000'000;
    int consecutive_errors = 0;
  };
  void insert(Row row) {
    // Filled in before the statement is bound, so that nullopt can mean "the usual one" and NULL
    // needs the separate marker "none".
    if (!row.snapshot) row.snapshot = snapshot();
    // Two columns are fixed for every row: remote_status 'queued' and poll_count 2. Tests rely on
    // both, for example when two further polls must leave a count of 4.
    ASSERT_TRUE(db_.conn()
                    .run("INSERT INTO drawing_generations (id, provider_id, key_id, model_id, "
                         "api_kind, action, prompt, parameters_json, reference_file_ids_json, "
                         "source_image_ids_json, status, adapter_id, adapter_config_snapshot, "
                         "remote_task_id, remote_status, opaque_state_json, poll_count, "
                         "consecutive_errors, deadline_at, created_at) VALUES (?1, ?2, ?3, "
                         "'img-task', 'image_api', ?4, 'p', ?5, '[]', '[]', ?6, ?7, ?8, ?9, "
                         "'queued', ?10, 2, ?11, ?12, ?13)",
                         row.id, provider_id_, key_id_, row.action, row.parameters, row.status,
                         row.adapter_id, row.snapshot == "none" ? std::nullopt : row.snapshot,
                         row.remote_task_id, row.opaque, row.consecutive_errors, row.deadline,
                         row.created_at)
                    .has_value());
  }

  // The events pile up over a whole test in the order they were sent, so callers compare totals or
  // remember an earlier size.
  std::vector<Json> updates() {
    std::vector<Json> out;
    for (const auto& event : events_.named("drawing-generation-updated")) {
      out.push_back(Json::parse(event.payload));
    }
    return out;
  }
  std::string column_of(const std::string& id, const std::string& name) {
    return db_.value("SELECT " + name + " FROM drawing_generations WHERE id = '" + id + "'");
  }

  void resume() {
    // The context points at the runner's own environment, so the scripted clock, sleep and poll
    // apply to resumed jobs as well.
    DrawingJobContext ctx{state_->db, &events_, &runner_->environment(), {}};
    resume_drawing_generations(ctx, *state_, *runner_);
    // Waiting here makes the outcome final before the caller looks at it. The runner takes new
    // tasks after a join, so one test can resume several times.
    runner_->join_all_for_testing();
  }

  // Atomic because the service's handler reads it while a test may change it. It stands before
  // service_ so that it is built earlier and outlives the handler.
  std::atomic<int> cancel_status_{200};
  testing::FakeHttpServer service_;
  platform::RecordingEventSink events_;
  std::shared_ptr<DrawingJobRunner> runner_;
  std::string provider_id_;
  std::string key_id_;
  Json config_;
  std::mutex mutex_;
  std::vector<std::int64_t> sleeps_;
  std::vector<DrawingRemoteTask> polled_;
  // One entry is used up by each poll, from the front.
  std::deque<core::Result<DrawingPollAnswer>> answers_;
  std::function<void()> on_poll_;
};

ImageResult::Completed png_answer() {
  ImageResult::Completed done;
  done.images.push_back(
      {core::drawing_testing::drawing_image_files().png, std::nullopt, std::nullopt});
  return done;
}

// ---- listing

TEST_F(DrawingHistoryCommandsTest, TheListingsLimitAndCursor) {
  // 105 rows exceed both the default page of 30 and the cap of 100, so each limit shows in the
  // count.
  for (int i = 1; i <= 105; ++i)
    insert({.id = "j" + std::to_string(i), .created_at = i, .status = "failed"});
  EXPECT_EQ(ok("list_drawing_generations").size(), 30u);
  EXPECT_EQ(ok("list_drawing_generations", {{"limit", nullptr}, {"cursor", nullptr}}).size(), 30u);
  EXPECT_EQ(ok("list_drawing_generations", {{"limit", 500}}).size(), 100u);
  // Zero is a real limit and gives an empty page; it does not fall back to the default.
  EXPECT_EQ(ok("list_drawing_generations", {{"limit", 0}}), Json::array());
  // The cursor is a number in text form, a leading plus included, and is exclusive: 20 leaves out
  // j20, so the newest two below it are j19 and j18.
  const Json page = ok("list_drawing_generations", {{"limit", 2}, {"cursor", "+20"}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], "j19");
  EXPECT_EQ(page[1]["id"], "j18");
  EXPECT_EQ(page[0].size(), 31u);
  // A cursor that is no number is ignored, and the listing starts at the newest row.
  EXPECT_EQ(ok("list_drawing_generations", {{"limit", 1}, {"cursor", "abc"}})[0]["id"], "j105");
  const std::string prefix = "invalid args `limit` for command `list_drawing_generations`: ";
  EXPECT_EQ(error("list_drawing_generations", {{"limit", -1}}),
            prefix + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error("list_drawing_generations", {{"limit", 1.5}}),
            prefix + "invalid type: floating point `1.5`, expected u64");
  // The cursor must arrive as a string although it holds a number.
  EXPECT_EQ(error("list_drawing_generations", {{"cursor", 20}}),
            "invalid args `cursor` for command `list_drawing_generations`: invalid type: integer "
            "`20`, expected a string");
}

// ---- cancellation

TEST_F(DrawingHistoryCommandsTest, AJobThatEndedOrIsUnknownIsAnsweredAsItIs) {
  insert({.id = "done", .status = "succeeded"});
  const Json done = ok("cancel_drawing_generation", {{"id", "done"}});
  EXPECT_EQ(done["status"], "succeeded");
  // Still the inserted value; a cancellation that had written to the row would have turned it into
  // "cancelled".
  EXPECT_EQ(done["remote_status"], "queued");
  EXPECT_EQ(error("cancel_drawing_generation", {{"id", "nope"}}),
            "Not found: DrawingGeneration nope");
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DrawingHistoryCommandsTest, ACancellationIsLocalFirstThenAtTheService) {
  // Still submitting: no remote task, no traffic.
  insert({.id = "submitting", .remote_task_id = std::nullopt});
  const Json local = ok("cancel_drawing_generation", {{"id", "submitting"}});
  EXPECT_EQ(local["status"], "cancelled");
  EXPECT_EQ(local["remote_status"], "cancelled");
  EXPECT_FALSE(local["completed_at"].is_null());
  ASSERT_EQ(updates().size(), 1u);
  // The announced payload and the command's answer are the same record, read after the write.
  EXPECT_EQ(updates()[0], local);
  EXPECT_TRUE(service_.requests().empty());

  // A remote task: cancelled at the service with the job's saved endpoint.
  insert({.id = "remote"});
  EXPECT_EQ(ok("cancel_drawing_generation", {{"id", "remote"}})["status"], "cancelled");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].method, "POST");
  // The saved cancel endpoint with {task_id} replaced by the row's t1, behind the provider's /v1.
  EXPECT_EQ(service_.requests()[0].target, "/v1/tasks/t1/cancel");
  EXPECT_EQ(service_.requests()[0].header("Authorization"), "Bearer sk-task");
  EXPECT_EQ(column_of("remote", "status"), "cancelled");

  // The service refuses: a warning, the local cancellation stands.
  {
    testing::LogCapture log(base::log::Level::Warn);
    // Takes effect from the next request on, so the earlier cancellation was still answered with
    // 200.
    cancel_status_ = 500;
    insert({.id = "refused"});
    EXPECT_EQ(ok("cancel_drawing_generation", {{"id", "refused"}})["status"], "cancelled");
    const auto warned = log.lines_starting_with(
        "Remote image cancellation failed; local task will "
        "still be cancelled");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].message.find("generation_id=\"refused\""), std::string::npos)
        << warned[0].message;
    EXPECT_NE(warned[0].message.find("adapter_id=\"generic_json\""), std::string::npos);
    EXPECT_NE(warned[0].message.find("Image cancellation failed: "), std::string::npos);
  }

  // No way to reach the service any more: cancelled locally without a word.
  {
    testing::LogCapture log(base::log::Level::Warn);
    const std::size_t sent = service_.requests().size();
    insert({.id = "unreadable", .snapshot = std::string("{")});
    insert({.id = "no-snapshot", .snapshot = std::string("none")});
    insert({.id = "disabled"});
    // Switched off after the inserts and for all three rows: the first two lack a usable snapshot,
    // while "disabled" has a good one and fails at resolving its provider.
    db_.exec("UPDATE providers SET enabled = 0");
    for (const char* id : {"unreadable", "no-snapshot", "disabled"}) {
      EXPECT_EQ(ok("cancel_drawing_generation", {{"id", id}})["status"], "cancelled") << id;
    }
    EXPECT_EQ(service_.requests().size(), sent);
    EXPECT_TRUE(log.lines().empty());
  }
  // One announcement for each cancelled job: submitting, remote, refused and the three without a
  // way to the service.
  EXPECT_EQ(updates().size(), 6u);
}

// ---- resumption

TEST_F(DrawingHistoryCommandsTest, InterruptedJobsAreClosedWithTheirReasonsInOrder) {
  insert({.id = "no-task", .created_at = 1, .remote_task_id = std::nullopt});
  insert({.id = "no-adapter", .created_at = 2, .adapter_id = std::nullopt});
  insert({.id = "no-snapshot", .created_at = 3, .snapshot = std::string("none")});
  // Valid JSON but not an object, so it must be refused for its shape and not for its syntax.
  insert({.id = "bad-snapshot", .created_at = 4, .snapshot = std::string("[1]")});
  insert({.id = "finished", .created_at = 5, .status = "succeeded"});
  // The model does only edits now: a generate job cannot be resolved, a
  // reference-guided one (an edit) can.
  config_["operation_overrides"] = {"edit"};
  save_model(config_);
  insert({.id = "generate", .created_at = 6});
  insert({.id = "referenced", .created_at = 7, .action = "reference_generate"});
  // A single answer for six running jobs: the five that are closed must end without a poll, or
  // "referenced" would find the queue empty.
  answers_.push_back(DrawingPollAnswer(png_answer()));
  resume();

  const auto ended = updates();
  ASSERT_EQ(ended.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> failed = {
      {"no-task", "The interrupted image request has no remote task id and cannot be resumed"},
      {"no-adapter", "The interrupted image request has no adapter snapshot and cannot be resumed"},
      {"no-snapshot",
       "The interrupted image request has no adapter snapshot and cannot be resumed"},
      {"bad-snapshot", "The image adapter snapshot is invalid and cannot be resumed"},
      {"generate", "The image provider, model, or key is no longer available"},
  };
  // The index can be compared directly because each failure is announced before the next job is
  // looked at, in created_at order.
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(ended[i]["id"], failed[i].first);
    EXPECT_EQ(ended[i]["status"], "failed");
    EXPECT_EQ(ended[i]["error_message"], failed[i].second);
  }
  // With created_at 7 it is looked at last, so its task starts after the five failures have been
  // announced.
  EXPECT_EQ(ended[5]["id"], "referenced");
  EXPECT_EQ(ended[5]["status"], "succeeded");
  ASSERT_EQ(ended[5]["images"].size(), 1u);
  EXPECT_EQ(column_of("finished", "status"), "succeeded");
}

TEST_F(DrawingHistoryCommandsTest, AResumedJobPollsOnFromItsStoredState) {
  // Three errors in a row before the stop: the back-off of three errors,
  // then two more errors end it.
  insert({.id = "erring", .opaque = std::string("not json"), .consecutive_errors = 3});
  resume();
  // The stored count of 3 gives a wait of 24; that poll fails, the count of 4 gives 30, and the
  // next failure makes 5 and ends the job without a further wait.
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{24, 30}));
  ASSERT_EQ(polled_.size(), 2u);
  EXPECT_EQ(polled_[0].task_id, "t1");
  EXPECT_EQ(polled_[0].status, "queued");
  // The stored text "not json" is dropped and the job polls on without it.
  EXPECT_EQ(polled_[0].opaque_state_json, std::nullopt);
  EXPECT_EQ(column_of("erring", "error_message"),
            "Image polling failed after 5 attempts: Provider error: no answer");
  // The stored 2 plus the two polls made here; failed polls are counted.
  EXPECT_EQ(column_of("erring", "poll_count"), "4");

  // A deadline that passed during the stop: failed without a poll.
  polled_.clear();
  // One below the clock's 1,000,000. The job "erring" has failed by now, so this is the one row
  // the next resumption picks up.
  insert({.id = "late", .deadline = 999'999});
  resume();
  EXPECT_TRUE(polled_.empty());
  EXPECT_EQ(column_of("late", "error_message"), "Image generation timed out");

  // Nothing running: nothing written, nothing announced.
  const std::size_t announced = updates().size();
  resume();
  EXPECT_EQ(updates().size(), announced);
}

TEST_F(DrawingHistoryCommandsTest, ARunningJobDeletedUnderItsTaskEndsItQuietly) {
  testing::LogCapture log(base::log::Level::Warn);
  insert({.id = "busy"});
  on_poll_ = [this] {
    // Deletes the row while its task is inside the poll, before the finished picture is handed
    // back.
    EXPECT_EQ(ok("delete_drawing_generation", {{"id", "busy"}}), Json(nullptr));
  };
  answers_.push_back(DrawingPollAnswer(png_answer()));
  resume();
  EXPECT_EQ(db_.value("SELECT count(*) FROM drawing_generations"), "0");
  // The images that came after the deletion were not kept.
  EXPECT_EQ(db_.value("SELECT count(*) FROM stored_files"), "0");
  EXPECT_TRUE(updates().empty());
  // The task still tries to announce its end, but the row to read is gone, which leaves one
  // warning.
  EXPECT_EQ(log.lines_starting_with("Failed to emit drawing generation update").size(), 1u);
}

TEST_F(DrawingHistoryCommandsTest, RunningJobsThatCannotBeReadAreLeftForTheNextStart) {
  testing::LogCapture log(base::log::Level::Warn);
  insert({.id = "fine"});
  insert({.id = "damaged", .created_at = 2});
  // An object where a list is expected: the text parses, but the record cannot be read.
  db_.exec("UPDATE drawing_generations SET reference_file_ids_json = '{}' WHERE id = 'damaged'");
  resume();
  const auto warned = log.lines_starting_with("Failed to inspect running drawing generations");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(
      warned[0].message.find("error=\"Validation error: Drawing generation damaged has invalid "
                             "reference_file_ids_json: "),
      std::string::npos)
      << warned[0].message;
  // One damaged row fails the listing as a whole, so even the intact job that comes before it is
  // neither polled nor closed.
  EXPECT_EQ(column_of("fine", "status"), "running");
  EXPECT_TRUE(polled_.empty());
  EXPECT_TRUE(updates().empty());
}

TEST_F(DrawingHistoryCommandsTest, TheOutputFormatComesFromTheStoredInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"output_format":"webp"})", "webp"},
      {R"({"output_format":"JPEG"})", "JPEG"},
      {R"({"output_format":5})", "png"},
      {R"({"n":1})", "png"},
      {"[1]", "png"},
      {"not json", "png"},
  };
  // A string is passed through unchanged, capitals included. A number, a missing key, a non-object
  // and unparsable text all give "png".
  for (const auto& [parameters, format] : cases) {
    EXPECT_EQ(drawing_output_format(parameters), format) << parameters;
  }
}

}  // namespace
}  // namespace tarsk::app
