// The drawing history through the program: remote jobs on a loopback image
// service that runs tasks (submitted, polled, cancelled), a cancellation of
// a pending remote task and one during a submission, the listing and the
// deletion, and jobs a real stop of the program interrupted, resumed or
// closed at the next start.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "core/testing/drawing_images.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The test body and `answer` run at the same time: the body sends commands to the program while
// the program's own requests arrive at `service_`. What steers the answers is therefore shared
// with care: `hold_` and `submitting_` are read and written under `mutex_`, with `changed_`
// signalling both directions, and the other flags and the task counter are atomic. `events_` is
// empty until `listen` has run, so `next_update` may be called only after that.
class DrawingHistoryE2eTest : public testing::ProgramTest {
 protected:
  // One connection is served until `read_request` gives nothing, so a connection kept open can
  // carry a submission and then its polls.
  DrawingHistoryE2eTest()
      : service_([this](testing::FakeConnection& connection) {
          while (auto request = connection.read_request()) answer(connection, *request);
        }) {}

  void SetUp() override {
    // Loaded before the program starts because `answer` encodes `png_` for every request it gets.
    // Nothing writes it afterwards, so reading it there takes no lock.
    png_ = core::drawing_testing::drawing_image_files().png;
    ASSERT_FALSE(png_.empty());
    ASSERT_NO_FATAL_FAILURE(start());
    provider_ = ok("create_provider", {{"input",
                                        {{"name", "Tasks"},
                                         {"provider_type", "custom"},
                                         {"api_host", service_.url("/v1")},
                                         {"enabled", true}}}})["id"];
    // The status words here have to match those `answer` sends: "queued" keeps a task pending and
    // "done" ends it. The endpoints extend the provider's host, so task t1 is polled at
    // /v1/tasks/t1 and cancelled at /v1/tasks/t1/cancel. The interval of 0 keeps the tests from
    // waiting between polls.
    const Json config = {{"adapter_id", "generic_json"},
                         {"poll_endpoint", "/tasks/{task_id}"},
                         {"cancel_endpoint", "/tasks/{task_id}/cancel"},
                         {"poll_interval_secs", 0},
                         {"mapping",
                          {{"task_id_path", "/task_id"},
                           {"status_path", "/status"},
                           {"pending_statuses", {"queued"}},
                           {"success_statuses", {"done"}}}}};
    // The doubled inner braces make `models` an array holding one object; with one pair fewer it
    // would be the object itself.
    ok("save_models", {{"providerId", provider_},
                       {"models",
                        {{{"provider_id", provider_},
                          {"model_id", "img-task"},
                          {"name", "Tasks"},
                          {"model_type", "Image"},
                          {"capabilities", Json::array()},
                          {"image_config", config},
                          {"enabled", true}}}}});
    ok("add_provider_key", {{"providerId", provider_}, {"rawKey", "sk-history-e2e"}});
    ASSERT_NO_FATAL_FAILURE(listen());
  }

  // Connects with the address and token in `info_`, so a stream belongs to the run that was
  // current when it was opened.
  void listen() {
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  // The service: submissions answer a task (or, with `images_at_once_`,
  // the images), held while `hold_` is set; polls answer "queued" until
  // `done_`; cancellations answer {}.
  void answer(testing::FakeConnection& connection, const testing::RecordedRequest& request) {
    // The same `data` array serves both ways of delivering images: whole, with its status, as a
    // finished poll, or alone as an immediate answer to the submission.
    const Json images = {{"status", "done"}, {"data", {{{"b64_json", base::base64_encode(png_)}}}}};
    if (request.target == "/v1/images/generations") {
      {
        // Setting `submitting_` under the lock lets a test wait until the request has really
        // reached the service. The wait gives the mutex up, so the test can still clear `hold_`,
        // and its 20 second limit frees this handler when a test ended early without doing so. The
        // block closes before the reply is sent, so no network write happens under the lock.
        std::unique_lock lock(mutex_);
        submitting_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [this] { return !hold_; });
        submitting_ = false;
      }
      if (images_at_once_) {
        connection.respond(200, Json{{"data", images["data"]}}.dump());
      } else {
        // Counts from 1, so the first submission of a test is t1, the name the tests look for. The
        // atomic increment gives concurrent submissions different tasks.
        const std::string task = "t" + std::to_string(++tasks_);
        connection.respond(200, Json{{"task_id", task}, {"status", "queued"}}.dump());
      }
    } else if (request.target.ends_with("/cancel")) {
      // Tested before `done_`, since a cancellation's target also lies under /v1/tasks/ and would
      // otherwise be answered as a poll.
      connection.respond(200, "{}");
    } else if (done_) {
      // Once `done_` is set, a poll for whichever task gets the images; the task id in the target
      // is not looked at.
      connection.respond(200, images.dump());
    } else {
      // The last path segment is the task, so /v1/tasks/t1 is answered with t1.
      const std::string task = request.target.substr(request.target.rfind('/') + 1);
      connection.respond(200, Json{{"task_id", task}, {"status", "queued"}}.dump());
    }
  }

  Json input() {
    return {{"input",
             {{"provider_id", provider_},
              {"model_id", "img-task"},
              {"prompt", "a cat"},
              {"size", "1024x1024"},
              {"quality", "auto"},
              {"output_format", "png"},
              {"n", 1}}}};
  }

  Json next_update() {
    auto frame = testing::next_named(*events_, "drawing-generation-updated");
    EXPECT_TRUE(frame);
    return frame ? base::json::parse(frame->data).value() : Json();
  }

  // Compares the whole target, so asking for /v1/tasks/t1 counts the polls and leaves out
  // /v1/tasks/t1/cancel.
  std::vector<testing::RecordedRequest> requests_to(std::string_view target) {
    std::vector<testing::RecordedRequest> found;
    for (auto& request : service_.requests()) {
      if (request.target == target) found.push_back(request);
    }
    return found;
  }

  // Waits, in short steps, up to 20 seconds for `holds`.
  template <typename Holds>
  bool eventually(Holds&& holds) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (holds()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // A last look after the deadline, for a condition that became true during the final sleep.
    return holds();
  }
  std::string column_of(const std::string& id, const std::string& name) {
    const auto values =
        column("SELECT " + name + " FROM drawing_generations WHERE id = '" + id + "'");
    // The marker tells a missing row from a row whose value is empty, and shows up in the failure
    // message.
    return values.empty() ? "<no row>" : values[0];
  }

  std::string png_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool submitting_ = false;
  std::atomic<bool> images_at_once_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> tasks_{0};
  testing::FakeHttpServer service_;
  std::string provider_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(DrawingHistoryE2eTest, APendingRemoteTaskIsCancelledHereAndAtTheService) {
  const Json job = ok("generate_drawing_images", input());
  const std::string id = job["id"];
  // The first poll proves that the program has read the task id from the submission's answer.
  // Cancelling earlier could hit the submission instead, which is the case of the next test.
  ASSERT_TRUE(eventually([&] { return !requests_to("/v1/tasks/t1").empty(); }));
  EXPECT_EQ(column_of(id, "remote_task_id"), "t1");

  const Json cancelled = ok("cancel_drawing_generation", {{"id", id}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["remote_status"], "cancelled");
  const auto cancels = requests_to("/v1/tasks/t1/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "POST");
  EXPECT_EQ(cancels[0].header("Authorization"), "Bearer sk-history-e2e");
  // The command's event, then the task's when it reads the status.
  EXPECT_EQ(next_update(), cancelled);
  const Json ended = next_update();
  EXPECT_EQ(ended["id"], id);
  EXPECT_EQ(ended["status"], "cancelled");
  // Cancelling again answers the record unchanged and sends nothing.
  EXPECT_EQ(ok("cancel_drawing_generation", {{"id", id}})["completed_at"],
            cancelled["completed_at"]);
  EXPECT_EQ(requests_to("/v1/tasks/t1/cancel").size(), 1u);

  // The history lists it, and it can be deleted with its resources.
  const Json page = ok("list_drawing_generations", {{"limit", 10}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["status"], "cancelled");
  EXPECT_EQ(ok("delete_drawing_generation", {{"id", id}, {"deleteResources", true}}),
            Json(nullptr));
  EXPECT_EQ(ok("list_drawing_generations"), Json::array());
}

TEST_F(DrawingHistoryE2eTest, ACancellationDuringTheSubmissionStoresNothing) {
  images_at_once_ = true;
  {
    // Set before the job is started; otherwise the submission could be answered before the
    // cancellation is sent.
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  const Json job = ok("generate_drawing_images", input());
  {
    // The predicate is checked before waiting, so a submission that arrived before this line is
    // not missed.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [this] { return submitting_; }));
  }
  const Json cancelled = ok("cancel_drawing_generation", {{"id", job["id"]}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(next_update()["status"], "cancelled");
  {
    // Released only after the cancellation was answered and announced, so the service's images
    // come too late for a job that is already cancelled.
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // The rows are counted after this second event. Counted earlier, they could be zero simply
  // because the job had not yet dealt with the answer.
  const Json ended = next_update();
  EXPECT_EQ(ended["status"], "cancelled");
  EXPECT_EQ(ended["images"], Json::array());
  EXPECT_EQ(column("SELECT count(*) FROM drawing_images"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(column("SELECT count(*) FROM stored_files"), (std::vector<std::string>{"0"}));
  // No remote task: the service was not asked to cancel anything.
  for (const auto& request : service_.requests()) EXPECT_FALSE(request.target.ends_with("/cancel"));
}

TEST_F(DrawingHistoryE2eTest, JobsAStopInterruptedAreResumedOrClosedAtTheNextStart) {
  const Json job = ok("generate_drawing_images", input());
  const std::string id = job["id"];
  // The stop has to come after the task id is known, since the resumed job needs it to go on
  // polling t1.
  ASSERT_TRUE(eventually([&] { return !requests_to("/v1/tasks/t1").empty(); }));
  ASSERT_TRUE(run_->stop());
  events_.reset();
  // The stop leaves the row as it was; a job still marked running is what the next start picks up.
  EXPECT_EQ(column_of(id, "status"), "running");

  // While the program is stopped: jobs that cannot be resumed, and one whose
  // deadline passes before it starts again.
  const std::string copy =
      "INSERT INTO drawing_generations (id, parent_generation_id, provider_id, key_id, model_id, "
      "api_kind, action, prompt, parameters_json, reference_file_ids_json, source_image_ids_json, "
      "mask_file_id, status, error_message, response_id, usage_json, adapter_id, "
      "adapter_config_snapshot, remote_task_id, remote_status, opaque_state_json, poll_count, "
      "consecutive_errors, last_polled_at, deadline_at, created_at, completed_at) SELECT ";
  // Copies the interrupted job under a new id, then applies `changes` to the copy. Each copy thus
  // starts as a job that could be resumed, and its failure can be put down to the columns changed.
  const auto clone = [&](const std::string& new_id, const std::string& changes) {
    exec(copy + "'" + new_id +
         "', parent_generation_id, provider_id, key_id, model_id, api_kind, action, prompt, "
         "parameters_json, reference_file_ids_json, source_image_ids_json, mask_file_id, status, "
         "error_message, response_id, usage_json, adapter_id, adapter_config_snapshot, "
         "remote_task_id, remote_status, opaque_state_json, poll_count, consecutive_errors, "
         "last_polled_at, deadline_at, created_at + 1, completed_at FROM drawing_generations "
         "WHERE id = '" +
         id + "'");
    exec("UPDATE drawing_generations SET " + changes + " WHERE id = '" + new_id + "'");
  };
  clone("no-task", "remote_task_id = NULL");
  clone("no-adapter", "adapter_id = NULL");
  clone("no-snapshot", "adapter_config_snapshot = NULL");
  clone("bad-snapshot", "adapter_config_snapshot = '{\"auth_mode\":\"Bearer\"}'");
  clone("gone-provider", "provider_id = 'gone'");
  // A deadline of 1 is long past at any start. The task id of its own lets a poll for this job be
  // told from the polls of t1, which the other copies may share.
  clone("late", "remote_task_id = 't-late', deadline_at = 1");
  // Set while the program is stopped, so the original job stays pending until then and its first
  // poll after the restart brings the images.
  done_ = true;

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] {
    return column("SELECT count(*) FROM drawing_generations WHERE status = 'running'") ==
           std::vector<std::string>{"0"};
  }));
  EXPECT_EQ(column_of(id, "status"), "succeeded");
  // One row, because `input` asks for one image and the service's answer holds one.
  EXPECT_EQ(column("SELECT count(*) FROM drawing_images WHERE generation_id = '" + id + "'"),
            (std::vector<std::string>{"1"}));
  // A missing adapter id and a missing snapshot give the same message, as either alone prevents
  // the resumption.
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"no-task", "The interrupted image request has no remote task id and cannot be resumed"},
      {"no-adapter", "The interrupted image request has no adapter snapshot and cannot be resumed"},
      {"no-snapshot",
       "The interrupted image request has no adapter snapshot and cannot be resumed"},
      {"bad-snapshot", "The image adapter snapshot is invalid and cannot be resumed"},
      {"gone-provider", "The image provider, model, or key is no longer available"},
      {"late", "Image generation timed out"},
  };
  for (const auto& [job_id, reason] : reasons) {
    EXPECT_EQ(column_of(job_id, "status"), "failed") << job_id;
    EXPECT_EQ(column_of(job_id, "error_message"), reason) << job_id;
  }
  // The late job was not polled again.
  EXPECT_TRUE(requests_to("/v1/tasks/t-late").empty());

  // Every end was announced: the stream from its first event.
  auto replay = platform::SseClient::open(info_.port, info_.token, 0);
  ASSERT_TRUE(replay.has_value());
  // A set, because a job announced twice must count once. Seven is the original job and its six
  // copies.
  std::set<std::string> announced;
  while (auto frame = testing::next_named(**replay, "drawing-generation-updated")) {
    announced.insert(base::json::parse(frame->data).value()["id"].get<std::string>());
    // Stops at the last expected job; another read would wait up to 10 seconds for an event that
    // may not come.
    if (announced.size() == 7) break;
  }
  EXPECT_EQ(announced.size(), 7u);
  EXPECT_TRUE(announced.count(id));
}

}  // namespace
}  // namespace tarsk
