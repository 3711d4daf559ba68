// Image decoding and image answers, each beside a peer on the same input,
// interleaved round by round so that machine noise hits both alike:
//   - decode_image on 4096 x 4096 PNG, JPEG and WebP files beside
//     `convert-im6.q16 {file} null:` (one thread; a whole process, so its
//     start-up, measured on a 1 x 1 image, is printed too);
//   - an answer of ten 4 MiB base64 images: ours times reading the answer's
//     JSON file and decode_image_answer (the JSON read, the ten images found
//     and decoded into their buffers); `base64 -d` times its process reading
//     the same ten texts, joined, from their file and decoding them to
//     /dev/null. Both files are in the page cache. Our whole path with the
//     answer served over loopback (decode_image_response) is printed beside.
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
#include "base/read_file.hpp"
#include "bench/side_by_side.hpp"
#include "providers/http_client.hpp"
#include "providers/image_adapters/response.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kImageResponseRounds = 7;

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
  const fs::path answer = image_dir() / "ten.json";
  tarsk::testing::write_file(texts, joined);
  tarsk::testing::write_file(answer, body);
  const tarsk::providers::HttpClient client;
  const std::string peer = "base64 -d '" + texts.string() + "' > /dev/null";
  tarsk::bench::Samples ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < kImageResponseRounds; ++round) {
      auto result = ours.time_ms([&] {
        auto read = tarsk::base::read_file(answer);
        if (!read)
          return tarsk::core::Result<tarsk::providers::ImageResult>(
              std::unexpected(tarsk::core::CoreError::io(read.error().message())));
        return tarsk::providers::decode_image_answer(200, *read, "openai_images", {}, client);
      });
      if (!result) return state.SkipWithError(result.error().display().c_str());
      benchmark::DoNotOptimize(result);
      theirs.time_ms([&] { return run_seconds(peer); });
    }
  }
  // The same answer served over loopback, read and decoded (ours alone: the
  // network's share beside the decoding's).
  tarsk::testing::FakeHttpServer server([&](tarsk::testing::FakeConnection& connection) {
    while (connection.read_request())
      connection.respond(200, body, {{"Content-Type", "application/json"}});
  });
  tarsk::bench::Samples whole;
  for (int round = 0; round < kImageResponseRounds; ++round) {
    auto result = whole.time_ms([&] {
      auto response = client.send(tarsk::providers::new_request("GET", server.url("/answer")));
      if (!response)
        return tarsk::core::Result<tarsk::providers::ImageResult>(
            std::unexpected(tarsk::core::CoreError::provider(response.error().message)));
      return tarsk::providers::decode_image_response(*response, "openai_images", {}, client);
    });
    if (!result) return state.SkipWithError(result.error().display().c_str());
  }
  state.counters["ours_median_ms"] = ours.median();
  state.counters["base64_d_median_ms"] = theirs.median();
  state.counters["ratio"] = ours.median() / theirs.median();
  tarsk::bench::print_side_by_side("ten 4 MiB base64 images, read from a file and decoded", ours,
                                   "base64 -d", theirs, "ms");
  std::fprintf(stderr, "  ours with the answer over loopback instead: min %.1f median %.1f ms\n",
               whole.min(), whole.median());
}
BENCHMARK(BM_ImageResponse_TenBase64BesideBase64Decode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
