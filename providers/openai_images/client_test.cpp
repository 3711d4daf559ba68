// The OpenAI images client's answers and downloads against a loopback
// service: every error text in its order of checks, the size limit at its
// edge, Content-Type handling, and the request URL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "providers/openai_images/client.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/proxy_process.hpp"

namespace tarsk::providers {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;

// A 1 x 1 PNG.
std::string png_bytes() {
  // The decoded picture is 70 bytes, the size that the expected texts below show as
  // "70/image/png".
  const auto bytes = base::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  return std::string(bytes->begin(), bytes->end());
}
// Decoded once, before main runs, and const from then on, so the handlers that send it share the
// same bytes.
const std::string kPng = png_bytes();

// A 1 x 1 BMP of 24 bits, zero-padded to `size` bytes (the reader ignores
// what follows the pixels).
std::string bmp_of_size(std::size_t size) {
  // 54 is the 14-byte BMP file header plus the 40-byte info header. Header fields not set below
  // stay zero, among them the compression field, where zero means plain pixels.
  std::string bmp(54, '\0');
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    // BMP numbers are little-endian, so the low byte goes first: 52,428,800 is 0x03200000 and is
    // written as 00 00 20 03.
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(size));
  // The pixels start right after the two headers, at offset 54.
  put32(10, 54);
  put32(14, 40);
  put32(18, 1);
  put32(22, 1);
  // Planes (offset 26) and bits per pixel (offset 28) are 16-bit fields. Both values fit the low
  // byte, and the high byte is already zero.
  bmp[26] = 1;
  bmp[28] = 24;
  // One pixel takes 3 bytes, and BMP rows are padded to a multiple of 4, so the pixel data is 4
  // bytes long.
  put32(34, 4);
  // The explicit length keeps the final zero byte. Without it the string would end after three
  // bytes.
  bmp += std::string("\x10\x20\x30\x00", 4);
  // The headers and the pixel row take 58 bytes, so a smaller `size` would cut the picture itself.
  bmp.resize(size, '\0');
  return bmp;
}

// Each test sets route_ (directly or through serve()), runs the client against server_, and
// compares a text. The server looks route_ up again for each request, so one test can change the
// answers between calls while the server keeps running.
class OpenAiImagesClientTest : public ::testing::Test {
 protected:
  using Route = std::function<void(FakeConnection&, const RecordedRequest&)>;

  OpenAiImagesClientTest()
      : server_([this](FakeConnection& connection) {
          while (auto request = connection.read_request()) route_(connection, *request);
        }) {
    ctx_.api_key = "sk-img";
    ctx_.base_url = server_.url("/v1");
  }

  // Answers the generation with `answer`, and image URLs by their path.
  void serve(std::string answer, std::function<void(FakeConnection&, const std::string&)> images) {
    // The route owns both arguments, since it runs after serve() has returned. Anything that
    // `images` itself captured by reference must still outlive the requests.
    route_ = [answer = std::move(answer), images = std::move(images)](
                 FakeConnection& connection, const RecordedRequest& request) {
      // The target is the "/v1" base from the constructor plus the generation path. Any other path
      // counts as an image download.
      if (request.target == "/v1/images/generations") {
        connection.respond(200, answer);
      } else {
        images(connection, request.target);
      }
    };
  }

  std::string url(std::string_view path) { return server_.url(path); }

  // Flattens a result into one comparable string. An error gives its message alone. A success
  // gives "ok", then size/type/prompt for each image, then the id and usage, with "-" for an
  // absent value: one 70-byte PNG without the rest reads "ok 70/image/png/- id=- usage=-".
  std::string generate_text() {
    OpenAIImageGeneration generation;
    generation.model = "gpt-image-2";
    generation.prompt = "cat";
    auto result = client_.generate(generation, ctx_, std::nullopt);
    if (!result) return result.error().message();
    // std::get throws if the outcome holds another alternative, which fails the test.
    const auto& completed = std::get<ImageResult::Completed>(result->outcome);
    std::string out = "ok";
    for (const GeneratedImage& image : completed.images) {
      out += " " + std::to_string(image.data.size()) + "/" + image.mime_type.value_or("-") + "/" +
             image.revised_prompt.value_or("-");
    }
    return out + " id=" + completed.response_id.value_or("-") +
           " usage=" + completed.usage_json.value_or("-");
  }

  // Declared first, so it is in place before the server and client are constructed and is released
  // after both are gone.
  testing::ProxyEnvironmentGuard clean_environment_;
  // Declared before server_, whose handler calls it, so it is destroyed only after the server.
  Route route_;
  FakeHttpServer server_;
  OpenAIImagesClient client_;
  ProviderRequestContext ctx_;
};

TEST_F(OpenAiImagesClientTest, AnswersAndTheirTexts) {
  // `type` is captured by value because the parameter is gone once png_with returns. A reference
  // to it would dangle.
  const auto png_with = [&](const char* type) {
    return [&, type](FakeConnection& c, const std::string&) {
      c.respond(200, kPng, {{"Content-Type", type}});
    };
  };
  // An `expected` that ends in ": " is compared as a prefix, any other as the whole text.
  struct Case {
    std::string answer;
    std::function<void(FakeConnection&, const std::string&)> images;
    std::string expected;
  };
  // For cases that must not download anything. A fetch that did happen would get a 500 and change
  // the resulting text.
  const auto unused = [](FakeConnection& c, const std::string&) { c.respond(500, "no"); };
  // The inline images show their decoded sizes: four base64 characters with one "=" hold 2 bytes,
  // with two "=" they hold 1. No type is reported for them. For downloads the Content-Type is
  // lower-cased, loses its parameters and has image/jpg turned into image/jpeg.
  // application/octet-stream passes without a type, while text/html is refused.
  const Case cases[] = {
      {R"({"id":"r1","data":[{"b64_json":"QUI=","revised_prompt":"a cat"},{"b64_json":"QQ=="}],)"
       R"("usage":{"total_tokens":3},"created":1})",
       unused, "ok 2/-/a cat 1/-/- id=r1 usage={\"total_tokens\":3}"},
      // Base64 wins: the URL is never fetched.
      {R"({"data":[{"b64_json":"QUI=","url":")" + url("/never") + R"("}]})", unused,
       "ok 2/-/- id=- usage=-"},
      {R"({"data":[{"url":")" + url("/png") + R"("}]})", png_with("IMAGE/PNG; charset=binary"),
       "ok 70/image/png/- id=- usage=-"},
      {R"({"data":[{"url":")" + url("/png") + R"("}]})", png_with("image/jpg"),
       "ok 70/image/jpeg/- id=- usage=-"},
      {R"({"data":[{"url":")" + url("/png") + R"("}]})", png_with("application/octet-stream"),
       "ok 70/-/- id=- usage=-"},
      {R"({"data":[{"url":")" + url("/png") + R"("}]})", png_with("text/html"),
       "Image URL returned non-image Content-Type text/html"},
      {R"({"data":[{"url":")" + url("/gone") + R"("}]})",
       [](FakeConnection& c, const std::string&) { c.respond(404, "missing"); },
       "Image URL returned HTTP 404 Not Found"},
      {R"({"data":[{"url":")" + url("/empty") + R"("}]})",
       [](FakeConnection& c, const std::string&) {
         // The type is acceptable here, so the empty body is what gets reported.
         c.respond(200, "", {{"Content-Type", "image/png"}});
       },
       "Image URL response is empty"},
      {R"({"data":[{"url":")" + url("/text") + R"("}]})",
       [](FakeConnection& c, const std::string&) { c.respond(200, "GIF89a...."); },
       "Image URL response is not a valid image: the image format Gif is not supported"},
      {R"({"data":[{"url":"http://127.0.0.1:1/x"}]})", unused, "Failed to fetch image from URL: "},
      {R"({"data":[{"b64_json":"QUI"}]})", unused, "Invalid image b64_json: "},
      {R"({"data":[{"b64_json":null,"url":null,"revised_prompt":"p"}]})", unused,
       "Image API response missing both b64_json and url"},
      // The first failure ends it, whatever came before.
      {R"({"data":[{"b64_json":"QUI="},{}]})", unused,
       "Image API response missing both b64_json and url"},
      {R"({"data":[]})", unused, "Image API response contained no images"},
      {R"({"id":"x"})", unused, "Image API response contained no images"},
      {R"({"data":[{"b64_json":5}]})", unused,
       "Invalid image API response: invalid type: integer `5`, expected a string"},
      {R"({"data":{}})", unused,
       "Invalid image API response: invalid type: map, expected a sequence"},
      {"not json", unused, "Invalid image API response: "},
  };
  for (const Case& c : cases) {
    serve(c.answer, c.images);
    const std::string got = generate_text();
    // What follows the colon is detail from the failing parser or transport, so only the client's
    // own words are fixed.
    if (c.expected.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(c.expected)) << c.answer;
    } else {
      EXPECT_EQ(got, c.expected) << c.answer;
    }
  }
}

TEST_F(OpenAiImagesClientTest, DownloadLimitAndStatusBody) {
  // 50 MiB, that is 50 * 1024 * 1024. A body of exactly this size is still accepted.
  constexpr std::size_t kLimit = 52'428'800;
  serve(R"({"data":[{"url":")" + url("/exact") + R"("},{"url":")" + url("/declared") + R"("}]})",
        [&](FakeConnection& c, const std::string& path) {
          if (path == "/exact") {
            c.respond(200, bmp_of_size(kLimit), {{"Content-Type", "image/bmp"}});
          } else {
            // Only the head: the declared length alone refuses it.
            c.write_head(200, {{"Content-Length", std::to_string(kLimit + 1)}});
            // No body byte is ever sent, so the download can only end early if the client gives up
            // on the header alone.
            c.wait_for_disconnect();
          }
        });
  EXPECT_EQ(generate_text(), "Image URL response exceeds 52428800 bytes");
  // The generation, /exact and /declared: the first image passed at the limit, and the second was
  // really asked for.
  EXPECT_EQ(server_.requests().size(), 3u);

  serve(R"({"data":[{"url":")" + url("/exact") + R"("}]})",
        [&](FakeConnection& c, const std::string&) {
          c.respond(200, bmp_of_size(kLimit), {{"Content-Type", "image/bmp"}});
        });
  EXPECT_EQ(generate_text(), "ok 52428800/image/bmp/- id=- usage=-");

  serve(R"({"data":[{"url":")" + url("/chunked") + R"("}]})",
        [&](FakeConnection& c, const std::string&) {
          // A chunked reply declares no length, so the limit has to be counted as the bytes
          // arrive.
          c.write_chunked_head(200, {{"Content-Type", "image/bmp"}});
          const std::string bmp = bmp_of_size(kLimit + 1);
          // kLimit + 1 bytes go out as 50 chunks of 1 MiB and a last one of a single byte, the one
          // that breaks the limit.
          for (std::size_t at = 0; at < bmp.size(); at += 1 << 20) {
            // A failed write ends the handler, as the client may hang up before the body is
            // complete.
            if (!c.write_chunk(std::string_view(bmp).substr(at, 1 << 20))) return;
          }
          c.end_chunks();
        });
  EXPECT_EQ(generate_text(), "Image URL response exceeds 52428800 bytes");

  // Replaces the whole route, so the generation request itself fails and its body is quoted in the
  // error.
  route_ = [](FakeConnection& c, const RecordedRequest&) {
    c.respond(400, "{\"error\":\"bad size\"}");
  };
  EXPECT_EQ(generate_text(), "OpenAI image API error 400 Bad Request: {\"error\":\"bad size\"}");
}

TEST_F(OpenAiImagesClientTest, DownloadsFollowTenRedirects) {
  // /r/{n} sends to /r/{n-1}; /r/0 is the image.
  const auto images = [&](FakeConnection& c, const std::string& path) {
    // Drops the "/r/" prefix: "/r/10" gives 10.
    const int left = std::stoi(path.substr(3));
    if (left == 0) {
      c.respond(200, kPng, {{"Content-Type", "image/png"}});
    } else {
      c.respond(302, "", {{"Location", "/r/" + std::to_string(left - 1)}});
    }
  };
  serve(R"({"data":[{"url":")" + url("/r/10") + R"("}]})", images);
  EXPECT_EQ(generate_text(), "ok 70/image/png/- id=- usage=-");
  // Ten redirects lead from /r/11 only to /r/1, and the eleventh, to the image, is refused.
  serve(R"({"data":[{"url":")" + url("/r/11") + R"("}]})", images);
  EXPECT_EQ(generate_text(), "Failed to fetch image from URL: Maximum (10) redirects followed");
  // Covers the requests of both runs. The image downloads must not carry the API key, and the
  // filter leaves out the generation requests.
  for (const RecordedRequest& sent : server_.requests()) {
    if (sent.target.starts_with("/r/")) {
      EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    }
  }
}

// A server that trickles an image (20 bytes a second) is ended once a
// window passes below 4 KiB a second, with a text that says so; a stop ends
// the transfer at once, its connection closed.
TEST_F(OpenAiImagesClientTest, SlowDownloadsEndAndStopsEndThemAtOnce) {
  std::atomic<bool> closed{false};
  route_ = [&](FakeConnection& c, const RecordedRequest&) {
    // At one byte every 50 ms the declared 100,000 bytes would take about 5,000 seconds, so the
    // transfer cannot finish by itself.
    c.write_head(200, {{"Content-Type", "image/png"}, {"Content-Length", "100000"}});
    while (c.write(std::string_view("x", 1))) c.sleep(std::chrono::milliseconds(50));
    // Reached only when a write fails, which is how the handler learns that the client has gone.
    closed = true;
  };
  const auto started = std::chrono::steady_clock::now();
  // The empty stop token never fires, so only the speed check can end this call. In its 1000 ms
  // window about 20 bytes arrive where 4096 are needed.
  auto slow = fetch_image_url(HttpClient(), url("/slow.png"), {}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error(), StartsWith("Failed to read image bytes: "));
  EXPECT_THAT(slow.error(),
              HasSubstr("Transfer too slow to finish: less than 4096 bytes/sec on average"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  closed = false;
  std::stop_source stop;
  // fetch_image_url blocks the test's thread, so the stop has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancelled = fetch_image_url(HttpClient(), url("/slow.png"), stop.get_token());
  // Joined before the assertions: ASSERT_FALSE returns on failure, and destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  // The server sees the connection go within a few of its writes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!closed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(closed);
}

TEST(OpenAiImagesUrl, BaseAndPath) {
  ProviderRequestContext ctx;
  EXPECT_EQ(openai_images_url(ctx, "/images/generations"),
            "https://api.openai.com/v1/images/generations");
  // Both trailing slashes of the base are dropped. The path is appended as it stands, with its own
  // "/v1", query and braces.
  ctx.base_url = "http://h/api//";
  EXPECT_EQ(openai_images_url(ctx, "/images/edits"), "http://h/api/images/edits");
  EXPECT_EQ(openai_images_url(ctx, "/v1/x?y={model}"), "http://h/api/v1/x?y={model}");
}

}  // namespace
}  // namespace tarsk::providers
