// Model tests in the real program: a provider on a loopback fake
// OpenAI-compatible service, set up and tested through `tarsk invoke`, with
// the progress messages of the test's channel on standard error before the
// result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

constexpr std::string_view kModelTestKey = "sk-e2e-secret-4567";
// The shortened limit the program runs its tests under here.
constexpr int kTimeLimitMs = 4000;
// The limit for tests that must not reach it: several `tarsk invoke` runs
// under a sanitizer on a loaded machine can take longer than the short one.
constexpr int kLongTimeLimitMs = 60000;

std::string sse_content(std::string_view text) {
  return base::json::compact(
      ordered_json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
}
std::string sse_stop() {
  return base::json::compact(ordered_json{
      {"choices", {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}});
}

// The fake service: what it answers depends on the model asked for.
//   m-pass   "Hello", stop, [DONE]
//   m-cut    "Half", then the body ends without a finish reason or [DONE]
//   m-stall  "Hel", then nothing until the client leaves
//   m-denied 401 with a body that quotes the Authorization header
void serve_model_test(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    const auto body = base::json::parse(request->body);
    const std::string model = body && body->is_object() ? body->value("model", "") : "";
    if (model == "m-denied") {
      conn.respond(401,
                   R"({"error":{"message":"Invalid credentials: )" +
                       request->header("Authorization").value_or("") + R"("}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    if (model == "m-pass") {
      conn.write_sse(sse_content("Hello"));
      conn.write_sse(sse_stop());
      conn.write_sse("[DONE]");
    } else if (model == "m-cut") {
      conn.write_sse(sse_content("Half"));
    } else if (model == "m-stall") {
      conn.write_sse(sse_content("Hel"));
      conn.wait_for_disconnect(30s);
      return;
    }
    conn.end_chunks();
  }
}

using testing::Invoked;
using testing::read_file;

class ModelTestE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        start({{"TARSK_MODEL_TEST_TIMEOUT_MS", std::to_string(time_limit_ms())}}));
  }
  virtual int time_limit_ms() const { return kTimeLimitMs; }

  std::filesystem::path err_file(const std::string& name) const {
    return home_.path() / ("invoke-" + name + ".err");
  }

  // `tarsk invoke <command> <args>`; standard error goes to its own file.
  Invoked invoke(const std::string& command, const ordered_json& args,
                 const std::string& name = "call") {
    return testing::invoke_program(home_.path(),
                                   command + " " + testing::shell_quote(base::json::compact(args)),
                                   err_file(name));
  }

  ordered_json json_of(const Invoked& invoked) {
    EXPECT_EQ(invoked.code, 0) << invoked.err;
    auto value = base::json::parse(invoked.out);
    EXPECT_TRUE(value.has_value()) << invoked.out;
    return value ? std::move(*value) : ordered_json();
  }

  // A custom provider on the fake service with the key and four chat models.
  std::string add_provider(const FakeHttpServer& server) {
    auto provider = json_of(invoke("create_provider", {{"input",
                                                        {{"name", "Fake"},
                                                         {"provider_type", "custom"},
                                                         {"api_host", server.url("/v1")},
                                                         {"enabled", true}}}}));
    const std::string id = provider.value("id", "");
    EXPECT_FALSE(id.empty()) << base::json::compact(provider);
    auto key = invoke("add_provider_key", {{"providerId", id}, {"rawKey", kModelTestKey}});
    EXPECT_EQ(key.code, 0) << key.err;
    ordered_json models = ordered_json::array();
    for (const char* model : {"m-pass", "m-cut", "m-stall", "m-denied"}) {
      models.push_back({{"provider_id", id},
                        {"model_id", model},
                        {"name", model},
                        {"model_type", "Chat"},
                        {"capabilities", {"TextChat"}},
                        {"enabled", true}});
    }
    auto saved = invoke("save_models", {{"providerId", id}, {"models", models}});
    EXPECT_EQ(saved.code, 0) << saved.err;
    return id;
  }

  ordered_json test_args(const std::string& test_id, const std::string& provider_id,
                         const std::string& model) {
    return {{"testId", test_id},
            {"providerId", provider_id},
            {"modelId", model},
            {"onEvent", "channel:" + test_id}};
  }

  // The progress messages printed for a call, one per line.
  static std::vector<ordered_json> messages(const std::string& err) {
    std::vector<ordered_json> out;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) out.push_back(base::json::parse(line).value());
    return out;
  }

  // Waits until the file holds `text`.
  bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (read_file(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Every file of the home folder, and the program's output, are free of the key.
  void expect_key_nowhere() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run_->data_dir())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(entry.path()).find(kModelTestKey), std::string::npos) << entry.path();
    }
    EXPECT_EQ(run_->output().find(kModelTestKey), std::string::npos);
  }
};

TEST_F(ModelTestE2eTest, PassingTestPrintsItsProgressBeforeTheResult) {
  FakeHttpServer server(serve_model_test);
  const std::string provider_id = add_provider(server);

  auto passed = invoke("test_model", test_args("pass-1", provider_id, "m-pass"));
  auto result = json_of(passed);
  EXPECT_EQ(result["test_id"], "pass-1");
  EXPECT_EQ(result["provider_id"], provider_id);
  EXPECT_EQ(result["status"], "passed");
  EXPECT_EQ(result["response_preview"], "Hello");
  EXPECT_TRUE(result["error_code"].is_null());
  ASSERT_TRUE(result["first_text_ms"].is_number_unsigned()) << base::json::compact(result);
  EXPECT_TRUE(result["total_ms"].is_number_unsigned());

  const auto first_text_ms = result["first_text_ms"].get<std::uint64_t>();
  EXPECT_EQ(passed.err, R"({"type":"registered","test_id":"pass-1"})"
                        "\n"
                        R"({"type":"request_started","test_id":"pass-1"})"
                        "\n"
                        R"({"type":"first_text","test_id":"pass-1","first_text_ms":)" +
                            std::to_string(first_text_ms) + "}\n");

  auto config = json_of(invoke("get_model_test_config", ordered_json::object()));
  EXPECT_EQ(config["timeout_secs"], 120);
  EXPECT_EQ(config["adapter_kinds"].size(), 13u);
  EXPECT_EQ(invoke("cancel_model_test", {{"testId", "nobody"}}).out, "null\n");
}

TEST_F(ModelTestE2eTest, FailuresTimeOutAndCutStreams) {
  FakeHttpServer server(serve_model_test);
  const std::string provider_id = add_provider(server);

  auto denied = json_of(invoke("test_model", test_args("denied", provider_id, "m-denied")));
  EXPECT_EQ(denied["status"], "failed");
  EXPECT_EQ(denied["error_code"], "provider");
  const std::string detail = denied["error_detail"].get<std::string>();
  EXPECT_THAT(detail, ::testing::HasSubstr("401"));
  EXPECT_THAT(detail, ::testing::HasSubstr("Invalid credentials: Bearer [REDACTED]"));
  EXPECT_EQ(detail.find(kModelTestKey), std::string::npos);

  auto cut = json_of(invoke("test_model", test_args("cut", provider_id, "m-cut")));
  EXPECT_EQ(cut["status"], "incomplete");
  EXPECT_EQ(cut["error_code"], "incomplete_stream");
  EXPECT_EQ(cut["error_detail"], "Stream ended without a protocol terminal event");
  EXPECT_EQ(cut["response_preview"], "Half");

  const auto started = std::chrono::steady_clock::now();
  auto slow = invoke("test_model", test_args("slow", provider_id, "m-stall"), "slow");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(kTimeLimitMs) + 5s);
  auto timed_out = json_of(slow);
  EXPECT_EQ(timed_out["status"], "timeout");
  EXPECT_EQ(timed_out["error_code"], "timeout");
  EXPECT_TRUE(timed_out["error_detail"].is_null());
  EXPECT_EQ(timed_out["total_ms"], kTimeLimitMs);
  EXPECT_EQ(timed_out["response_preview"], "Hel");
  EXPECT_EQ(messages(slow.err).size(), 3u);

  expect_key_nowhere();
}

class ModelTestUnhurriedE2eTest : public ModelTestE2eTest {
 protected:
  int time_limit_ms() const override { return kLongTimeLimitMs; }
};

TEST_F(ModelTestUnhurriedE2eTest, SecondTestOfTheModelIsRefusedAndTheFirstIsCancelledMidStream) {
  FakeHttpServer server(serve_model_test);
  const std::string provider_id = add_provider(server);

  auto first = std::async(std::launch::async, [&] {
    return invoke("test_model", test_args("first", provider_id, "m-stall"), "first");
  });
  ASSERT_TRUE(wait_for_text(err_file("first"), "\"first_text\"")) << run_->output();

  auto second =
      json_of(invoke("test_model", test_args("second", provider_id, "m-stall"), "second"));
  EXPECT_EQ(second["status"], "failed");
  EXPECT_EQ(second["error_code"], "already_running");
  EXPECT_EQ(second["error_detail"], "A test for this model is already running");
  EXPECT_EQ(read_file(err_file("second")), R"({"type":"registered","test_id":"second"})"
                                           "\n");
  auto same_id = invoke("test_model", test_args("first", provider_id, "m-pass"), "same");
  EXPECT_EQ(same_id.code, 1);
  EXPECT_EQ(same_id.err, "Model test ID is already registered\n");

  EXPECT_EQ(invoke("cancel_model_test", {{"testId", "first"}}).out, "null\n");
  auto cancelled = first.get();
  auto result = json_of(cancelled);
  EXPECT_EQ(result["status"], "cancelled");
  EXPECT_EQ(result["error_code"], "cancelled");
  EXPECT_EQ(result["response_preview"], "Hel");
  ASSERT_TRUE(result["total_ms"].is_number_unsigned());
  EXPECT_LT(result["total_ms"].get<std::uint64_t>(), static_cast<std::uint64_t>(kLongTimeLimitMs));
  const auto progress = messages(cancelled.err);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["type"], "registered");
  EXPECT_EQ(progress[1]["type"], "request_started");
  EXPECT_EQ(progress[2]["type"], "first_text");

  // Both are unregistered: the pair and the id can be used again.
  EXPECT_EQ(json_of(invoke("test_model", test_args("first", provider_id, "m-pass")))["status"],
            "passed");
}

}  // namespace
}  // namespace tarsk
