// Reference uploads, edit and masked-edit jobs and the creation command,
// run as the dispatcher runs them on a migrated database with a real
// provider, key and model, a real documents root and real image files; the
// jobs' threads submit to a scripted adapter that records every request and
// answers with a PNG.

#include "app/commands/drawing/drawing_edit_jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/commands/drawing/drawing_commands.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/commands/drawing/drawing_upload.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/base64.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/drawing_images.hpp"
#include "core/testing/image_providers.hpp"
#include "platform/event_sink.hpp"
#include "tests/support/files.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using core::drawing_testing::drawing_image_files;
using core::drawing_testing::drawing_mask_files;
using providers::ImageOperation;

// The upload command finds the documents root through a global override, the jobs through their
// environment; both point to one folder here, so a job can read what an upload stored. Job threads
// write events_ and submitted_, so the helpers join the runner before they read either, and a test
// should go through them instead of reading those members itself.
class DrawingEditTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A failed ASSERT in the base SetUp returns from that function alone; the wrapper makes this
    // one stop as well.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    ASSERT_FALSE(drawing_image_files().png.empty()) << "ImageMagick or cwebp missing";
    ASSERT_FALSE(drawing_mask_files().rgba_png.empty()) << "ImageMagick or cwebp missing";
    add_commands(drawing_commands());
    app_.events = &events_;
    core::set_documents_root_override(root());
    DrawingJobEnvironment env = default_drawing_job_environment();
    env.documents_root = [this]() -> core::Result<std::filesystem::path> { return root(); };
    // Runs on the job's thread, hence the lock. The answer is a success whatever was sent, so a
    // job that fails in these tests did not fail in its submission.
    env.submit = [this](const ResolvedImageTarget&, providers::ImageRequest request) {
      std::lock_guard lock(mutex_);
      submitted_.push_back(std::move(request));
      providers::ImageResult::Completed done;
      // The answer carries the bytes of drawing_image_files().png, which is why tests can compare
      // a generated source with that file byte for byte.
      done.images.push_back({drawing_image_files().png, std::string("image/png"), std::nullopt});
      return core::Result<providers::ImageResult>(providers::ImageResult{std::move(done)});
    };
    runner_ = std::make_shared<DrawingJobRunner>(env);
    // The commands get the same runner that the fixture keeps, so joining runner_ waits for the
    // jobs that the commands started.
    states_.manage(runner_);

    auto created = core::image_testing::add_image_provider(
        db_.pool(), state_->master_key, core::ProviderType::custom, "https://img.example");
    ASSERT_TRUE(created) << created.error().display();
    provider_id_ = *created;
    set_model_config(Json{{"timeout_secs", 30}});
  }

  void TearDown() override {
    // The submit function holds a bare pointer to this fixture, and mutex_ and submitted_,
    // declared after runner_, are destroyed before it. Joining first ends the job threads while
    // those members and the root override still exist.
    runner_->join_all_for_testing();
    core::set_documents_root_override(std::nullopt);
  }

  std::filesystem::path root() const { return db_.dir() / "documents"; }

  // Called again in the middle of a test, it gives the same model a new configuration for the next
  // start; an empty object takes the earlier overrides away.
  void set_model_config(const Json& config) {
    ASSERT_TRUE(
        core::image_testing::save_image_model(db_.pool(), provider_id_, "gpt-image-1", config));
  }

  // An input of the given kind with every required field.
  Json input(Json extra = Json::object()) {
    // The blanks around the prompt matter: the edit test expects them gone from the job's prompt
    // but kept in its parameters.
    Json in = {{"provider_id", provider_id_},
               {"model_id", "gpt-image-1"},
               {"prompt", " edit it "},
               {"size", "1024x1024"},
               {"quality", "auto"},
               {"output_format", "png"},
               {"n", 1}};
    // The JSON type keeps insertion order: a key already present keeps its place and takes the new
    // value, while a new key such as source_image_id goes to the end, after n.
    for (auto& [key, value] : extra.items()) in[key] = value;
    return in;
  }

  Json upload_args(const std::string& bytes, const std::string& name,
                   const std::string& mime = "image/png") {
    return Json{{"input",
                 {{"data", base::base64_encode(bytes)}, {"file_name", name}, {"mime_type", mime}}}};
  }
  std::string upload(const std::string& bytes, const std::string& name,
                     const std::string& mime = "image/png") {
    return ok("upload_drawing_reference", upload_args(bytes, name, mime))["id"];
  }

  // A generated image: a generate job run to its end; its first image.
  Json generated_image() {
    ok("generate_drawing_images", Json{{"input", input()}});
    // last_update joins the job first, so this is the record that the job ended with. The check
    // below is an EXPECT because ASSERT cannot be used in a function that returns a value.
    const Json ended = last_update();
    EXPECT_EQ(ended["status"], "succeeded") << ended.dump();
    return ended["images"][0];
  }

  // The requests the jobs submitted so far.
  std::vector<providers::ImageRequest> submitted() {
    // The join comes before the lock: a job thread that is still submitting needs mutex_, and
    // waiting for it with the mutex held would never end.
    runner_->join_all_for_testing();
    std::lock_guard lock(mutex_);
    return submitted_;
  }

  Json last_update() {
    runner_->join_all_for_testing();
    // Takes the newest event of that name, whichever job sent it, so after several jobs it is the
    // one that reported last. With no event the result is a null JSON value.
    auto updates = events_.named("drawing-generation-updated");
    return updates.empty() ? Json() : Json::parse(updates.back().payload);
  }

  platform::RecordingEventSink events_;
  std::shared_ptr<DrawingJobRunner> runner_;
  std::string provider_id_;
  // Guards submitted_, which the job threads append to.
  std::mutex mutex_;
  std::vector<providers::ImageRequest> submitted_;
};

// ---- uploads

TEST_F(DrawingEditTest, UploadsAreCheckedInOrderAndAnsweredWithTheirRow) {
  const std::string png = drawing_image_files().png;
  const std::string data = base::base64_encode(png);
  const Json answer = ok("upload_drawing_reference", upload_args(png, "cat.png"));
  // Asserted, because the loop below indexes keys by position and would run past its five entries
  // if the answer had more.
  ASSERT_EQ(answer.size(), 5u);
  const std::vector<std::string> keys = {"id", "original_name", "mime_type", "size_bytes",
                                         "storage_path"};
  std::size_t i = 0;
  for (const auto& [key, value] : answer.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_EQ(answer["original_name"], "cat.png");
  EXPECT_EQ(answer["size_bytes"], png.size());
  EXPECT_EQ(testing::read_file(root() / answer["storage_path"].get<std::string>()), png);

  // The array form, and members the input does not know.
  EXPECT_EQ(ok("upload_drawing_reference", Json{{"input", {data, "cat.png", "image/png"}}})["id"],
            answer["id"]);
  // The same bytes are answered with the same id, so the equal id shows both that the unknown
  // member was ignored and that no second row was made.
  Json extra = upload_args(png, "cat.png");
  extra["input"]["conversation_id"] = "c1";
  EXPECT_EQ(ok("upload_drawing_reference", extra)["id"], answer["id"]);

  const std::string prefix = "invalid args `input` for command `upload_drawing_reference`: ";
  // Errors in the shape of the input carry the prefix, errors in its content do not. For the data
  // URL the decoder stops at the colon, character code 58, at offset 4 after the four letters of
  // "data". QUI is the encoding of AB without its closing equals sign, hence the padding error.
  // The inline data marker is found in the middle of a name and in mixed letter case, while the
  // image type must match exactly.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"input":{"data":"x","file_name":"a.png"}})", prefix + "missing field `mime_type`"},
      {R"({"input":{"data":"x","data":"y","file_name":"a","mime_type":"image/png"}})",
       prefix + "duplicate field `data`"},
      {R"({"input":["x","a.png"]})",
       prefix + "invalid length 2, expected struct DrawingUploadInput with 3 elements"},
      {upload_args(png, "a DATA:Image/png;base64,x.png").dump(),
       "Drawing file metadata contains inline image data"},
      {upload_args(png, "a.png", "data:image/png").dump(),
       "Drawing file metadata contains inline image data"},
      {Json{{"input",
             {{"data", "data:image/png;base64," + data},
              {"file_name", "a.png"},
              {"mime_type", "image/png"}}}}
           .dump(),
       "Invalid base64: Invalid symbol 58, offset 4."},
      {Json{{"input", {{"data", "QUI"}, {"file_name", "a.png"}, {"mime_type", "image/png"}}}}
           .dump(),
       "Invalid base64: Invalid padding"},
      {upload_args(png, "a.png", "image/PNG").dump(),
       "Only PNG, JPEG, and WebP images are supported"},
      {upload_args(png, "a.png", " image/png").dump(),
       "Only PNG, JPEG, and WebP images are supported"},
      {upload_args(drawing_image_files().gif, "a.png").dump(),
       "Invalid image: the image format Gif is not supported"},
      {upload_args("not an image", "a.png").dump(),
       "Invalid image: the image format could not be determined"},
  };
  // Sent as raw text because one case repeats the key data, which a JSON object in memory cannot
  // hold. Messages are cut to 200 characters, as many arguments carry a whole encoded image.
  for (const auto& [args, text] : refusals) {
    const auto answered = call_text("upload_drawing_reference", args);
    EXPECT_EQ(answered.kind, platform::InvokeAnswer::Kind::Error) << args.substr(0, 200);
    EXPECT_EQ(answered.body, text) << args.substr(0, 200);
  }
  // Three accepted uploads of one content and the refusals leave a single row.
  EXPECT_EQ(db_.value("SELECT count(*) FROM stored_files"), "1");

  // The declared type is kept as sent and never compared with the content.
  EXPECT_EQ(ok("upload_drawing_reference",
               upload_args(drawing_image_files().jpeg, "b.jpg", "image/jpg"))["mime_type"],
            "image/jpg");
  const Json as_webp = ok("upload_drawing_reference",
                          upload_args(drawing_image_files().webp, "c.webp", "image/webp"));
  EXPECT_EQ(as_webp["mime_type"], "image/webp");
  // These bytes are new to this test: a repeat of cat.png would be answered with the row already
  // stored, and its type would say nothing about this upload.
  const Json png_as_webp = ok("upload_drawing_reference",
                              upload_args(drawing_mask_files().rgba_png, "d.webp", "image/webp"));
  EXPECT_EQ(png_as_webp["mime_type"], "image/webp");
}

// Calls the check itself; through the command the same bytes would travel as about 69.9 million
// base64 characters. An empty optional means accepted, a string is the refusal.
TEST(DrawingReferenceCheck, ExactlyTheLimitPassesTheSizeCheck) {
  // 52,428,800 bytes: a real PNG with zeros after its end, which decoders
  // stop short of.
  const std::string at_limit =
      core::drawing_testing::padded_to(drawing_mask_files().rgba_png, kMaxDrawingImageBytes);
  EXPECT_EQ(validate_reference_image(at_limit, "image/png"), std::nullopt);
  // One byte more fails the size check first, whatever the type says.
  EXPECT_EQ(validate_reference_image(at_limit + "x", "text/plain"),
            "Image must be smaller than 50MB");
}

TEST_F(DrawingEditTest, AnUploadWhoseFoldersCannotBeMadeStoresNothing) {
  // A plain file stands where a folder is needed, so creating documents below it fails in the file
  // system itself. The system's part of the message varies, so the test compares its beginning.
  testing::write_file(db_.dir() / "plain-file", "x");
  core::set_documents_root_override(db_.dir() / "plain-file" / "documents");
  const std::string text =
      error("upload_drawing_reference", upload_args(drawing_image_files().png, "cat.png"));
  EXPECT_TRUE(text.starts_with("Failed to ensure documents dirs: IO error: ")) << text;
  EXPECT_EQ(db_.value("SELECT count(*) FROM stored_files"), "0");
}

TEST_F(DrawingEditTest, TwoUploadsOfTheSameBytesAtOnceAnswerOneRow) {
  const Json args = upload_args(drawing_image_files().png, "same.png");
  Json a, b;
  // Each thread writes its own variable, and both are joined before either is read. The equal ids
  // and the single row must hold whichever upload gets there first.
  std::thread first([&] { a = ok("upload_drawing_reference", args); });
  std::thread second([&] { b = ok("upload_drawing_reference", args); });
  first.join();
  second.join();
  EXPECT_EQ(a["id"], b["id"]);
  EXPECT_EQ(db_.value("SELECT count(*) FROM stored_files"), "1");
}

// ---- masks

TEST(DrawingMaskCheck, TheChecksInTheirOrder) {
  const auto& images = drawing_image_files();
  const auto& masks = drawing_mask_files();
  ASSERT_FALSE(masks.rgba_png.empty()) << "ImageMagick or cwebp missing";
  const std::string at_limit =
      core::drawing_testing::padded_to(masks.rgba_png, kMaxDrawingImageBytes);
  const std::string over_limit = at_limit + std::string(1, '\0');
  // text is the expected refusal, empty when the mask is accepted. mime is the type recorded in
  // the mask's row, which may differ from the content.
  struct Case {
    const char* name;
    std::string source;
    std::string mask;
    std::string mime;
    std::optional<std::string> text;
  };
  // Cases that break two rules fix the order: over the limit with a wrong type answers with the
  // size, and a 4 by 4 mask without alpha answers with the dimensions. The type is read from the
  // record and alpha from the decoded content, so a WebP with alpha recorded as PNG passes, while
  // a JPEG recorded as PNG fails for its missing alpha.
  const std::vector<Case> cases = {
      {"RGBA PNG", images.png, masks.rgba_png, "image/png", std::nullopt},
      {"grey and alpha PNG", images.png, masks.grey_alpha_png, "image/png", std::nullopt},
      {"WebP with alpha recorded as PNG", images.png, masks.alpha_webp, "image/png", std::nullopt},
      {"exactly 50 MiB", images.png, at_limit, "image/png", std::nullopt},
      {"a source of any decodable kind", images.webp, masks.rgba_png, "image/png", std::nullopt},
      {"one byte over, wrong type too", images.png, over_limit, "image/jpeg",
       "Mask must be smaller than 50MB"},
      {"exactly 50 MiB, wrong type", images.png, at_limit, "image/PNG",
       "Mask must be a PNG image with an alpha channel"},
      {"type with a blank", images.png, masks.rgba_png, " image/png",
       "Mask must be a PNG image with an alpha channel"},
      {"source not decodable", images.gif, masks.rgba_png, "image/png",
       "Invalid image: the image format Gif is not supported"},
      {"mask not decodable", images.png, "junk", "image/png",
       "Invalid mask: the image format could not be determined"},
      {"another size, no alpha", images.png, masks.rgb_png_4x4, "image/png",
       "Mask dimensions must match the source image"},
      {"JPEG recorded as PNG", images.png, images.jpeg, "image/png",
       "Mask must contain an alpha channel"},
      {"RGB PNG", images.png, masks.rgb_png, "image/png", "Mask must contain an alpha channel"},
  };
  for (const Case& c : cases) {
    // The row gets a type and nothing else, so the refusal over the limit shows that the size is
    // taken from the mask's bytes, not from the row.
    core::StoredFile mask;
    mask.mime_type = c.mime;
    EXPECT_EQ(validate_drawing_mask(c.source, c.mask, mask), c.text) << c.name;
  }
}

// ---- edit jobs

TEST_F(DrawingEditTest, AnEditIsChainedToItsSourceAndSendsTheSourceFirst) {
  const Json source = generated_image();
  const std::string reference = upload(drawing_image_files().jpeg, "ref.jpg", "image/jpeg");
  const Json job =
      ok("edit_drawing_image", Json{{"input", input({{"source_image_id", source["id"]},
                                                     {"reference_file_ids", {reference}},
                                                     {"reference_image_mode", "multipart"}})}});
  // The start's answer says running even if the job thread has already ended the job; the outcome
  // is read from last_update further down.
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["action"], "edit");
  // The row keeps the trimmed prompt, while parameters_json, checked below, keeps the input as it
  // was sent.
  EXPECT_EQ(job["prompt"], "edit it");
  EXPECT_EQ(job["parent_generation_id"], source["generation_id"]);
  // The column holds a JSON array as text; dump adds the quotes, so an id x is expected as ["x"].
  EXPECT_EQ(job["source_image_ids_json"], "[" + Json(source["id"]).dump() + "]");
  EXPECT_EQ(job["mask_file_id"], nullptr);
  EXPECT_EQ(job["source_images"], Json::array({source}));
  ASSERT_EQ(job["reference_files"].size(), 1u);
  EXPECT_EQ(job["reference_files"][0]["id"], reference);
  // The input in its field order: source_image_id right after n.
  const std::string parameters = job["parameters_json"];
  EXPECT_TRUE(parameters.find(R"("n":1,"source_image_id":)") != std::string::npos) << parameters;
  EXPECT_TRUE(parameters.find(R"("prompt":" edit it ")") != std::string::npos) << parameters;

  const auto requests = submitted();
  // Request 0 belongs to the generate job that made the source, request 1 to the edit.
  ASSERT_EQ(requests.size(), 2u);
  const providers::ImageRequest& edit = requests[1];
  EXPECT_EQ(edit.operation, ImageOperation::Edit);
  ASSERT_EQ(edit.images.size(), 2u);
  // The source is image 0 and the references follow. One is a PNG and the other a JPEG, so a swap
  // would show.
  EXPECT_EQ(edit.images[0].data, drawing_image_files().png);
  EXPECT_EQ(edit.images[0].mime_type, "image/png");
  // The name sent is the one in the source's stored file row, which the test looks up because it
  // did not choose it.
  EXPECT_EQ(edit.images[0].file_name,
            db_.value("SELECT original_name FROM stored_files WHERE id = '" +
                      source["stored_file_id"].get<std::string>() + "'"));
  EXPECT_EQ(edit.images[1].data, drawing_image_files().jpeg);
  EXPECT_EQ(edit.images[1].file_name, "ref.jpg");
  EXPECT_FALSE(edit.mask);
  EXPECT_EQ((*edit.parameters)["_tarsk_reference_mode"], "multipart");
  const Json ended = last_update();
  EXPECT_EQ(ended["id"], job["id"]);
  EXPECT_EQ(ended["status"], "succeeded");

  // An edit of the edit's output names the edit as its parent.
  const Json next = ok("edit_drawing_image",
                       Json{{"input", input({{"source_image_id", ended["images"][0]["id"]}})}});
  // The chain goes one step at a time: the parent is the edit just before, not the generation that
  // the chain began with.
  EXPECT_EQ(next["parent_generation_id"], job["id"]);
  EXPECT_EQ(submitted().back().images.size(), 1u);
}

TEST_F(DrawingEditTest, EditStartsRefuseInTheirOrderAndWriteNothing) {
  const Json source = generated_image();
  const std::string reference = upload(drawing_image_files().png, "ref.png");
  const std::string source_id = source["id"];
  // One id seventeen times: repeated ids are counted one by one, not merged.
  const std::vector<std::string> seventeen(17, reference);
  const auto edit = [&](Json extra) { return Json{{"input", input(std::move(extra))}}; };
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json{{"input", input()}},
       "invalid args `input` for command `edit_drawing_image`: missing field `source_image_id`"},
      {edit({{"source_image_id", source_id}, {"prompt", " "}}), "Prompt must not be empty"},
      {edit({{"source_image_id", source_id}, {"reference_file_ids", seventeen}}),
       "Reference image count must not exceed 16"},
      // An uploaded file is never the source of an edit.
      {edit({{"source_image_id", reference}}), "Not found: DrawingImage " + reference},
      {edit({{"source_image_id", source_id}, {"reference_file_ids", {"nope"}}}),
       "StoredFile nope not found"},
  };
  for (const auto& [args, text] : refusals) {
    EXPECT_EQ(error("edit_drawing_image", args), text) << args.dump();
  }
  // 16 references pass the input check and are counted with the source.
  const std::vector<std::string> sixteen(16, reference);
  // The source takes one of the model's 16 places: 16 references plus 1 source make 17, so at most
  // 15 references fit beside a source.
  EXPECT_EQ(error("edit_drawing_image",
                  edit({{"source_image_id", source_id}, {"reference_file_ids", sixteen}})),
            "Image model gpt-image-1 field reference_images has value 17; allowed range is 0..=16");

  // A model that takes no images refuses the source itself; one without
  // edits refuses at resolution, before the source is looked up.
  Json descriptor = {{"adapter_id", "openai_images"}, {"operations", {"generate", "edit"}},
                     {"parameters", Json::array()},   {"max_batch_size", 1},
                     {"max_reference_images", 0},     {"warnings", Json::array()}};
  // The override still lists edit as an operation, so what refuses here is the count: 1 source
  // against room for 0.
  set_model_config(Json{{"descriptor_override", descriptor}});
  EXPECT_EQ(error("edit_drawing_image", edit({{"source_image_id", source_id}})),
            "Image model gpt-image-1 field reference_images has value 1; allowed range is 0..=0");
  set_model_config(Json{{"operation_overrides", {"generate"}}});
  EXPECT_EQ(error("edit_drawing_image", edit({{"source_image_id", "missing"}})),
            "openai_images does not support the requested image operation");
  set_model_config(Json::object());

  // Removals between the look-up and the lock are caught by the check.
  const std::string source_file = source["stored_file_id"];
  // The image's row stays while the row of its file goes. With a missing reference as well, the
  // reference is reported first; without one, the message names both the file and the image.
  db_.exec("DELETE FROM stored_files WHERE id = '" + source_file + "'");
  EXPECT_EQ(error("edit_drawing_image",
                  edit({{"source_image_id", source_id}, {"reference_file_ids", {"nope"}}})),
            "StoredFile nope not found");
  EXPECT_EQ(
      error("edit_drawing_image", edit({{"source_image_id", source_id}})),
      "StoredFile " + source_file + " referenced by drawing image " + source_id + " not found");
  // The one row is the generate job's: the refused starts left no record behind.
  EXPECT_EQ(db_.value("SELECT count(*) FROM drawing_generations"), "1");
}

TEST_F(DrawingEditTest, ASourceWhoseFileIsGoneStartsAndFailsInItsTask) {
  const Json source = generated_image();
  // The rows stay and the file goes. The start succeeds without the source's bytes, and the job
  // thread is the first to miss them. The resulting message names the path relative to the root.
  std::filesystem::remove(root() / source["storage_path"].get<std::string>());
  const Json job =
      ok("edit_drawing_image", Json{{"input", input({{"source_image_id", source["id"]}})}});
  EXPECT_EQ(job["status"], "running");
  const Json ended = last_update();
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["error_message"],
            "Not found: File not found: " + source["storage_path"].get<std::string>());
  EXPECT_EQ(submitted().size(), 1u);  // the generate job's only
}

// ---- masked edits

TEST_F(DrawingEditTest, AMaskedEditChecksItsMaskAndSendsItApart) {
  const Json source = generated_image();
  const std::string mask = upload(drawing_mask_files().grey_alpha_png, "mask.png");
  const std::string reference = upload(drawing_image_files().webp, "ref.webp", "image/webp");
  const Json job = ok("edit_drawing_image_with_mask",
                      Json{{"input", input({{"source_image_id", source["id"]},
                                            {"mask_file_id", mask},
                                            {"reference_file_ids", {reference}}})}});
  EXPECT_EQ(job["action"], "mask_edit");
  EXPECT_EQ(job["mask_file_id"], mask);
  EXPECT_EQ(job["mask_file"]["id"], mask);
  EXPECT_EQ(job["parent_generation_id"], source["generation_id"]);
  const std::string parameters = job["parameters_json"];
  // The search text joins both fields, so it is found only if mask_file_id stands right after
  // source_image_id.
  EXPECT_NE(parameters.find(R"("source_image_id":)" + Json(source["id"]).dump() +
                            R"(,"mask_file_id":")" + mask + "\""),
            std::string::npos)
      << parameters;

  // A copy, not a reference: submitted() returns a temporary list that is gone after this
  // statement.
  const providers::ImageRequest sent = submitted().back();
  EXPECT_EQ(sent.operation, ImageOperation::MaskEdit);
  // The mask is not among the images: 1 source and 1 reference make 2.
  ASSERT_EQ(sent.images.size(), 2u);
  EXPECT_EQ(sent.images[0].data, drawing_image_files().png);
  EXPECT_EQ(sent.images[1].file_name, "ref.webp");
  ASSERT_TRUE(sent.mask);
  EXPECT_EQ(sent.mask->data, drawing_mask_files().grey_alpha_png);
  EXPECT_EQ(sent.mask->file_name, "mask.png");
  EXPECT_EQ(sent.mask->mime_type, "image/png");
  EXPECT_EQ(last_update()["status"], "succeeded");
}

TEST_F(DrawingEditTest, MaskedEditStartsRefuseInTheirOrder) {
  const Json source = generated_image();
  const std::string source_id = source["id"];
  const std::string good = upload(drawing_mask_files().rgba_png, "mask.png");
  const std::string rgb = upload(drawing_mask_files().rgb_png, "rgb.png");
  const std::string webp = upload(drawing_mask_files().alpha_webp, "mask.webp", "image/webp");
  const std::string reference = upload(drawing_image_files().png, "ref.png");
  // Starts from an input that would be accepted, so a refusal comes from what the case changed.
  const auto masked = [&](Json extra) {
    Json in = input({{"source_image_id", source_id}, {"mask_file_id", good}});
    for (auto& [key, value] : extra.items()) in[key] = value;
    return Json{{"input", in}};
  };
  // With both ids wrong the source is reported, so it is looked up before the mask. The WebP has
  // alpha but is refused for its recorded type.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {masked({{"source_image_id", "gone"}, {"mask_file_id", "none"}}),
       "Not found: DrawingImage gone"},
      // A generated image is not a stored file: the mask is looked up among those only.
      {masked({{"mask_file_id", source_id}}), "Not found: StoredFile " + source_id},
      {masked({{"mask_file_id", rgb}}), "Mask must contain an alpha channel"},
      {masked({{"mask_file_id", webp}}), "Mask must be a PNG image with an alpha channel"},
  };
  for (const auto& [args, text] : refusals) {
    EXPECT_EQ(error("edit_drawing_image_with_mask", args), text) << args.dump();
  }

  // With room for k images a masked edit names at most k - 1 references:
  // the source counts, the mask does not.
  Json descriptor = {
      {"adapter_id", "openai_images"}, {"operations", {"generate", "edit", "mask_edit"}},
      {"parameters", Json::array()},   {"max_batch_size", 1},
      {"max_reference_images", 2},     {"warnings", Json::array()}};
  set_model_config(Json{{"descriptor_override", descriptor}});
  // With room for 2, the source and 1 reference fit; the source and 2 references make 3 and are
  // refused.
  ok("edit_drawing_image_with_mask", masked({{"reference_file_ids", {reference}}}));
  EXPECT_EQ(error("edit_drawing_image_with_mask",
                  masked({{"reference_file_ids", {reference, reference}}})),
            "Image model gpt-image-1 field reference_images has value 3; allowed range is 0..=2");
  descriptor["operations"] = {"generate", "edit"};
  set_model_config(Json{{"descriptor_override", descriptor}});
  // The source id is wrong too, but the model is resolved first and lacks mask_edit, so that is
  // the answer.
  EXPECT_EQ(error("edit_drawing_image_with_mask", masked({{"source_image_id", "gone"}})),
            "openai_images does not support the requested image operation");
  set_model_config(Json::object());

  // The mask's file gone from the documents root, then its row.
  const std::string mask_path =
      db_.value("SELECT storage_path FROM stored_files WHERE id = '" + good + "'");
  std::filesystem::remove(root() / mask_path);
  // Unlike the missing source file of a plain edit, a missing mask file stops the start itself,
  // because the mask check needs the bytes.
  EXPECT_EQ(error("edit_drawing_image_with_mask", masked({})),
            "Not found: File not found: " + mask_path);
  db_.exec("DELETE FROM stored_files WHERE id = '" + good + "'");
  EXPECT_EQ(error("edit_drawing_image_with_mask", masked({})), "Not found: StoredFile " + good);
  // Two rows: the generate job and the one masked edit that was accepted above.
  EXPECT_EQ(db_.value("SELECT count(*) FROM drawing_generations"), "2");
}

TEST_F(DrawingEditTest, TheTaskReadsTheMaskAgainWithTheImageCheckOnly) {
  const Json source = generated_image();
  const std::string mask = upload(drawing_mask_files().rgb_png, "rgb.png");
  auto target =
      resolve_new_drawing_adapter(*state_, provider_id_, "gpt-image-1", ImageOperation::MaskEdit);
  ASSERT_TRUE(target) << target.error();
  // Builds what the task needs without a start's checks: it inserts a generation row and loads the
  // source and mask rows. Calling it again gives the second run a row of its own, since the first
  // run has ended its row by then.
  const auto job_for = [&](const std::string& mask_id) {
    DrawingEditJob job;
    job.input.provider_id = provider_id_;
    job.input.model_id = "gpt-image-1";
    job.input.prompt = "p";
    job.input.size = "1024x1024";
    job.input.quality = "auto";
    job.input.output_format = "png";
    job.input.n = 1;
    job.input.source_image_id = source["id"];
    job.input.mask_file_id = mask_id;
    job.target = *target;
    core::NewDrawingGeneration values;
    values.provider_id = provider_id_;
    values.key_id = target->key_id;
    values.model_id = "gpt-image-1";
    values.action = "mask_edit";
    values.prompt = "p";
    values.parameters_json = "{}";
    values.reference_file_ids_json = "[]";
    values.source_image_ids_json = "[]";
    job.generation = core::insert_drawing_generation(db_.conn(), values).value();
    job.source = core::find_drawing_image(db_.conn(), source["id"].get<std::string>()).value();
    job.mask_file = core::get_stored_file(db_.conn(), mask_id).value();
    return job;
  };
  // The task is called on the test's own thread, so it has ended when the call returns. The
  // context borrows the fixture's events and environment, so its submissions and announcements
  // arrive where the helpers look.
  const DrawingJobContext ctx{state_->db, &events_, &runner_->environment(), {}};
  // An RGB mask would not pass the start's mask check; the task does not
  // run that check again.
  drawing_edit_task(ctx, job_for(mask));
  EXPECT_EQ(last_update()["status"], "succeeded");
  ASSERT_TRUE(submitted().back().mask);
  EXPECT_EQ(submitted().back().mask->data, drawing_mask_files().rgb_png);
  // A file that no longer decodes fails the job with the image check's text.
  testing::write_file(
      root() / db_.value("SELECT storage_path FROM stored_files WHERE id = '" + mask + "'"),
      "no longer an image");
  // Counted before the second run, so the last check can show that the failed job sent nothing.
  const std::size_t sent = submitted().size();
  drawing_edit_task(ctx, job_for(mask));
  EXPECT_EQ(last_update()["error_message"],
            "Invalid image: the image format could not be determined");
  EXPECT_EQ(submitted().size(), sent);
}

// ---- the creation command

TEST_F(DrawingEditTest, CreateReadsTheOperationThenTheInputAsThatKind) {
  const Json source = generated_image();
  const std::string mask = upload(drawing_mask_files().rgba_png, "mask.png");
  const std::string prefix = "invalid args `operation` for command `create_drawing_generation`: ";
  // The operation is read as a plain string or as a map with one key whose value is null: an edit
  // key holding 1 is refused for its value, an empty map for lacking a key. The first case lacks
  // both arguments and the operation is reported, so it is read before the input.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json::object(), prefix + "command create_drawing_generation missing required key operation"},
      {Json{{"operation", "Generate"}, {"input", input()}},
       prefix + "unknown variant `Generate`, expected one of `generate`, `edit`, `mask_edit`"},
      {Json{{"operation", nullptr}, {"input", input()}},
       prefix + "invalid type: null, expected string or map"},
      {Json{{"operation", Json::object()}, {"input", input()}},
       prefix + "invalid value: map, expected map with a single key"},
      {Json{{"operation", {{"edit", 1}}}, {"input", input()}},
       prefix + "invalid type: integer `1`, expected unit"},
      {Json{{"operation", "generate"}},
       "invalid args `input` for command `create_drawing_generation`: command "
       "create_drawing_generation missing required key input"},
      // A reading failure is the reader's message alone.
      {Json{{"operation", "generate"}, {"input", nullptr}},
       "invalid type: null, expected struct DrawingGenerateInput"},
      {Json{{"operation", "edit"}, {"input", input()}}, "missing field `source_image_id`"},
      {Json{{"operation", "mask_edit"}, {"input", input({{"source_image_id", "x"}})}},
       "missing field `mask_file_id`"},
      // The start's own refusals pass unchanged.
      {Json{{"operation", "edit"}, {"input", input({{"source_image_id", "gone"}})}},
       "Not found: DrawingImage gone"},
  };
  for (const auto& [args, text] : refusals) {
    EXPECT_EQ(error("create_drawing_generation", args), text) << args.dump();
  }

  // Keys of other kinds are skipped: a generate job starts.
  const Json generate =
      ok("create_drawing_generation",
         Json{{"operation", "generate"},
              {"input", input({{"source_image_id", source["id"]}, {"mask_file_id", mask}})}});
  EXPECT_EQ(generate["action"], "generate");
  EXPECT_EQ(generate["source_images"], Json::array());
  const Json edit =
      ok("create_drawing_generation",
         Json{{"operation", "edit"}, {"input", input({{"source_image_id", source["id"]}})}});
  EXPECT_EQ(edit["action"], "edit");
  // Uses the map form of the operation, accepted because the value of its key is null.
  const Json masked =
      ok("create_drawing_generation",
         Json{{"operation", {{"mask_edit", nullptr}}},
              {"input", input({{"source_image_id", source["id"]}, {"mask_file_id", mask}})}});
  EXPECT_EQ(masked["action"], "mask_edit");
  // The array form: the fields in their order, those after n left out.
  const Json in = input();
  // Nine values: six fields up to output_format, two nulls for the optional fields that follow,
  // then n as 2 where input() has 1. Reading 2 back from the parameters shows that the positions
  // line up.
  const Json array = {in["provider_id"],   in["model_id"], in["prompt"], in["size"], in["quality"],
                      in["output_format"], nullptr,        nullptr,      2};
  const Json by_position =
      ok("create_drawing_generation", Json{{"operation", "generate"}, {"input", array}});
  EXPECT_EQ(by_position["action"], "generate");
  EXPECT_EQ(Json::parse(by_position["parameters_json"].get<std::string>())["n"], 2);
  runner_->join_all_for_testing();
  // Rows in insertion order: the first generate made the source image, the other four are the
  // accepted calls, and the refused calls left nothing.
  EXPECT_EQ(db_.value("SELECT group_concat(action, ',') FROM (SELECT action FROM "
                      "drawing_generations ORDER BY rowid)"),
            "generate,generate,edit,mask_edit,generate");
}

}  // namespace
}  // namespace tarsk::app
