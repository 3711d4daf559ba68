// Image decoding and image answers, each beside a peer on the same input,
// interleaved round by round so that machine noise hits both alike:
//   - decode_image on 4096 x 4096 PNG, JPEG and WebP files beside
//     `convert-im6.q16 {file} null:` (one thread; a whole process, so its
//     start-up, measured on a 1 x 1 image, is printed too);
//   - decode_image_response on an answer of ten 4 MiB base64 images served
//     over loopback beside `base64 -d` of the same ten texts.
// The counters give each side's time per round and the ratio (above 1: ours
// is slower). The files are made once under .cache/bench/images.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/base64.hpp"
#include "base/image/image.hpp"
#include "providers/http_client.hpp"
#include "providers/image_adapters/response.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& image_dir() {
  static const fs::path dir = [] {
    const fs::path made = fs::absolute(".cache/bench/images");
    fs::create_directories(made);
    if (!fs::exists(made / "done")) {
      const std::string script =
          "cd '" + made.string() +
          "' && export MAGICK_THREAD_LIMIT=1 && "
          "convert-im6.q16 -size 4096x4096 gradient:'#e02010'-'#2040f0' -attenuate 0.4 "
          "+noise Gaussian -depth 8 big.png && "
          "convert-im6.q16 big.png -quality 90 big.jpg && cwebp -quiet -q 80 big.png -o big.webp "
          "&& convert-im6.q16 -size 1x1 xc:white tiny.png && touch done";
      if (std::system(script.c_str()) != 0)
        std::fprintf(stderr, "image_decode_bench: making files failed\n");
    }
    return made;
  }();
  return dir;
}

double run_seconds(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ImageDecode_OursBesideConvert(benchmark::State& state, const std::string& name) {
  const fs::path file = image_dir() / name;
  const std::string bytes = tarsk::testing::read_file(file);
  const std::string convert = "MAGICK_THREAD_LIMIT=1 convert-im6.q16 '" + file.string() + "' null:";
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto decoded = tarsk::base::image::decode_image(bytes);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    if (!decoded) state.SkipWithError(decoded.error().c_str());
    benchmark::DoNotOptimize(decoded);
    theirs += run_seconds(convert);
  }
  const double startup = run_seconds("MAGICK_THREAD_LIMIT=1 convert-im6.q16 '" +
                                     (image_dir() / "tiny.png").string() + "' null:");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["convert_ms"] = theirs / n * 1e3;
  state.counters["convert_startup_ms"] = startup * 1e3;
  state.counters["ratio"] = ours / theirs;
  std::fprintf(stderr, "%s: ours %.1f ms, convert %.1f ms (start-up %.1f ms), ratio %.2f\n",
               name.c_str(), ours / n * 1e3, theirs / n * 1e3, startup * 1e3, ours / theirs);
}
BENCHMARK_CAPTURE(BM_ImageDecode_OursBesideConvert, png, std::string("big.png"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ImageDecode_OursBesideConvert, jpeg, std::string("big.jpg"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ImageDecode_OursBesideConvert, webp, std::string("big.webp"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_ImageResponse_TenBase64BesideBase64Decode(benchmark::State& state) {
  // Ten images of 4 MiB less one byte (a multiple of three, so the texts
  // joined are one base64 text for `base64 -d`).
  constexpr std::size_t kImageBytes = (std::size_t{4} << 20) - 1;
  std::mt19937_64 random(7);
  std::string body = R"({"created":1,"data":[)";
  std::string joined;
  for (int i = 0; i < 10; ++i) {
    std::string image(kImageBytes, '\0');
    for (char& c : image) c = static_cast<char>(random());
    const std::string text = tarsk::base::base64_encode(image);
    body += (i ? "," : "") + std::string(R"({"b64_json":")") + text + R"("})";
    joined += text;
  }
  body += "]}";
  const fs::path texts = image_dir() / "ten.b64";
  tarsk::testing::write_file(texts, joined);
  tarsk::testing::FakeHttpServer server([&](tarsk::testing::FakeConnection& connection) {
    while (connection.read_request())
      connection.respond(200, body, {{"Content-Type", "application/json"}});
  });
  const tarsk::providers::HttpClient client;
  const std::string peer = "base64 -d '" + texts.string() + "' > /dev/null";
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto response = client.send(tarsk::providers::new_request("GET", server.url("/answer")));
    if (!response) {
      state.SkipWithError(response.error().message.c_str());
      break;
    }
    auto result = tarsk::providers::decode_image_response(*response, "openai_images", {}, client);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
    theirs += run_seconds(peer);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["base64_d_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = ours / theirs;
  std::fprintf(stderr, "ten 4 MiB base64 images: ours %.1f ms, base64 -d %.1f ms, ratio %.2f\n",
               ours / n * 1e3, theirs / n * 1e3, ours / theirs);
}
BENCHMARK(BM_ImageResponse_TenBase64BesideBase64Decode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
