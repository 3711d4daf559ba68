// Drawing jobs through the program: a job started over the bridge against a
// loopback image service, its running record, its one update event, the
// stored image served by the media route, and a failure that carries no
// secret.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "core/testing/drawing_images.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kHeaderSecret = "tok-e2e-77";

class DrawingE2eTest : public testing::ProgramTest {
 protected:
  DrawingE2eTest()
      : service_([this](testing::FakeConnection& connection) {
          while (auto request = connection.read_request()) {
            if (fail_.load()) {
              // The service echoes what it got, custom header included.
              connection.respond(401, "bad token in X-Secret: " + std::string(kHeaderSecret),
                                 {{"Content-Type", "text/plain"}});
              continue;
            }
            const Json answer = {
                {"created", 1},
                {"data", {{{"b64_json", base::base64_encode(png_)}, {"revised_prompt", "a red cat"}}}}};
            connection.respond(200, answer.dump(), {{"Content-Type", "application/json"}});
          }
        }) {}

  void SetUp() override {
    png_ = core::drawing_testing::drawing_image_files().png;
    ASSERT_FALSE(png_.empty());
    ASSERT_NO_FATAL_FAILURE(start());
    provider_ = ok("create_provider", {{"input",
                                        {{"name", "Images"},
                                         {"provider_type", "openai"},
                                         {"api_host", service_.url("/v1")},
                                         {"enabled", true}}}})["id"];
    ok("save_models", {{"providerId", provider_},
                       {"models",
                        {{{"provider_id", provider_},
                          {"model_id", "gpt-image-1"},
                          {"name", "GPT Image"},
                          {"model_type", "Image"},
                          {"capabilities", Json::array()},
                          {"enabled", true}}}}});
    ok("add_provider_key", {{"providerId", provider_}, {"rawKey", "sk-draw-e2e"}});
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  Json input(const std::string& prompt) {
    return {{"input",
             {{"provider_id", provider_},
              {"model_id", "gpt-image-1"},
              {"prompt", prompt},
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

  std::string png_;
  std::atomic<bool> fail_{false};
  testing::FakeHttpServer service_;
  std::string provider_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(DrawingE2eTest, AJobAnswersAtOnceAndAnnouncesItsStoredImages) {
  const Json job = ok("generate_drawing_images", input(" a red cat "));
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["prompt"], "a red cat");
  EXPECT_EQ(job["images"], Json::array());

  const Json done = next_update();
  EXPECT_EQ(done["id"], job["id"]);
  EXPECT_EQ(done["status"], "succeeded");
  ASSERT_EQ(done["images"].size(), 1u);
  EXPECT_EQ(done["images"][0]["revised_prompt"], "a red cat");
  EXPECT_EQ(done["images"][0]["width"], 3);

  // The request went out once, with the key and the trimmed prompt.
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/images/generations");
  EXPECT_EQ(base::json::parse(requests[0].body).value()["prompt"], "a red cat");

  // The stored file is served by the media route, byte for byte.
  const std::string file_id = done["images"][0]["stored_file_id"];
  const auto body = home_.path() / "served.png";
  const auto fetched = testing::run_command(
      "curl -s -o " + testing::shell_quote(body.string()) + " -w '%{http_code}' -H " +
      testing::shell_quote("Authorization: Bearer " + info_.token) + " " +
      testing::shell_quote(info_.url + "/media/stored/" + file_id));
  EXPECT_EQ(fetched.output, "200");
  EXPECT_EQ(testing::read_file(body), png_);

  // Start refusals come back as the command's error, and write nothing.
  Json bad = input("x");
  bad["input"]["output_format"] = "jpg";
  EXPECT_EQ(error("generate_drawing_images", bad), "Output format must be png, jpeg, or webp");
  EXPECT_EQ(column("SELECT count(*) FROM drawing_generations"), (std::vector<std::string>{"1"}));
}

TEST_F(DrawingE2eTest, AFailedSubmissionIsStoredAndAnnouncedWithoutTheSecret) {
  exec("UPDATE providers SET custom_headers = '{\"X-Secret\":\"" + std::string(kHeaderSecret) +
       "\"}'");
  fail_ = true;
  const Json job = ok("generate_drawing_images", input("a cat"));
  const Json done = next_update();
  EXPECT_EQ(done["id"], job["id"]);
  EXPECT_EQ(done["status"], "failed");
  const std::string message = done["error_message"];
  EXPECT_NE(message.find("[REDACTED]"), std::string::npos) << message;
  EXPECT_EQ(message.find(kHeaderSecret), std::string::npos) << message;
  // The header did reach the service.
  ASSERT_FALSE(service_.requests().empty());
  EXPECT_EQ(service_.requests()[0].header("X-Secret"), std::string(kHeaderSecret));
  EXPECT_EQ(column("SELECT count(*) FROM drawing_generations WHERE error_message LIKE '%" +
                   std::string(kHeaderSecret) + "%'"),
            (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace tarsk
