// The job runner against a migrated database, a scripted adapter, a clock
// of its own and sleeps that return at once.

#include "app/commands/drawing/drawing_runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "app/commands/drawing/drawing_jobs.hpp"
#include "core/file_store.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/testing/drawing_images.hpp"
#include "core/testing/migrated_database.hpp"
#include "platform/event_sink.hpp"
#include "providers/image_adapters/registry.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using providers::ImageOperation;
using providers::ImageResult;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kStart = 1'000'000;

// The adapter comes from the real registry, but its generate and poll are not called: the fixture
// scripts both. The poll interval keeps its default.
ResolvedImageTarget scripted_target() {
  ResolvedImageTarget target;
  target.adapter = providers::build_image_adapter_registry().get("generic_json");
  target.model_id = "m";
  target.key_id = "k";
  target.provider.id = "p";
  target.provider.provider_type = core::ProviderType::custom;
  // The empty second value makes sure that redaction copes with a header that has nothing to hide.
  target.provider.custom_headers = R"({"X-Token":"tok-secret","X-Empty":""})";
  target.descriptor.adapter_id = "generic_json";
  target.descriptor.operations = {ImageOperation::Generate, ImageOperation::Edit};
  target.descriptor.max_batch_size = 4;
  target.descriptor.max_reference_images = 4;
  target.config.descriptor_override = target.descriptor;
  return target;
}

// Each pending answer carries the same id and a small state object, which a test later reads back
// from the row as compact text.
ImageResult::Pending pending(std::string status) {
  return ImageResult::Pending{"task-1", std::move(status), base::json::JsonBox(Json{{"k", 1}})};
}

class DrawingRunnerTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    png_ = core::drawing_testing::drawing_image_files().png;
    ASSERT_FALSE(png_.empty());
    env_.now = [this] { return now_; };
    // The clock moves first, then the hook runs, and the stop is read last. A hook that requests
    // the stop therefore ends the very sleep it runs in.
    env_.sleep = [this](std::int64_t seconds, const std::stop_token& stop) {
      sleeps_.push_back(seconds);
      now_ += seconds;
      if (on_sleep_) on_sleep_();
      return !stop.stop_requested();
    };
    env_.submit = [this](const ResolvedImageTarget&, providers::ImageRequest request) {
      // The request is kept for later checks, and the hook runs before the answer is returned, so
      // what it changes counts as happening during the submission.
      requests_.push_back(request);
      if (on_submit_) on_submit_();
      return submission_;
    };
    env_.poll = [this](const ResolvedImageTarget&,
                       const DrawingRemoteTask&) -> core::Result<DrawingPollAnswer> {
      ++polls_;
      // A used-up script answers with errors, so a loop that polls more than a test planned ends
      // at the error limit and does not hang.
      if (answers_.empty()) return std::unexpected(core::CoreError::provider("script ended"));
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    };
    env_.documents_root = [this]() -> core::Result<std::filesystem::path> {
      return dir() / "documents";
    };
  }

  // The default deadline is an hour after the scripted start, well beyond the sleeps of the tests
  // that do not set their own.
  core::DrawingGeneration insert_job(std::optional<std::int64_t> deadline = kStart + 3600) {
    core::NewDrawingGeneration values;
    values.provider_id = "p";
    values.key_id = "k";
    values.model_id = "m";
    values.action = "generate";
    values.prompt = "x";
    values.parameters_json = "{}";
    values.reference_file_ids_json = "[]";
    values.source_image_ids_json = "[]";
    values.deadline_at = deadline;
    auto job = core::insert_drawing_generation(conn(), values);
    EXPECT_TRUE(job) << job.error().display();
    return job.value_or(core::DrawingGeneration{});
  }

  DrawingJobContext context() {
    return DrawingJobContext{pool(), &events_, &env_, stop_.get_token()};
  }

  DrawingGenerateInput input() {
    DrawingGenerateInput in;
    in.provider_id = "p";
    in.model_id = "m";
    // The surrounding spaces are there on purpose: the first test expects the prompt to reach the
    // adapter without them.
    in.prompt = " a cat ";
    in.size = "1024x1024";
    in.quality = "auto";
    in.output_format = "png";
    in.n = 1;
    in.reference_image_mode = providers::ReferenceImageMode::Multipart;
    in.reference_image_param_name = "image[]";
    return in;
  }

  // Runs a generate job's whole task.
  void run_task(const core::DrawingGeneration& job, DrawingGenerateInput in) {
    // Read before the input is moved into the job.
    const bool refs = !in.reference_file_ids.empty();
    drawing_generation_task(context(), DrawingGenerateJob{std::move(in), refs, job, target_});
  }

  // The name goes into the query as it is, so a caller can pass an expression that joins several
  // columns and check them in one comparison.
  std::string column_of(const std::string& id, const std::string& name) {
    return value("SELECT " + name + " FROM drawing_generations WHERE id = '" + id + "'");
  }
  std::vector<Json> updates() {
    std::vector<Json> out;
    for (const auto& event : events_.named("drawing-generation-updated")) {
      out.push_back(Json::parse(event.payload));
    }
    return out;
  }

  std::string png_;
  std::int64_t now_ = kStart;
  DrawingJobEnvironment env_;
  std::vector<std::int64_t> sleeps_;
  std::function<void()> on_sleep_;
  std::function<void()> on_submit_;
  std::vector<providers::ImageRequest> requests_;
  // Submissions are pending unless a test replaces this, so by default a job goes into the poll
  // loop.
  core::Result<ImageResult> submission_ = ImageResult{pending("queued")};
  std::deque<core::Result<DrawingPollAnswer>> answers_;
  int polls_ = 0;
  std::stop_source stop_;
  platform::RecordingEventSink events_;
  ResolvedImageTarget target_ = scripted_target();
};

TEST_F(DrawingRunnerTest, ImagesAtOnceAreStoredAndAnnouncedOnce) {
  const auto job = insert_job();
  submission_ = ImageResult{ImageResult::Completed{{{png_, "image/png", "a red cat"}}, "r1", {}}};
  run_task(job, input());

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].images.empty());
  EXPECT_EQ(requests_[0].prompt, "a cat");
  // A custom provider keeps the input's reference settings.
  EXPECT_EQ((*requests_[0].parameters)["_tarsk_reference_mode"], "multipart");
  EXPECT_EQ(polls_, 0);
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "succeeded");
  EXPECT_EQ(sent[0]["images"].size(), 1u);
  EXPECT_EQ(sent[0]["images"][0]["revised_prompt"], "a red cat");
  // The submission brought the images directly, so no remote task was ever recorded.
  EXPECT_TRUE(sent[0]["remote_task_id"].is_null());
}

TEST_F(DrawingRunnerTest, OpenAiProvidersGetTheirReferenceSettingsForced) {
  const auto job = insert_job();
  target_.provider.provider_type = core::ProviderType::openai;
  // A failing submission is enough here: the request is captured before the error comes back, and
  // no poll has to be scripted.
  submission_ = std::unexpected(core::CoreError::provider("down"));
  run_task(job, input());
  ASSERT_EQ(requests_.size(), 1u);
  const Json& parameters = *requests_[0].parameters;
  EXPECT_EQ(parameters["_tarsk_reference_mode"], "base64");
  EXPECT_EQ(parameters["_tarsk_reference_format"], "object");
  EXPECT_EQ(parameters["_tarsk_reference_param"], "images");
  EXPECT_EQ(column_of(job.id, "error_message"), "Provider error: down");
}

// Five poll errors in a row: delays 3, 6, 12, 24, 30; the state saved after
// each; the job failed with the fifth error, redacted like a submission
// error (the service echoed a header carrying a token).
TEST_F(DrawingRunnerTest, FiveErrorsInARowFailTheJobWithBackOff) {
  const auto job = insert_job();
  for (int i = 1; i <= 5; ++i) {
    answers_.push_back(std::unexpected(
        core::CoreError::provider("poll " + std::to_string(i) + " X-Token: tok-secret")));
  }
  run_task(job, input());

  // One sleep comes before each poll, and the fifth error ends the job without a sixth. The last
  // delay would be 3 << 4 = 48, cut to 30.
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{3, 6, 12, 24, 30}));
  EXPECT_EQ(polls_, 5);
  EXPECT_EQ(column_of(job.id, "status"), "failed");
  const std::string expected =
      "Image polling failed after 5 attempts: Provider error: poll 5 X-Token: [REDACTED]";
  EXPECT_EQ(column_of(job.id, "error_message"), expected);
  // Both counters reach 5 because the state is saved before the error limit is tested.
  EXPECT_EQ(column_of(job.id, "poll_count || ',' || consecutive_errors"), "5,5");
  // Failed polls bring no new status, so the row still shows the one from the submission.
  EXPECT_EQ(column_of(job.id, "remote_task_id || ',' || remote_status"), "task-1,queued");
  EXPECT_EQ(column_of(job.id, "opaque_state_json"), R"({"k":1})");
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error_message"], expected);
}

TEST_F(DrawingRunnerTest, APendingAnswerResetsTheErrorsAndImagesEndTheLoop) {
  const auto job = insert_job();
  target_.config.poll_interval_secs = 1;
  // Four errors in a row are the most a job survives, so the pending answer after them must reset
  // the count or the next error would fail the job.
  for (int i = 0; i < 4; ++i) answers_.push_back(std::unexpected(core::CoreError::provider("e")));
  answers_.push_back(DrawingPollAnswer(pending("running")));
  answers_.push_back(std::unexpected(core::CoreError::provider("e")));
  answers_.push_back(
      DrawingPollAnswer(ImageResult::Completed{{{png_, std::nullopt, std::nullopt}}, {}, {}}));
  // The line about the saved poll state is logged at debug level, so the capture has to go that
  // low.
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  run_task(job, input());

  // The delays double over four errors, fall back to 1 after the pending answer, and rise to 2
  // after the single error that follows.
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 1, 2}));
  EXPECT_EQ(column_of(job.id, "status"), "succeeded");
  // The poll that brought the images is not saved.
  EXPECT_EQ(column_of(job.id, "poll_count || ',' || consecutive_errors"), "6,1");
  EXPECT_EQ(column_of(job.id, "remote_status"), "running");
  // The sum is 32 seconds, the time of the sixth poll. The seventh, at 34, brought the images and
  // left no mark here.
  EXPECT_EQ(column_of(job.id, "last_polled_at"), std::to_string(kStart + 1 + 2 + 4 + 8 + 16 + 1));
  const auto saved = logs.starting_with("Updated drawing generation polling state");
  ASSERT_EQ(saved.size(), 6u);
  EXPECT_NE(saved[5].find(R"(remote_status="running" poll_count=6 consecutive_errors=1)"),
            std::string::npos)
      << saved[5];
}

TEST_F(DrawingRunnerTest, IntervalsAreClampedAndTheDeadlineIsTestedAtTheTop) {
  struct Case {
    std::uint64_t interval;
    std::int64_t deadline_after;  // seconds after the start
    std::vector<std::int64_t> sleeps;
    int polls;
  };
  // In the first case cycles start at 0, 1 and 2 seconds, and the test at 3 ends the job. In the
  // second the interval is cut to 30: cycles start at 0 and 30, and the test at 60 ends it.
  const std::vector<Case> cases = {
      {0, 3, {1, 1, 1}, 3},  // 0 is 1 s; the third cycle starts at +2 and still polls
      {100, 31, {30, 30}, 2},
      {3, 0, {}, 0},  // already past: no poll at all
  };
  for (const Case& c : cases) {
    now_ = kStart;
    sleeps_.clear();
    polls_ = 0;
    target_.config.poll_interval_secs = c.interval;
    // Five answers are more than any case uses, so the deadline and not the end of the script
    // stops the loop. What is left is cleared before the next case.
    for (int i = 0; i < 5; ++i) answers_.push_back(DrawingPollAnswer(pending("running")));
    const auto job = insert_job(kStart + c.deadline_after);
    run_task(job, input());
    answers_.clear();
    EXPECT_EQ(sleeps_, c.sleeps) << c.interval;
    EXPECT_EQ(polls_, c.polls) << c.interval;
    EXPECT_EQ(column_of(job.id, "error_message"), "Image generation timed out");
  }
}

TEST_F(DrawingRunnerTest, ACancellationEndsTheJobWithoutWritingOverIt) {
  // Changes only the row and requests no stop, so the job has to find the cancelled status by
  // itself.
  const auto cancel = [this](const std::string& id) {
    exec(
        "UPDATE drawing_generations SET status = 'cancelled', remote_status = 'cancelled' "
        "WHERE id = '" +
        id + "'");
  };
  // During the submission: the images that came are dropped.
  {
    const auto job = insert_job();
    submission_ = ImageResult{ImageResult::Completed{{{png_, std::nullopt, std::nullopt}}, {}, {}}};
    on_submit_ = [&] { cancel(job.id); };
    run_task(job, input());
    // The hook refers to this block's job, so it is removed before the job goes out of scope.
    on_submit_ = nullptr;
    EXPECT_EQ(column_of(job.id, "status"), "cancelled");
    // The answer held a complete image, yet the row is read before the answer is used, so nothing
    // was stored.
    EXPECT_EQ(value("SELECT count(*) FROM drawing_images"), "0");
    EXPECT_EQ(updates().back()["status"], "cancelled");
  }
  // During a sleep: no further poll; a remote failure never overwrites it.
  {
    submission_ = ImageResult{pending("queued")};
    const auto job = insert_job();
    answers_.push_back(DrawingPollAnswer(pending("running")));
    int sleeps = 0;
    on_sleep_ = [&] {
      // The first sleep leads to the one poll counted below. The cancel falls in the second, and
      // the read after that sleep ends the job before it polls again.
      if (++sleeps == 2) cancel(job.id);
    };
    polls_ = 0;
    run_task(job, input());
    on_sleep_ = nullptr;
    EXPECT_EQ(polls_, 1);
    EXPECT_EQ(column_of(job.id, "status"), "cancelled");
    // The helper gives an SQL null as the text "NULL": no failure was written over the cancelled
    // row.
    EXPECT_EQ(column_of(job.id, "error_message"), "NULL");
  }
  // One event from each of the two runs, so a cancelled job is still announced exactly once.
  EXPECT_EQ(updates().size(), 2u);
}

// The program's exit requests the stop in the middle of a sleep: the job
// writes nothing more and announces nothing, its row left running.
TEST_F(DrawingRunnerTest, AStopMidSleepLeavesTheRowRunning) {
  const auto job = insert_job();
  // The stop arrives in the first sleep, before any poll. The row still says running, so the
  // finish neither writes nor emits.
  on_sleep_ = [this] { stop_.request_stop(); };
  run_task(job, input());
  EXPECT_EQ(polls_, 0);
  EXPECT_EQ(column_of(job.id, "status"), "running");
  // The remote task was recorded before the loop began, so its id is kept although the job never
  // polled.
  EXPECT_EQ(column_of(job.id, "remote_task_id"), "task-1");
  EXPECT_TRUE(updates().empty());
}

TEST_F(DrawingRunnerTest, FailuresAreWrittenRedactedAndAnnounced) {
  // Submission errors: the whole header text, then each value.
  {
    const auto job = insert_job();
    // The message holds the header text exactly as configured and then the bare token, so both
    // steps of the redaction have something to replace.
    submission_ = std::unexpected(
        core::CoreError::provider(R"(echo {"X-Token":"tok-secret","X-Empty":""} and tok-secret)"));
    run_task(job, input());
    EXPECT_EQ(column_of(job.id, "error_message"),
              "Provider error: echo [redacted_headers] and [REDACTED]");
  }
  // A reference that is gone: the adapter is never called.
  {
    // The block above left its request in the list, so it is emptied for the check that nothing
    // was submitted.
    requests_.clear();
    const auto job = insert_job();
    auto in = input();
    in.reference_file_ids = {"missing"};
    run_task(job, in);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(column_of(job.id, "error_message"), "Not found: StoredFile missing");
  }
  // A reference whose bytes are not what it claims.
  {
    // The file is really written to the documents folder, so the load gets as far as checking the
    // bytes and does not fail on a missing file.
    auto stored = core::store_file_bytes(dir() / "documents", std::string("not an image"), "r.png",
                                         "image/png");
    ASSERT_TRUE(stored);
    // The row points at the stored file and gives its true length, 12 bytes. Only the declared
    // type is false.
    core::StoredFile file{"ref", stored->hash,         "r.png",      "image/png",
                          12,    stored->storage_path, std::nullopt, ""};
    ASSERT_TRUE(core::insert_stored_file(conn(), file));
    const auto job = insert_job();
    auto in = input();
    in.reference_file_ids = {"ref"};
    run_task(job, in);
    EXPECT_EQ(column_of(job.id, "error_message"),
              "Invalid image: the image format could not be determined");
  }
  // A row deleted while the job ran: nothing is emitted, a warning is.
  {
    const std::size_t before = updates().size();
    const auto job = insert_job();
    submission_ = ImageResult{pending("queued")};
    // The row disappears in the first sleep. The read after it fails, and so does the last read in
    // the finish, which then logs its warning and emits nothing.
    on_sleep_ = [&] { exec("DELETE FROM drawing_generations WHERE id = '" + job.id + "'"); };
    tarsk::testing::LogCapture logs;
    run_task(job, input());
    on_sleep_ = nullptr;
    EXPECT_EQ(updates().size(), before);
    EXPECT_EQ(logs.starting_with("Failed to emit drawing generation update").size(), 1u);
  }
}

TEST_F(DrawingRunnerTest, ReferenceImageCheckTexts) {
  const auto& f = core::drawing_testing::drawing_image_files();
  // One byte over the limit. The content is no image either, so the answer also shows that the
  // size is tested first.
  EXPECT_EQ(validate_reference_image(std::string(52'428'801, 'x'), "image/png"),
            "Image must be smaller than 50MB");
  EXPECT_EQ(validate_reference_image(f.png, "IMAGE/PNG"),
            "Only PNG, JPEG, and WebP images are supported");
  EXPECT_EQ(validate_reference_image(f.png, "image/jpeg"), std::nullopt);  // not compared
  EXPECT_EQ(validate_reference_image(f.webp, "image/webp"), std::nullopt);
  EXPECT_EQ(validate_reference_image(f.gif, "image/png"),
            "Invalid image: the image format Gif is not supported");
  // Forty bytes hold the PNG signature and header but no pixel data. Only the start of the text is
  // compared, since the reason after it comes from the image code.
  EXPECT_TRUE(
      validate_reference_image(f.png.substr(0, 40), "image/png")->starts_with("Invalid image: "));
}

// A job's cancel stops that job's thread alone (its transfers watch the
// stop), not the others.
TEST(DrawingJobRunnerStop, StopsTheNamedJobOnly) {
  DrawingJobRunner runner;
  std::atomic<bool> a_stopped{false};
  std::atomic<bool> b_stopped{false};
  auto wait_for_stop = [](std::atomic<bool>& seen) {
    return [&seen](std::stop_token stop) {
      // Nobody stops the second job, so the time limit is what ends it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = stop.stop_requested();
    };
  };
  runner.spawn(wait_for_stop(a_stopped), "a");
  runner.spawn(wait_for_stop(b_stopped), "b");
  runner.request_stop("a");
  // An empty id must match nothing; if it stopped every job, the second flag would become true.
  runner.request_stop("");
  // Joining requests no stop, so the second job waits out its two seconds and reports what it
  // really saw. The threads write to the flags by reference, so both must have ended before the
  // flags are read.
  runner.join_all_for_testing();
  EXPECT_TRUE(a_stopped);
  EXPECT_FALSE(b_stopped);
}

}  // namespace
}  // namespace tarsk::app
