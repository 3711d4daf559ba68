// Drawing jobs through the program: a job started over the bridge against a
// loopback image service, its running record, its one update event, the
// stored image served by the media route, a failure that carries no secret,
// and uploads, edits and masked edits as the service receives their forms
// (read back by Python's email parser).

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
#include "tests/support/form_parts.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kHeaderSecret = "tok-e2e-77";

class DrawingE2eTest : public testing::ProgramTest {
 protected:
  DrawingE2eTest()
      : service_([this](testing::FakeConnection& connection) {
          while (auto request = connection.read_request()) {
            if (request->target == "/slow.png") {
              // A whole image at a crawl: a byte every 100 ms, above every
              // stall limit, the whole taking far longer than the limit.
              connection.write_head(200, {{"Content-Type", "image/png"},
                                          {"Content-Length", std::to_string(png_.size())}});
              for (char byte : png_) {
                if (!connection.write(std::string_view(&byte, 1))) break;
                connection.sleep(100ms);
              }
              continue;
            }
            if (crawl_.load()) {
              const Json answer = {{"created", 1},
                                   {"data", {{{"url", service_.url("/slow.png")}}}}};
              connection.respond(200, answer.dump(), {{"Content-Type", "application/json"}});
              continue;
            }
            if (fail_.load()) {
              // The service echoes what it got, custom header included.
              connection.respond(401, "bad token in X-Secret: " + std::string(kHeaderSecret),
                                 {{"Content-Type", "text/plain"}});
              continue;
            }
            const Json answer = {
                {"created", 1},
                {"data",
                 {{{"b64_json", base::base64_encode(cut_.load() ? cut_png() : png_)},
                   {"revised_prompt", "a red cat"}}}}};
            connection.respond(200, answer.dump(), {{"Content-Type", "application/json"}});
          }
        }) {}

  void SetUp() override {
    png_ = core::drawing_testing::drawing_image_files().png;
    ASSERT_FALSE(png_.empty());
    // A download's whole time, shortened: the crawling one below passes it.
    ASSERT_NO_FATAL_FAILURE(start({{"TARSK_IMAGE_DOWNLOAD_LIMIT_MS", "1500"}}));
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

  Json upload(const std::string& bytes, const std::string& name) {
    return ok("upload_drawing_reference", {{"input",
                                            {{"data", base::base64_encode(bytes)},
                                             {"file_name", name},
                                             {"mime_type", "image/png"}}}});
  }

  // The parts of the last request's form without their payloads: name, file
  // name and type.
  Json last_form() {
    const auto requests = service_.requests();
    if (requests.empty()) return Json();
    const auto& last = requests.back();
    EXPECT_EQ(last.target, "/v1/images/edits");
    const std::string parts =
        testing::python_form_parts(last.header("Content-Type").value_or(""), last.body);
    auto parsed = base::json::parse(parts);
    EXPECT_TRUE(parsed) << parts;
    if (!parsed) return Json();
    Json shown = Json::array();
    for (auto& part : *parsed) {
      shown.push_back(part[1].is_null() ? Json{part[0], part[3]} : Json{part[0], part[1], part[2]});
    }
    return shown;
  }

  Json next_update() {
    auto frame = testing::next_named(*events_, "drawing-generation-updated");
    EXPECT_TRUE(frame);
    return frame ? base::json::parse(frame->data).value() : Json();
  }

  // The image with its headers whole and its data cut halfway through its
  // first IDAT chunk.
  std::string cut_png() const {
    const auto idat = png_.find("IDAT");
    return png_.substr(0, idat == std::string::npos ? png_.size() / 2 : idat + 8);
  }

  std::string png_;
  std::atomic<bool> fail_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> crawl_{false};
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

TEST_F(DrawingE2eTest, EditsReachTheServiceAsFormsSourceFirstMaskLast) {
  // A generate job through the creation command, its input by position.
  const Json generated =
      ok("create_drawing_generation",
         {{"operation", "generate"},
          {"input",
           {provider_, "gpt-image-1", "a cat", "1024x1024", "auto", "png", nullptr, nullptr, 1}}});
  const Json first = next_update();
  ASSERT_EQ(first["id"], generated["id"]);
  ASSERT_EQ(first["status"], "succeeded");
  const Json source = first["images"][0];
  const std::string source_name = "drawing-" + generated["id"].get<std::string>() + "-1.png";

  // Uploads: a reference and a mask; the same bytes again give the same row.
  const auto& masks = core::drawing_testing::drawing_mask_files();
  ASSERT_FALSE(masks.rgba_png.empty());
  const Json reference = upload(masks.rgb_png, "ref one.png");
  const Json mask = upload(masks.rgba_png, "mask.png");
  EXPECT_EQ(upload(masks.rgba_png, "again.png"), mask);
  EXPECT_EQ(mask["original_name"], "mask.png");

  Json in = input("make it blue")["input"];
  in["source_image_id"] = source["id"];
  in["reference_file_ids"] = {reference["id"]};
  const Json edit = ok("edit_drawing_image", {{"input", in}});
  EXPECT_EQ(edit["action"], "edit");
  EXPECT_EQ(edit["parent_generation_id"], generated["id"]);
  const Json edited = next_update();
  ASSERT_EQ(edited["id"], edit["id"]);
  ASSERT_EQ(edited["status"], "succeeded") << edited.dump();
  EXPECT_EQ(last_form(), (Json{{"model", "gpt-image-1"},
                               {"prompt", "make it blue"},
                               {"size", "1024x1024"},
                               {"output_format", "png"},
                               {"image[]", source_name, "image/png"},
                               {"image[]", "ref one.png", "image/png"}}));

  // The edit's output edited again, through the creation command: the
  // chain names the edit as the parent.
  Json again = input("and smaller")["input"];
  again["source_image_id"] = edited["images"][0]["id"];
  const Json chained = ok("create_drawing_generation", {{"operation", "edit"}, {"input", again}});
  EXPECT_EQ(chained["parent_generation_id"], edit["id"]);
  const Json chained_done = next_update();
  ASSERT_EQ(chained_done["status"], "succeeded") << chained_done.dump();

  // A masked edit of each entrance: the mask goes last, under its own name.
  Json masked = input("only the sky")["input"];
  masked["source_image_id"] = source["id"];
  masked["mask_file_id"] = mask["id"];
  const Json by_kind =
      ok("create_drawing_generation", {{"operation", {{"mask_edit", nullptr}}}, {"input", masked}});
  EXPECT_EQ(by_kind["action"], "mask_edit");
  EXPECT_EQ(by_kind["mask_file"]["id"], mask["id"]);
  ASSERT_EQ(next_update()["status"], "succeeded");
  const Json expected_form = {{"model", "gpt-image-1"},
                              {"prompt", "only the sky"},
                              {"size", "1024x1024"},
                              {"output_format", "png"},
                              {"image[]", source_name, "image/png"},
                              {"mask", "mask.png", "image/png"}};
  EXPECT_EQ(last_form(), expected_form);
  ok("edit_drawing_image_with_mask", {{"input", masked}});
  ASSERT_EQ(next_update()["status"], "succeeded");
  EXPECT_EQ(last_form(), expected_form);

  // A mask of the wrong kind is refused at the start, and nothing is sent.
  masked["mask_file_id"] = reference["id"];
  const std::size_t sent = service_.requests().size();
  EXPECT_EQ(error("edit_drawing_image_with_mask", {{"input", masked}}),
            "Mask must contain an alpha channel");
  EXPECT_EQ(service_.requests().size(), sent);
  EXPECT_EQ(column("SELECT action FROM drawing_generations ORDER BY created_at, rowid"),
            (std::vector<std::string>{"generate", "edit", "edit", "mask_edit", "mask_edit"}));
}

// An image that is not whole, cut after its headers or arriving at a crawl,
// fails its job with the reason and leaves no stored file, no image row and
// no file in the documents folder.
TEST_F(DrawingE2eTest, AnImageThatIsNotWholeFailsItsJobAndIsNotKept) {
  const struct {
    std::atomic<bool>* mode;
    const char* reason;
  } cases[] = {
      {&cut_, "Generated image could not be decoded: PNG: "},
      {&crawl_, "it did not arrive within 1.5 s"},
  };
  for (const auto& c : cases) {
    *c.mode = true;
    const Json job = ok("generate_drawing_images", input("a cat"));
    const Json done = next_update();
    *c.mode = false;
    EXPECT_EQ(done["id"], job["id"]);
    EXPECT_EQ(done["status"], "failed") << c.reason;
    const std::string message = done["error_message"].is_string() ? done["error_message"] : "";
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(done["images"], Json::array());
  }
  EXPECT_EQ(column("SELECT count(*) FROM drawing_images"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(column("SELECT count(*) FROM stored_files"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(column("SELECT status FROM drawing_generations"),
            (std::vector<std::string>{"failed", "failed"}));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
    files += entry.is_regular_file() && entry.path().filename().string().starts_with("drawing-");
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace tarsk
