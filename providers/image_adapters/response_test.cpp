// Image service answers: where each dialect keeps its images, the generic
// mapping's task states, and the whole decoding against a loopback service
// (status and body errors, downloads with their Content-Type, size and
// redirect limits, MIME reconciliation).

#include "providers/image_adapters/response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "providers/image_adapters/registry.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using base::json::Json;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;
using Kind = ImageCandidate::Kind;

// A parse failure is recorded without ending the test, and the caller goes on with a default Json.
// The offending text is printed, so a mistyped table entry shows itself here as well as in the
// comparison that follows.
Json answer_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// The braces fill ImageCandidate by position: kind, value, MIME type, revised prompt. Reordering
// those fields would swap the two optional strings here without a compile error, since both have
// the same type.
ImageCandidate b64(std::string value, std::optional<std::string> mime = std::nullopt,
                   std::optional<std::string> revised = std::nullopt) {
  return {Kind::Base64, std::move(value), std::move(mime), std::move(revised)};
}
ImageCandidate url(std::string value, std::optional<std::string> mime = std::nullopt,
                   std::optional<std::string> revised = std::nullopt) {
  return {Kind::Url, std::move(value), std::move(mime), std::move(revised)};
}

// The candidates found, or the error's display text.
std::string describe_found(const core::Result<FoundImages>& found) {
  // Flattens each outcome to one line, so that a table can hold images, pending tasks and errors
  // in a single expected string. A pending task without a status shows "-", as in "pending t -".
  if (!found) return found.error().display();
  if (const auto* pending = std::get_if<ImageResult::Pending>(&*found)) {
    return "pending " + pending->task_id + " " + pending->status.value_or("-");
  }
  std::string out;
  // std::get throws if the variant holds something else, but Pending has already returned above.
  // An empty candidate list would give an empty string, which differs from the "contained no
  // images" error that the tables expect.
  for (const ImageCandidate& c : std::get<ImageCandidates>(*found).candidates) {
    if (!out.empty()) out += ", ";
    out += (c.kind == Kind::Base64 ? "b64:" : "url:") + c.value;
    if (c.mime_type) out += " (" + *c.mime_type + ")";
    if (c.revised_prompt) out += " [" + *c.revised_prompt + "]";
  }
  return out;
}

// An item yields at most one candidate: the first one here has both members and gives only its
// Base64. Numbers are taken as text (12 becomes "url:12", 1.5 becomes "b64:1.5"), while null,
// booleans, objects and items that are not objects are passed over. A numeric revised prompt is
// dropped, yet a numeric MIME type is kept as "3". The glm case shows that its mime_type is not
// read, and the siliconflow cases that "images" is read and "data" is not.
TEST(ImageResponseFindingTest, PointerDialectsTakeBase64BeforeTheUrl) {
  const struct {
    const char* adapter;
    const char* body;
    const char* expected;
  } cases[] = {
      {"openai_images", R"({"data":[]})", "Provider error: Image response contained no images"},
      {"openai_images", R"({"created":1})", "Provider error: Image response contained no images"},
      {"openai_images", R"({"data":{"b64_json":"QQ=="}})",
       "Provider error: Image response contained no images"},
      {"openai_images", R"([1,2])", "Provider error: Image response contained no images"},
      {"openai_images",
       R"({"data":[{"b64_json":"QQ==","url":"http://x/a.png","revised_prompt":"a cat"},)"
       R"({"url":"http://x/b.png","revised_prompt":7},{"b64_json":null,"url":12},)"
       R"({"b64_json":true,"url":{}},"plain",{"b64_json":1.5}]})",
       "b64:QQ== [a cat], url:http://x/b.png, url:12, b64:1.5"},
      {"glm_images", R"({"data":[{"url":"http://x/c.png","mime_type":"image/png"}]})",
       "url:http://x/c.png"},
      {"xai_images",
       R"({"data":[{"b64_json":"QQ==","mime_type":"IMAGE/JPG"},{"url":"u","mime_type":3}]})",
       "b64:QQ== (IMAGE/JPG), url:u (3)"},
      {"siliconflow_images", R"({"images":[{"url":"http://x/s.png"}],"data":[{"url":"no"}]})",
       "url:http://x/s.png"},
      {"siliconflow_images", R"({"data":[{"url":"http://x/s.png"}]})",
       "Provider error: Image response contained no images"},
      {"dall_e", R"({"data":[{"url":"u"}]})", "Validation error: Unknown image adapter: dall_e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.adapter) + " " + c.body);
    // The adapter name picks the dialect, and the configuration stays at its defaults because
    // these dialects are tested without a mapping. An unknown name comes back as a validation
    // error rather than as an empty result.
    EXPECT_EQ(describe_found(find_response_images(answer_json(c.body), c.adapter, {})), c.expected);
  }
}

// The pointers are passed in the order list, URL, Base64, MIME type, and the last three start from
// each item, not from the answer's root.
TEST(ImageResponseFindingTest, PointersFollowRfc6901InsideEachItem) {
  const Json answer = answer_json(
      R"({"out":{"list":[{"a/b":{"~x":"data1"},"m":["image/png"]},{"0":{"u":"http://x/2"}}]}})");
  // In "/a~1b/~0x", "~1" stands for "/" and "~0" for "~", so the path goes through the key "a/b"
  // to "~x" and finds "data1". "/m/0" takes the first element of an array. In "/0/u" the "0" is an
  // object key, because the second item is an object; the first item has no such key and falls to
  // its Base64.
  EXPECT_EQ(collect_pointer_images(answer, "/out/list", "/0/u", "/a~1b/~0x", "/m/0"),
            (std::vector<ImageCandidate>{b64("data1", "image/png"), url("http://x/2")}));
  // A pointer that is not one (no leading "/", a bad escape, a leading zero)
  // finds nothing.
  EXPECT_TRUE(collect_pointer_images(answer, "out/list", "/0/u", "/a~1b/~0x", {}).empty());
  // One bad pointer spoils only its own lookup. "~2" is no valid escape, so the Base64 of the
  // first item is not found, while the URL pointer still finds the second item.
  EXPECT_EQ(collect_pointer_images(answer, "/out/list", "/0/u", "/a~2b", {}),
            (std::vector<ImageCandidate>{url("http://x/2")}));
  // Array steps are decimal indexes: "/1" selects the second inner list. "/01" is refused for its
  // leading zero, and "/-" names the place after the last element, where there is nothing to read.
  const Json array = answer_json(R"([[{"url":"first"}],[{"url":"second"}]])");
  EXPECT_EQ(collect_pointer_images(array, "/1", "/url", "/b64", {}),
            (std::vector<ImageCandidate>{url("second")}));
  EXPECT_TRUE(collect_pointer_images(array, "/01", "/url", "/b64", {}).empty());
  EXPECT_TRUE(collect_pointer_images(array, "/-", "/url", "/b64", {}).empty());
  // The whole answer as the list.
  EXPECT_EQ(collect_pointer_images(array, "", "/0/url", "/b64", {}).size(), 2u);
}

// The expected order is candidates, steps, outputs, predictions, which is the reverse of the order
// in the body, so the result cannot come from walking the members as they are written. Both modes
// must give the same list, since the form of the answer decides and not the configured mode.
TEST(ImageResponseFindingTest, GeminiFormsAreJoinedInOrderWhateverTheMode) {
  // Each form also carries near misses. When the camelCase data member is present but is a number,
  // the snake_case one is not tried, so "skipped" and the last inline "no" stay out. The MIME type
  // is looked up apart from the data: "QzM=" sits in inlineData but gets image/gif from
  // inline_data. In outputs, data wins over uri, and steps count only as model_output with an
  // array as content.
  const char* body = R"({
    "predictions":[{"bytesBase64Encoded":"UDE=","mimeType":"image/png"},
                   {"bytes_base64_encoded":"UDI=","mime_type":"image/jpeg"},
                   {"bytesBase64Encoded":5,"bytes_base64_encoded":"skipped"},
                   {"mimeType":"image/png"}],
    "outputs":[{"type":"image","uri":"http://x/o1","mime_type":"image/webp"},
               {"type":"text","data":"no"},{"type":"image","data":"TzI=","uri":"no"},
               {"type":"image"}],
    "steps":[{"type":"model_output","content":[{"type":"image","data":"UzE="},
                                               {"type":"text","text":"hi"}]},
             {"type":"user_input","content":[{"type":"image","data":"no"}]},
             {"type":"model_output","content":{"type":"image","data":"no"}}],
    "candidates":[{"content":{"parts":[{"text":"hi"},
                                       {"inlineData":{"mimeType":"image/png","data":"QzE="}},
                                       {"inline_data":{"mime_type":"image/jpeg","data":"QzI="}},
                                       {"inlineData":{"data":7},"inline_data":{"data":"no"}}]}},
                  {"content":{"parts":[{"inlineData":{"data":"QzM="},
                                        "inline_data":{"mime_type":"image/gif"}}]}},
                  {"content":{}}]})";
  ImageAdapterConfig predict_mode;
  predict_mode.gemini_api_mode = GeminiApiMode::Predict;
  for (const ImageAdapterConfig& config : {ImageAdapterConfig(), predict_mode}) {
    EXPECT_EQ(describe_found(find_response_images(answer_json(body), "gemini_images", config)),
              "b64:QzE= (image/png), b64:QzI= (image/jpeg), b64:QzM= (image/gif), b64:UzE=, "
              "url:http://x/o1 (image/webp), b64:TzI=, b64:UDE= (image/png), "
              "b64:UDI= (image/jpeg)");
  }
  EXPECT_EQ(describe_found(
                find_response_images(answer_json(R"({"candidates":[]})"), "gemini_images", {})),
            "Provider error: Image response contained no images");
  // An answer whose root is an array has no members to look in; the collector returns an empty
  // list rather than an error, which is left to find_response_images.
  EXPECT_TRUE(collect_gemini_images(answer_json(R"([{"predictions":[]}])")).empty());
}

// Only a string is taken as the id, so 7 gives none. Usage is kept as compact JSON text whatever
// its type: "[1, 2]" loses its space, a string keeps its quotes, and an explicit null becomes the
// text "null", which differs from an absent member.
TEST(ImageResponseFindingTest, IdAndUsageComeFromTheTopLevel) {
  const struct {
    const char* body;
    std::optional<std::string> id;
    std::optional<std::string> usage;
  } cases[] = {
      {R"({"id":"r1","usage":{"input_tokens":3, "total":[1, 2]},"data":[{"url":"u"}]})", "r1",
       R"({"input_tokens":3,"total":[1,2]})"},
      {R"({"id":7,"usage":null,"data":[{"url":"u"}]})", std::nullopt, "null"},
      {R"({"data":[{"url":"u"}],"usage":"few"})", std::nullopt, R"("few")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto found = find_response_images(answer_json(c.body), "openai_images", {});
    // Fatal on purpose: the next line dereferences the result, which must not happen when it holds
    // an error.
    ASSERT_TRUE(found.has_value());
    const auto& images = std::get<ImageCandidates>(*found);
    EXPECT_EQ(images.response_id, c.id);
    EXPECT_EQ(images.usage_json, c.usage);
  }
}

// The cases fix the order of decisions. A failure status comes first, even when images are there;
// a success status needs images to finish; then a listed pending status, or any status if that
// list is empty, gives a task when there is an identifier. Without a status, images come before
// the task identifier, and having neither is an error. A change to this order would turn failed
// tasks into finished ones or leave finished ones pending.
TEST(ImageResponseFindingTest, GenericMappingDecidesBetweenImagesTasksAndFailures) {
  GenericImageMapping tasks;
  tasks.status_path = "/status";
  tasks.task_id_path = "/task/id";
  tasks.images_path = "/output/images";
  tasks.image_url_path = "/href";
  tasks.image_base64_path = "/bytes";
  tasks.image_mime_type_path = "/type";
  tasks.success_statuses = {"done"};
  // The "0" is matched by a JSON number 0, because scalar statuses are turned into text before
  // they are compared. The comparison itself respects case: "Queued" is not "queued".
  tasks.failure_statuses = {"failed", "0"};
  tasks.pending_statuses = {"queued", "running"};
  // An empty pending list means that any status not decided otherwise may pend. With it, "done"
  // without images is a pending task; with the list filled, the same answer is an unknown status.
  GenericImageMapping any_pending = tasks;
  any_pending.pending_statuses.clear();
  // With no success statuses, an answer that has a status cannot finish, even with images in it:
  // "done" with images and task "t" comes out as "pending t done".
  GenericImageMapping no_success = any_pending;
  no_success.success_statuses.clear();
  GenericImageMapping images_only;  // the default paths, no status
  images_only.task_id_path = "/id";

  // A fragment without the outer braces, so that each case can put its own status and task in
  // front and close the object itself.
  constexpr const char* kImages = R"("output":{"images":[{"bytes":"QQ==","type":"image/png"}]})";
  const struct {
    const char* name;
    // A reference to one of the mappings above, which must therefore outlive the table; the loop
    // copies it into a fresh configuration for each case.
    const GenericImageMapping& mapping;
    std::string body;
    const char* expected;
  } cases[] = {
      {"success with images", tasks, std::string(R"({"status":"done",)") + kImages + "}",
       "b64:QQ== (image/png)"},
      {"failure wins over images", tasks,
       std::string(R"({"status":"failed","task":{"id":"t"},)") + kImages + "}",
       "Provider error: Image task failed with status failed"},
      {"numeric failure status", tasks, R"({"status":0})",
       "Provider error: Image task failed with status 0"},
      {"pending", tasks, R"({"status":"queued","task":{"id":"t1"}})", "pending t1 queued"},
      {"numeric task id", tasks, R"({"status":"running","task":{"id":12345678901}})",
       "pending 12345678901 running"},
      {"statuses compare exactly", tasks, R"({"status":"Queued","task":{"id":"t1"}})",
       "Provider error: Unknown image task status: Queued"},
      {"success without images, a task", tasks, R"({"status":"done","task":{"id":"t"}})",
       "Provider error: Unknown image task status: done"},
      {"success without images, a task, any pending", any_pending,
       R"({"status":"done","task":{"id":"t"}})", "pending t done"},
      {"success without images or task", tasks, R"({"status":"done"})",
       "Provider error: Unknown image task status: done"},
      {"any status pends without a list", any_pending, R"({"status":"weird","task":{"id":"t"}})",
       "pending t weird"},
      {"empty success list never finishes", no_success,
       std::string(R"({"status":"done","task":{"id":"t"},)") + kImages + "}", "pending t done"},
      {"no status: images", images_only, R"({"data":[{"url":"http://x/1"}],"id":"t"})",
       "url:http://x/1"},
      {"no status: task", images_only, R"({"data":[],"id":"t"})", "pending t -"},
      {"no status, no images, no task", images_only, R"({"data":[]})",
       "Provider error: Image response contained no images or task identifier"},
      {"a status that is an object is none", tasks, R"({"status":{"s":1},"task":{"id":"t"}})",
       "pending t -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageAdapterConfig config;
    config.mapping = c.mapping;
    const Json answer = answer_json(c.body);
    auto found = find_response_images(answer, "generic_json", config);
    EXPECT_EQ(describe_found(found), c.expected);
    // A pending task hands back the complete answer as its opaque state, not just the identifier,
    // so the caller keeps members that the mapping does not name.
    if (found && std::holds_alternative<ImageResult::Pending>(*found)) {
      EXPECT_EQ(*std::get<ImageResult::Pending>(*found).opaque_state, answer);
    }
  }
}

// ---- The whole decoding against a loopback service ----

constexpr std::size_t kLimit = kMaxDownloadedImageBytes;

// Serves the scripted answers by path; records every request.
class ImageServiceTest : public ::testing::Test {
 protected:
  using Route = std::function<void(FakeConnection&, const RecordedRequest&)>;

  // The handler captures `this` and looks up route_ for every request, so a test may replace the
  // route between downloads. It must set the route before sending the request that needs it.
  ImageServiceTest()
      : server_([this](FakeConnection& connection) {
          // One connection may carry several requests; the loop ends when no further request can
          // be read.
          while (auto request = connection.read_request()) {
            route_(connection, *request);
          }
        }) {}

  // Decodes `body` (as a 200 answer) with the adapter and configuration.
  core::Result<ImageResult> decode(std::string_view body, std::string_view adapter = "xai_images",
                                   const ImageAdapterConfig& config = {}) {
    // The status is fixed at 200, so these tests go straight to the body; status errors are tested
    // through decode_image_response. The default dialect is one that reads a MIME type beside the
    // image, which the Base64 test relies on.
    return decode_image_answer(200, body, adapter, config, HttpClient());
  }

  // The image of a one-URL answer for `path`, with the stated MIME type.
  core::Result<GeneratedImage> download(const std::string& path,
                                        std::optional<std::string> stated = std::nullopt) {
    // Goes past the JSON step and tests the download alone. The stated type is passed on as
    // written, with its spaces and capitals, so that normalising it is left to the code under
    // test.
    ImageCandidate candidate = url(server_.url(path), std::move(stated));
    return fetch_image_candidate(candidate, HttpClient());
  }

  // Adds one for each recorded target that starts with the prefix, so a query or a longer path
  // counts too.
  std::size_t requests_to(std::string_view prefix) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target.starts_with(prefix);
    return count;
  }

  // Answers 404 until a test sets its own route, so a forgotten route shows as a download error
  // and not as a hang.
  Route route_ = [](FakeConnection& connection, const RecordedRequest&) {
    connection.respond(404, "no route");
  };
  // Must stay below route_. Members are built in order of declaration and destroyed in reverse, so
  // the route exists before the server can call it and is still there while the server is being
  // destroyed.
  FakeHttpServer server_;
};

// Shows the size instead of the bytes, which keeps failure messages short even for images at the
// size limit.
std::string display_of(const core::Result<GeneratedImage>& image) {
  if (!image) return image.error().display();
  return std::to_string(image->data.size()) + " bytes, " + image->mime_type.value_or("no type");
}

// The adapter "nobody" reveals the order of the checks: with it, a 418 still gives the status
// error and "<html>" still gives the parse error, and the unknown name is reported only once the
// body has been parsed.
TEST_F(ImageServiceTest, StatusBodyAndJsonErrorsComeBeforeTheImages) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    if (request.target == "/missing") {
      // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD. The stated charset is not
      // applied, for in Latin-1 the same byte would be a letter.
      connection.respond(404, "gone \xff here", {{"Content-Type", "text/plain; charset=latin1"}});
    } else if (request.target == "/teapot") {
      connection.respond(418, "");
    } else if (request.target == "/odd") {
      // A 299 with a usable body is decoded like a 200, so success is not tied to the exact code
      // 200.
      connection.respond(299, R"({"data":[{"b64_json":"QUJD"}]})");
    } else if (request.target == "/not-json") {
      connection.respond(200, "<html>");
    } else if (request.target == "/cut") {
      // Promises 100 bytes but sends the 8 of `{"data":` before closing, which is where the 92
      // missing bytes in the expected text come from.
      connection.write_head(200, {{"Content-Length", "100"}});
      connection.write(R"({"data":)");
      connection.close();
    } else {
      connection.respond(200, R"({"data":[{"url":"x"}]})");
    }
  };
  const struct {
    const char* path;
    const char* adapter;
    const char* expected;
  } cases[] = {
      {"/missing", "openai_images",
       "Provider error: Image API error (404 Not Found): gone \uFFFD here"},
      {"/teapot", "nobody", "Provider error: Image API error (418 I'm a teapot): "},
      {"/not-json", "nobody",
       "Provider error: Invalid image API response: parse error at line 1, column 1: syntax "
       "error while parsing value - invalid literal; last read: '<'"},
      {"/ok", "nobody", "Validation error: Unknown image adapter: nobody"},
      {"/cut", "openai_images",
       "Provider error: Failed to read image response: transfer closed with 92 bytes remaining "
       "to read"},
      {"/odd", "openai_images", "3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = HttpClient().send(new_request("GET", server_.url(c.path)));
    // The request succeeds even for "/cut": the head has arrived, and the broken body shows only
    // when decode_image_response reads it.
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto result = decode_image_response(*response, c.adapter, {}, HttpClient());
    if (result) {
      const auto& completed = std::get<ImageResult::Completed>(result->outcome);
      EXPECT_EQ(std::to_string(completed.images.at(0).data.size()) + " bytes", c.expected);
    } else {
      EXPECT_EQ(result.error().display(), c.expected);
    }
  }
}

// The URL image sits between two Base64 ones, so a decoder that gathered the downloads separately
// would change the order and fail. The empty Base64 string is a valid image of zero bytes, not a
// missing one, and " Image/JPG " is trimmed, put in lower case and mapped to image/jpeg.
TEST_F(ImageServiceTest, Base64IsStrictAndImagesKeepTheirOrder) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    connection.respond(200, "png:" + request.target, {{"Content-Type", "image/png"}});
  };
  auto ok = decode(R"({"id":"resp","usage":{"n":2},"data":[)"
                   R"({"b64_json":"AAEC","revised_prompt":"one"},)"
                   R"({"url":")" +
                   server_.url("/second") +
                   R"("},)"
                   R"({"b64_json":"","mime_type":" Image/JPG "}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  const auto& completed = std::get<ImageResult::Completed>(ok->outcome);
  ASSERT_EQ(completed.images.size(), 3u);
  // "AAEC" decodes to the bytes 0, 1, 2. The explicit length 3 is needed because a plain literal
  // would stop at the leading zero byte.
  EXPECT_EQ(completed.images[0], (GeneratedImage{std::string("\0\1\2", 3), std::nullopt, "one"}));
  EXPECT_EQ(completed.images[1], (GeneratedImage{"png:/second", "image/png", std::nullopt}));
  EXPECT_EQ(completed.images[2], (GeneratedImage{"", "image/jpeg", std::nullopt}));
  EXPECT_EQ(completed.response_id, "resp");
  EXPECT_EQ(completed.usage_json, R"({"n":2})");

  // The first failure ends the decoding: the URL after it is never asked for.
  const struct {
    const char* b64;
    const char* expected;
  } bad[] = {
      {"AAE", "Provider error: Invalid image base64: Invalid padding"},
      {"AA\nEC", "Provider error: Invalid image base64: Invalid symbol 10, offset 2."},
      {"AAF=", "Provider error: Invalid image base64: Invalid last symbol 70, offset 2."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.b64);
    // The values are filled in after parsing and written out again by compact(), which escapes the
    // newline. Pasted raw into the text, it would make the JSON itself invalid and the Base64
    // check would never be reached.
    Json answer = answer_json(R"({"data":[{"b64_json":""},{"url":""}]})");
    answer["data"][0]["b64_json"] = c.b64;
    answer["data"][1]["url"] = server_.url("/after-failure");
    auto failed = decode(base::json::compact(answer));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), c.expected);
  }
  EXPECT_EQ(requests_to("/after-failure"), 0u);
}

// Both types are normalised before they are compared: trimmed, in lower case, parameters cut off,
// jpg made jpeg. That is why "image/jpeg;charset=x" agrees with "IMAGE/JPG". No header, an empty
// type and application/octet-stream say nothing, so the stated type stands, or none. Any other
// type that is not an image is refused even if the answer stated image/png, and two different
// image types are an error instead of one winning.
TEST_F(ImageServiceTest, DownloadContentTypesAreNormalisedAndReconciled) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    // The path names the Content-Type, "none" for no header at all.
    std::string type = request.target.substr(1);
    for (auto& c : type) c = c == '_' ? ' ' : c == '!' ? ';' : c == '~' ? '/' : c;
    testing::Headers headers;
    // Leaving the header out is a case of its own, apart from sending one with an empty type as
    // "/!charset=x" does.
    if (type != "none") headers.emplace_back("Content-Type", type);
    connection.respond(200, "IMG", headers);
  };
  const struct {
    const char* path;  // "_" a space, "!" a ";", "~" a "/"
    std::optional<std::string> stated;
    const char* expected;
  } cases[] = {
      {"/image~png", std::nullopt, "3 bytes, image/png"},
      {"/_Image~JPEG!_q=1", std::nullopt, "3 bytes, image/jpeg"},
      {"/image~jpg", std::nullopt, "3 bytes, image/jpeg"},
      {"/image~jpeg!charset=x", "IMAGE/JPG", "3 bytes, image/jpeg"},
      {"/none", std::nullopt, "3 bytes, no type"},
      {"/none", " image/webp ", "3 bytes, image/webp"},
      {"/application~octet-stream", "image/png", "3 bytes, image/png"},
      {"/application~octet-stream", std::nullopt, "3 bytes, no type"},
      {"/!charset=x", "image/gif", "3 bytes, image/gif"},
      {"/text~html", std::nullopt,
       "Provider error: Generated image URL returned non-image Content-Type text/html"},
      {"/text~html", "image/png",
       "Provider error: Generated image URL returned non-image Content-Type text/html"},
      {"/image~webp", "image/png",
       "Provider error: Image response MIME type image/png does not match downloaded "
       "Content-Type image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_of(download(c.path, c.stated)), c.expected);
  }
  // A value that is not visible ASCII counts as no Content-Type.
  route_ = [](FakeConnection& connection, const RecordedRequest&) {
    // The two bytes after "p" are a UTF-8 letter outside ASCII. The value is ignored as a whole,
    // so the download succeeds without a type and is not refused as a non-image.
    connection.respond(200, "IMG", {{"Content-Type", "image/p\xc3\xa9ng"}});
  };
  EXPECT_EQ(display_of(download("/latin")), "3 bytes, no type");
}

// The message tells the stages apart: "Failed to download" covers connecting and the status,
// "Failed to read" a body that breaks off after a good head.
TEST_F(ImageServiceTest, DownloadsCarryNoKeyAndFailOnClientAndServerErrors) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    if (request.target == "/img") {
      connection.respond(200, "IMG", {{"Content-Type", "image/png"}});
    } else if (request.target == "/moved-nowhere") {
      connection.respond(302, "x");  // no Location: handed out as it is
    } else if (request.target == "/broken") {
      // Two of the ten promised bytes arrive before the reset. The partial image must become an
      // error and not a 2-byte result.
      connection.write_head(200, {{"Content-Type", "image/png"}, {"Content-Length", "10"}});
      connection.write("IM");
      connection.reset();
    } else {
      // The path is the status to answer with, so "/503" gives a 503.
      connection.respond(std::stoi(request.target.substr(1)), "err");
    }
  };
  EXPECT_EQ(display_of(download("/img")), "3 bytes, image/png");
  // Copied from the end of the record, so it is the request of the download just made. The missing
  // key headers matter because the image's URL comes from the answer and may name a different host
  // than the service.
  const RecordedRequest sent = server_.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_FALSE(sent.header("Authorization").has_value());
  EXPECT_FALSE(sent.header("x-api-key").has_value());
  EXPECT_EQ(sent.header("User-Agent"), std::string(default_user_agent()));

  EXPECT_EQ(display_of(download("/404")),
            "Provider error: Failed to download generated image: HTTP status 404 Not Found");
  EXPECT_EQ(display_of(download("/503")),
            "Provider error: Failed to download generated image: "
            "HTTP status 503 Service Unavailable");
  // A 302 without a Location cannot be followed and is below 400, so it is not an error: its
  // one-byte body "x" becomes the image, without a type.
  EXPECT_EQ(display_of(download("/moved-nowhere")), "1 bytes, no type");
  EXPECT_THAT(display_of(download("/broken")),
              StartsWith("Provider error: Failed to read generated image: "));
  // Nothing listens on this port, so connecting fails before there is any status. Only the start
  // of the text is compared, as the rest depends on the port.
  EXPECT_THAT(
      display_of(fetch_image_candidate(
          url("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x"), HttpClient())),
      StartsWith("Provider error: Failed to download generated image: Failed to connect"));
  // A URL with the file scheme must end in a download error and not return the contents of a local
  // file.
  EXPECT_THAT(display_of(fetch_image_candidate(url("file:///etc/passwd"), HttpClient())),
              StartsWith("Provider error: Failed to download generated image: "));
}

// The answer is chunked and states no length, so the decoder cannot refuse it from the head and
// has to count what arrives. The limit is inclusive: exactly kLimit bytes pass, one more fails.
TEST_F(ImageServiceTest, DownloadsStopAtTheSizeLimit) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    const std::size_t size = std::stoull(request.target.substr(1));
    const std::string block(1 << 20, 'x');
    connection.write_chunked_head(200, {{"Content-Type", "image/png"}});
    for (std::size_t sent = 0; sent < size;) {
      // Sends 1 MiB at a time and cuts the last chunk to what is left, so the total is exact to
      // the byte, which the two cases depend on.
      const std::size_t n = std::min(block.size(), size - sent);
      // A failed write means the client has gone, as it may once the limit is passed; going on
      // would serve no one.
      if (!connection.write_chunk(std::string_view(block).substr(0, n))) return;
      sent += n;
    }
    connection.end_chunks();
  };
  EXPECT_EQ(display_of(download("/" + std::to_string(kLimit))),
            std::to_string(kLimit) + " bytes, image/png");
  EXPECT_EQ(display_of(download("/" + std::to_string(kLimit + 1))),
            "Provider error: Downloaded image is too large");
}

// A download that keeps moving, above every stall limit, still ends at its
// whole-time limit (shortened here), with that reason.
TEST_F(ImageServiceTest, ADownloadThatCrawlsEndsAtItsTimeLimit) {
  // One byte about every 20 ms, with no end of its own: the loop stops only when a write fails
  // because the client has hung up. Without the whole-time limit this download would not finish.
  route_ = [](FakeConnection& connection, const RecordedRequest&) {
    connection.write_chunked_head(200, {{"Content-Type", "image/png"}});
    while (connection.write_chunk("x")) connection.sleep(std::chrono::milliseconds(20));
  };
  ::setenv("TARSK_IMAGE_DOWNLOAD_LIMIT_MS", "400", 1);
  const auto started = std::chrono::steady_clock::now();
  const std::string shown = display_of(download("/slow"));
  ::unsetenv("TARSK_IMAGE_DOWNLOAD_LIMIT_MS");
  // The 400 ms set above are shown in seconds, as 0.4.
  EXPECT_EQ(shown,
            "Provider error: Failed to download generated image: it did not arrive "
            "within 0.4 s");
  // Far looser than the 0.4 s limit, so that a busy machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // With the variable removed, the usual limit is back at once: the variable is read when the
  // limit is asked for, not kept from an earlier call.
  EXPECT_EQ(image_download_time_limit(), kImageDownloadTimeLimit);
}

TEST_F(ImageServiceTest, DownloadsFollowTenRedirects) {
  // /r/N redirects to /r/N-1; /r/0 is the image.
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    // Skips the three characters "/r/" to get the number of redirects still to come.
    const int n = std::stoi(request.target.substr(3));
    if (n == 0) {
      connection.respond(200, "IMG", {{"Content-Type", "image/webp"}});
    } else {
      // Odd steps use 302 and even ones 307, so both kinds must be followed. The Location is only
      // a path and has to be resolved against the address of the current request.
      connection.respond(n % 2 ? 302 : 307, "", {{"Location", "/r/" + std::to_string(n - 1)}});
    }
  };
  // "/r/10" needs exactly ten redirects to reach "/r/0" and passes; "/r/11" needs an eleventh and
  // is refused.
  EXPECT_EQ(display_of(download("/r/10")), "3 bytes, image/webp");
  EXPECT_EQ(display_of(download("/r/11")),
            "Provider error: Failed to download generated image: Maximum (10) redirects followed");
}

// Long strings are read where they lie in the answer: whatever is set
// apart (every string of 64 bytes or more, only those of 4096, none), the
// result is the same, errors included, whichever member the long strings
// fill.
TEST_F(ImageServiceTest, LongStringsReadInPlaceGiveTheSameResults) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    connection.respond(200, "png:" + request.target, {{"Content-Type", "image/png"}});
  };
  const std::string image(6000, 'A');  // 4500 zero bytes
  // Like the image and the status, longer than both thresholds tried below, so these strings are
  // set apart in both runs.
  const std::string prompt(5000, 'p');
  const std::string status(5000, 's');
  // Only the status and task paths are set; the images are found by the mapping's default paths,
  // which is why the generic cases below use "data" and "b64_json".
  ImageAdapterConfig tasks;
  tasks.mapping.status_path = "/status";
  tasks.mapping.task_id_path = "/task";
  tasks.mapping.success_statuses = {status};
  tasks.mapping.pending_statuses = {"queued"};
  // The long strings fill images, prompts, MIME types, ids, usage, URLs, member names, statuses
  // and task ids in turn. The failing bodies include 6001 Base64 characters, an escaped newline
  // after the image, a control byte in the JSON and a string without its end. One case has a short
  // string that starts with an escaped NUL and "set-apart"; it has to be handled as ordinary text
  // from the answer.
  const struct {
    const char* adapter;
    std::string body;
    const ImageAdapterConfig* config;
  } cases[] = {
      {"openai_images",
       R"({"id":"r","usage":{"n":1},"data":[{"b64_json":")" + image + R"(","revised_prompt":")" +
           prompt + R"("},{"b64_json":"QUJD"}]})",
       nullptr},
      {"xai_images",
       R"({"data":[{"b64_json":")" + image + R"(","mime_type":")" + prompt + R"("}]})", nullptr},
      {"openai_images", R"({"id":")" + prompt + R"(","data":[{"b64_json":")" + image + R"("}]})",
       nullptr},
      {"openai_images",
       R"({"usage":{"note":")" + prompt + R"("},"data":[{"b64_json":")" + image + R"("}]})",
       nullptr},
      {"openai_images", R"({"data":[{"b64_json":")" + image + "A" + R"("}]})", nullptr},
      {"openai_images", R"({"data":[{"b64_json":")" + image + R"(\n"}]})", nullptr},
      {"openai_images", R"({"data":[{"b64_json":")" + image + R"("}],)" + "\x01" + "}", nullptr},
      {"openai_images", R"({"data":[{"b64_json":")" + image + R"(")", nullptr},
      {"openai_images", R"({"data":[{"url":")" + server_.url("/" + prompt) + R"("}]})", nullptr},
      {"openai_images", R"({"data":[{")" + prompt + R"(":1,"b64_json":")" + image + R"("}]})",
       nullptr},
      {"openai_images",
       R"({"data":[{"b64_json":"\u0000set-apart:00:0"},{"b64_json":")" + image + R"("}]})",
       nullptr},
      {"gemini_images",
       R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" + image +
           R"(","mimeType":"image/png"}}]}}]})",
       nullptr},
      {"generic_json", R"({"status":")" + status + R"(","data":[{"b64_json":")" + image + R"("}]})",
       &tasks},
      {"generic_json", R"({"status":"queued","task":")" + prompt + R"("})", &tasks},
      {"generic_json", R"({"status":")" + prompt + R"(","task":"t"})", &tasks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const ImageAdapterConfig config = c.config ? *c.config : ImageAdapterConfig{};
    // The threshold 0 sets nothing apart and gives the reference result; the runs below must match
    // it, whether it is a success or an error.
    const auto whole = decode_image_answer(200, c.body, c.adapter, config, HttpClient(), {}, 0);
    for (const std::size_t apart : {kMinLongAnswerStringBytes, kLongAnswerStringBytes}) {
      const auto read =
          decode_image_answer(200, c.body, c.adapter, config, HttpClient(), {}, apart);
      // Fatal, because the branches below read both results as values or both as errors.
      ASSERT_EQ(read.has_value(), whole.has_value()) << apart;
      if (whole) {
        // Compared inside EXPECT_TRUE, so a mismatch reports the threshold and does not print
        // thousands of image bytes.
        EXPECT_TRUE(*read == *whole) << apart;
      } else {
        // The full text must match, including any position in a parse or Base64 error, so taking
        // long strings out must not shift the offsets reported.
        EXPECT_EQ(read.error().display(), whole.error().display()) << apart;
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::providers
