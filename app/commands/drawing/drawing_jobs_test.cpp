// Drawing job inputs and the start of a generate job, on a migrated
// database with a real provider, key and model; the job's thread runs on a
// scripted adapter.

#include "app/commands/drawing/drawing_jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_commands.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "core/testing/image_providers.hpp"
#include "core/testing/media_sources.hpp"
#include "platform/event_sink.hpp"
#include "providers/image_adapters/registry.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using providers::ImageOperation;

// The input reader, one case per line: the JSON text and the record's
// parameters_json text, or the message.
TEST(DrawingInputsTest, ReadsTheRecordsAsTheInterfaceSendsThem) {
  // A fragment without braces or n, so that a case can wrap it and add its own fields. The prompt
  // keeps its spaces because the reader does not trim.
  const std::string base =
      R"("provider_id":"p","model_id":"m","prompt":" cat ","size":"1024x1024","quality":"auto",)"
      R"("output_format":"png")";
  // The text expected when just the required fields are sent: base64 mode, object format, empty
  // strings and lists, and null for the two optional output settings.
  const std::string full_defaults =
      R"({"provider_id":"p","model_id":"m","prompt":" cat ","size":"1024x1024",)"
      R"("quality":"auto","output_format":"png","background":null,"output_compression":null,)"
      R"("n":2,"reference_image_mode":"base64","reference_image_format":"object",)"
      R"("reference_image_param_name":"","reference_file_ids":[],"generation_api_path":"",)"
      R"("edit_api_path":"","parameters":{}})";
  // The expected text is either the serialized record or the error message; the loop folds both
  // outcomes into one string.
  struct Case {
    std::string kind;  // "generate", "edit", "mask"
    std::string json;
    std::string expected;
  };
  // Values are checked as they are met and missing fields afterwards, so {"n":300} reports the
  // range although provider_id is absent too. Unknown keys are ignored, even a source_image_id of
  // the wrong type. 18446744073709551616 is 2^64, one past the largest unsigned 64-bit integer,
  // and is therefore reported as floating point. n = 0 is accepted here, since the batch range
  // belongs to validate_drawing_input. In array form nine elements reach n and the rest take
  // defaults; the same nine are too few for an edit, which needs source_image_id next.
  const std::vector<Case> cases = {
      {"generate", "{" + base + R"(,"n":2})", full_defaults},
      {"generate", "{" + base + R"(,"n":2,"providerId":"x","source_image_id":[1,{}]})",
       full_defaults},
      {"generate", "{}", "missing field `provider_id`"},
      {"generate", R"({"provider_id":"p"})", "missing field `model_id`"},
      {"generate", R"({"providerId":"p"})", "missing field `provider_id`"},
      {"generate", R"({"n":300})", "invalid value: integer `300`, expected u8"},
      {"generate", R"({"n":2.0})", "invalid type: floating point `2.0`, expected u8"},
      {"generate", R"({"n":-1})", "invalid value: integer `-1`, expected u8"},
      {"generate", R"({"n":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u8"},
      {"generate", R"({"prompt":null})", "invalid type: null, expected a string"},
      {"generate", R"({"reference_image_param_name":null})",
       "invalid type: null, expected a string"},
      {"generate", R"({"reference_file_ids":null})", "invalid type: null, expected a sequence"},
      {"generate", R"({"reference_file_ids":["a",5]})",
       "invalid type: integer `5`, expected a string"},
      {"generate", R"({"parameters":null})", "invalid type: null, expected a map"},
      {"generate", R"({"reference_image_mode":null})",
       "invalid type: null, expected string or map"},
      {"generate", R"({"reference_image_mode":{"multipart":1}})",
       "invalid type: integer `1`, expected unit"},
      {"generate", R"({"reference_image_mode":{}})",
       "invalid value: map, expected map with a single key"},
      {"generate", R"({"reference_image_mode":"Multipart"})",
       "unknown variant `Multipart`, expected `multipart` or `base64`"},
      {"generate", R"({"reference_image_format":"str"})",
       "unknown variant `str`, expected `object` or `string`"},
      {"generate",
       "{" + base +
           R"(,"n":0,"background":null,"reference_image_mode":{"multipart":null},)"
           R"("reference_image_format":"string","parameters":{"b":[1],"a":null}})",
       R"({"provider_id":"p","model_id":"m","prompt":" cat ","size":"1024x1024",)"
       R"("quality":"auto","output_format":"png","background":null,"output_compression":null,)"
       R"("n":0,"reference_image_mode":"multipart","reference_image_format":"string",)"
       R"("reference_image_param_name":"","reference_file_ids":[],"generation_api_path":"",)"
       R"("edit_api_path":"","parameters":{"b":[1],"a":null}})"},
      {"generate", "null", "invalid type: null, expected struct DrawingGenerateInput"},
      {"generate", R"("p")", R"(invalid type: string "p", expected struct DrawingGenerateInput)"},
      {"generate", R"(["p","m"," cat ","1024x1024","auto","png",null,null,2])", full_defaults},
      {"generate", R"(["p","m"," cat ","1024x1024","auto","png",null,null])",
       "invalid length 8, expected struct DrawingGenerateInput with 16 elements"},
      {"generate",
       R"(["p","m"," cat ","s","q","png",null,null,2,"base64","object","",[],"","",{},"x"])",
       "invalid length 17, expected fewer elements in array"},
      {"edit", "{" + base + R"(,"n":1})", "missing field `source_image_id`"},
      {"edit", R"(["p","m"," cat ","1024x1024","auto","png",null,null,2])",
       "invalid length 9, expected struct DrawingEditInput with 17 elements"},
      {"mask", "{" + base + R"(,"n":1,"source_image_id":"i"})", "missing field `mask_file_id`"},
      {"mask", "5", "invalid type: integer `5`, expected struct DrawingMaskEditInput"},
  };
  for (const Case& c : cases) {
    auto value = base::json::parse(c.json);
    // The text itself must be valid JSON, so that a mismatch below comes from the record reader
    // and not from the parser.
    ASSERT_TRUE(value) << c.json;
    std::string got;
    // The kind picks the reader, and an unexpected success or failure shows up as the wrong text
    // in the comparison.
    if (c.kind == "generate") {
      auto read = read_drawing_generate_input(*value);
      got = read ? drawing_input_json_text(*read) : read.error().message;
    } else if (c.kind == "edit") {
      auto read = read_drawing_edit_input(*value);
      got = read ? drawing_input_json_text(*read) : read.error().message;
    } else {
      auto read = read_drawing_mask_edit_input(*value);
      got = read ? drawing_input_json_text(*read) : read.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.json;
  }
  // The edit records write their own fields after `n`.
  auto mask = read_drawing_mask_edit_input(
      *base::json::parse("{" + base + R"(,"n":1,"mask_file_id":"k","source_image_id":"i"})"));
  // Stops the test before the record is dereferenced when the read failed.
  ASSERT_TRUE(mask) << mask.error().message;
  // The JSON above names mask_file_id first, yet the output has source_image_id first: the order
  // follows the record, not the sender.
  EXPECT_NE(
      drawing_input_json_text(*mask).find(R"("n":1,"source_image_id":"i","mask_file_id":"k",)"),
      std::string::npos);
}

TEST(DrawingStartChecksTest, ValidateInputRequestAndPaths) {
  struct Case {
    std::string prompt, model, format;
    int n;
    std::size_t refs;
    std::optional<std::string> expected;
  };
  // The first case breaks the prompt, model and batch rules together and shows that the prompt is
  // reported first. U+3000 is the ideographic space, which an ASCII trim would miss. The pairs 10
  // and 11 for n, and 16 and 17 for references, sit on both sides of their limits, and " m " shows
  // that a padded model id is accepted.
  const std::vector<Case> cases = {
      {"  ", "", "png", 0, 0, "Prompt must not be empty"},
      {"a", "\u3000", "png", 1, 0, "Drawing model must not be empty"},
      {"a", "m", "png", 0, 0, "Batch count must be between 1 and 10"},
      {"a", "m", "png", 11, 0, "Batch count must be between 1 and 10"},
      {"a", "m", "png", 10, 16, std::nullopt},
      {"a", "m", "png", 1, 17, "Reference image count must not exceed 16"},
      {"a", "m", "PNG", 1, 0, "Output format must be png, jpeg, or webp"},
      {"a", "m", " png", 1, 0, "Output format must be png, jpeg, or webp"},
      {"a", "m", "jpg", 1, 0, "Output format must be png, jpeg, or webp"},
      {"a", " m ", "webp", 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_drawing_input(c.prompt, c.model, c.format, c.n, c.refs), c.expected)
        << c.prompt << "/" << c.model << "/" << c.format;
  }

  // The request: trimmed prompt, internal keys replacing the input's.
  DrawingGenerateInput input;
  input.model_id = "m";
  input.prompt = "  a cat\n";
  // Chosen to lie within the general limit of 10 but above the batch size of 4 set on the target
  // below.
  input.n = 5;
  *input.parameters = Json{{"_tarsk_reference_mode", 7}, {"seed", 1}};
  const auto request = build_generate_request(input, ImageOperation::Edit, {});
  EXPECT_EQ(request.prompt, "a cat");
  // The overwritten key keeps its first position and seed survives; the two other internal keys
  // are appended with the input's default format and empty name.
  EXPECT_EQ(base::json::compact(*request.parameters),
            R"({"_tarsk_reference_mode":"base64","seed":1,"_tarsk_reference_format":"object",)"
            R"("_tarsk_reference_param":""})");

  // Built by hand instead of resolved, so the limits are known and no database is needed.
  ResolvedImageTarget target;
  target.model_id = "m";
  target.adapter = providers::build_image_adapter_registry().get("generic_json");
  target.descriptor.operations = {ImageOperation::Generate};
  target.descriptor.max_batch_size = 4;
  target.descriptor.max_reference_images = 4;
  // This request breaks the operation rule and, with n = 5, the batch rule as well; the operation
  // is reported because it is checked first.
  EXPECT_EQ(check_image_request(target, request, 0),
            "Image model m does not support operation Edit");
  // With the operation supported, the same n = 5 now reaches the batch check.
  auto generate = build_generate_request(input, ImageOperation::Generate, {});
  EXPECT_EQ(check_image_request(target, generate, 0),
            "Image model m field n has value 5; allowed range is 1..=4");
  // Back in range, so the next call gets as far as the image count. No images are attached; the 5
  // is passed as a number.
  generate.n = 1;
  EXPECT_EQ(check_image_request(target, generate, 5),
            "Image model m field reference_images has value 5; allowed range is 0..=4");
  // The leading space makes the ids differ and appears as the double space in the expected
  // message.
  generate.model = " m";
  EXPECT_EQ(check_image_request(target, generate, 0),
            "Image request model  m does not match resolved target m");

  // Paths fill only missing endpoints; gemini_images skips OpenAI paths.
  apply_drawing_api_paths(target, "  /v1/images/generations/ ", " ");
  // Outer spaces are removed but the trailing slash is kept, and the blank edit path leaves its
  // endpoint unset.
  EXPECT_EQ(target.config.endpoint, "/v1/images/generations/");
  EXPECT_EQ(target.config.edit_endpoint, std::nullopt);
  // The second call cannot replace the endpoint set by the first, but it still fills the missing
  // edit endpoint.
  apply_drawing_api_paths(target, "/other", "/edits");
  EXPECT_EQ(target.config.endpoint, "/v1/images/generations/");
  EXPECT_EQ(target.config.edit_endpoint, "/edits");
  target.adapter = providers::build_image_adapter_registry().get("gemini_images");
  // Cleared because endpoints left from above would be kept as configured and hide the
  // gemini_images rule. The two paths below show that the rule applies with and without a leading
  // slash and version.
  target.config = {};
  apply_drawing_api_paths(target, " /v1/images/generations/ ", "images/edits");
  EXPECT_EQ(target.config.endpoint, std::nullopt);
  EXPECT_EQ(target.config.edit_endpoint, std::nullopt);

  EXPECT_EQ(drawing_operation_for_action("reference_generate"), ImageOperation::Edit);
  EXPECT_EQ(drawing_operation_for_action("mask_edit"), ImageOperation::MaskEdit);
  // The capital letter makes this an unknown action, which falls back to Generate.
  EXPECT_EQ(drawing_operation_for_action("Edit"), ImageOperation::Generate);
}

// Runs the real command and runner against a provider that fails on purpose. The submit hook
// records what it was given and answers with an error, so a job reaches its end without a network
// call, and the tests inspect the row, the events and the recorded requests.
class DrawingStartTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp leaves just that function; this wrapper ends this
    // one too, so the steps below do not run on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(drawing_commands());
    app_.events = &events_;
    DrawingJobEnvironment env = default_drawing_job_environment();
    // Points file access at the test database's directory, where no reference images are placed.
    env.documents_root = [this]() -> core::Result<std::filesystem::path> {
      return db_.dir() / "documents";
    };
    // Called on the job's thread, hence the mutex around both vectors. The tests read submitted_
    // without it, which is sound after join_all_for_testing has returned.
    env.submit = [this](const ResolvedImageTarget& target, providers::ImageRequest request) {
      std::lock_guard lock(mutex_);
      submitted_.push_back(std::move(request));
      endpoints_.push_back(target.config.endpoint.value_or(""));
      return core::Result<providers::ImageResult>(
          std::unexpected(core::CoreError::provider("offline")));
    };
    // Built after the hooks are replaced, because the environment is handed over here. The fixture
    // keeps its own pointer so that the tests can join the threads.
    runner_ = std::make_shared<DrawingJobRunner>(env);
    states_.manage(runner_);

    auto created = core::image_testing::add_image_provider(
        db_.pool(), state_->master_key, core::ProviderType::openai, "https://img.example");
    ASSERT_TRUE(created) << created.error().display();
    provider_id_ = *created;
    // Thirty seconds lies below the minimum of 60, so the deadline in the first test reveals the
    // clamp.
    ASSERT_TRUE(core::image_testing::save_image_model(db_.pool(), provider_id_, "gpt-image-1",
                                                      Json{{"timeout_secs", 30}}));
  }

  // Gives valid command arguments by default; members of extra replace those of the same name, so
  // {"n", 11} changes just the batch count. The padded prompt lets tests tell trimmed from stored
  // text.
  Json input(Json extra = Json::object()) {
    Json in = {{"provider_id", provider_id_},
               {"model_id", "gpt-image-1"},
               {"prompt", "  a cat  "},
               {"size", "1024x1024"},
               {"quality", "auto"},
               {"output_format", "png"},
               {"n", 1}};
    for (auto& [key, value] : extra.items()) in[key] = value;
    return Json{{"input", in}};
  }

  platform::RecordingEventSink events_;
  std::shared_ptr<DrawingJobRunner> runner_;
  std::string provider_id_;
  std::mutex mutex_;
  std::vector<providers::ImageRequest> submitted_;
  std::vector<std::string> endpoints_;
};

TEST_F(DrawingStartTest, AnswersTheRunningRecordAndRunsTheJobOnItsThread) {
  // Adds the row but no file on disk. The start checks rows alone and succeeds, and the job then
  // fails when it loads the image.
  ASSERT_TRUE(core::media_testing::insert_stored_file_row(db_.conn(), "f1", "images/a.png"));
  const Json job =
      ok("generate_drawing_images", input({{"reference_file_ids", {"f1", "f1"}},
                                           {"generation_api_path", " /v1/images/generations/ "},
                                           {"parameters", {{"_tarsk_reference_mode", "x"}}}}));
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["action"], "reference_generate");
  EXPECT_EQ(job["prompt"], "a cat");
  EXPECT_EQ(job["adapter_id"], "openai_images");
  // The repeated id is neither merged nor refused, and it yields two entries in reference_files.
  EXPECT_EQ(job["reference_file_ids_json"], R"(["f1","f1"])");
  EXPECT_EQ(job["reference_files"].size(), 2u);
  // 60 and not the configured 30, because record_drawing_generation clamps the timeout.
  EXPECT_EQ(job["deadline_at"].get<std::int64_t>() - job["created_at"].get<std::int64_t>(), 60);
  const Json parameters = Json::parse(job["parameters_json"].get<std::string>());
  // The stored input keeps the prompt and parameters as sent, while the prompt column is trimmed
  // and the internal keys are set in the request alone.
  EXPECT_EQ(parameters["prompt"], "  a cat  ");
  EXPECT_EQ(parameters["parameters"], (Json{{"_tarsk_reference_mode", "x"}}));
  // Finding the trimmed path here shows that the input's API path was applied before the snapshot
  // was taken.
  EXPECT_NE(job["adapter_config_snapshot"].get<std::string>().find(
                R"("endpoint":"/v1/images/generations/")"),
            std::string::npos);

  // The job ends on its own thread, so its event and results may be read after this join and not
  // before.
  runner_->join_all_for_testing();
  // The job's thread could not load the reference (no file on disk).
  const auto updates = events_.named("drawing-generation-updated");
  // A single event, the one for the failed end: the start itself emits none.
  ASSERT_EQ(updates.size(), 1u);
  const Json ended = Json::parse(updates[0].payload);
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["error_message"], "Not found: File not found: images/a.png");
  // Loading the reference failed first, so no request reached the submit hook.
  EXPECT_TRUE(submitted_.empty());
}

TEST_F(DrawingStartTest, SubmitsWithoutReferencesAndRefusesBadStarts) {
  ok("generate_drawing_images", input());
  runner_->join_all_for_testing();
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0].prompt, "a cat");
  // The hook's error becomes the row's message, although the start itself had succeeded.
  EXPECT_EQ(db_.value("SELECT error_message FROM drawing_generations"), "Provider error: offline");

  // The cases stop at different depths: the first two in the input checks, "nope" in the lookup
  // just before the insert, gpt-image-9 while the target is resolved, and the last in the argument
  // reader before the start begins.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {input({{"prompt", " "}}), "Prompt must not be empty"},
      {input({{"n", 11}}), "Batch count must be between 1 and 10"},
      {input({{"reference_file_ids", {"nope"}}}), "StoredFile nope not found"},
      {input({{"model_id", "gpt-image-9"}}),
       "The selected image model does not belong to this provider"},
      {Json{{"input", {{"prompt", "x"}}}},
       "invalid args `input` for command `generate_drawing_images`: missing field `provider_id`"},
  };
  for (const auto& [args, text] : refusals) {
    EXPECT_EQ(error("generate_drawing_images", args), text) << args.dump();
  }
  // The one row belongs to the job started at the top, so none of the refusals left a record
  // behind.
  EXPECT_EQ(db_.value("SELECT count(*) FROM drawing_generations"), "1");
}

}  // namespace
}  // namespace tarsk::app
