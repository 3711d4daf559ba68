// Inline images of replies and messages. A 32 MiB image streamed through the
// reply capture in 1 KiB and 64 KiB chunks beside `base64 -d` of the same
// payload into a file; the cost of an ordinary text chunk (no image) through
// the capture beside a plain copy of it; and the extraction plus persistence
// of a message holding the image beside `base64 -d | sha256sum`. The ratio
// counters say what the capture and the move cost beyond decoding. Most of
// the move's time goes to the full-text index, which drops the old
// (base64-laden) text of the message when its content is rewritten.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "core/db.hpp"
#include "core/inline_media.hpp"
#include "core/inline_media_stream.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/testing/media_sources.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace core = tarsk::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ImageFixture {
 public:
  ImageFixture() {
    std::string bytes(core::MAX_INLINE_IMAGE_BYTES, '\0');
    std::uint32_t x = 2463534242u;  // xorshift: bytes that do not compress
    for (char& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    bytes.replace(0, 3, "\xff\xd8\xff");
    payload_ = tarsk::base::base64_encode(bytes);
    std::ofstream(dir_ / "payload.b64", std::ios::binary) << payload_;
    message_ = "Here it is: ![photo](data:image/jpeg;base64," + payload_ + ") done";

    auto pool = core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->acquire();
    if (!lease) std::abort();
    lease_.emplace(std::move(*lease));
    if (!core::media_testing::insert_media_parents(**lease_)) std::abort();
  }

  // The reply "![photo](data:…) done" through one capture in chunks.
  void capture(std::size_t chunk) {
    core::InlineMediaStreamCapture capture(dir_ / "staging");
    const std::string head = "Here it is: ![photo](data:image/jpeg;base64,";
    if (!core::stream_inline_image_to_staging(capture, head)) std::abort();
    for (std::size_t pos = 0; pos < payload_.size(); pos += chunk) {
      if (!core::stream_inline_image_to_staging(capture,
                                                std::string_view(payload_).substr(pos, chunk)))
        std::abort();
    }
    if (!core::stream_inline_image_to_staging(capture, ") done")) std::abort();
    if (!core::finish_inline_image_staging(capture) || capture.staged().size() != 1) std::abort();
  }

  void base64_to_file() { run("base64 -d " + quoted("payload.b64") + " > " + quoted("out.bin")); }
  void base64_to_sha256() {
    run("base64 -d " + quoted("payload.b64") + " | sha256sum > /dev/null");
  }

  // One message with the image, extracted and moved into the store; returns
  // the seconds that took. The message, its row and the file are removed
  // again outside that time.
  double extract_and_persist() {
    auto& conn = **lease_;
    if (!core::media_testing::insert_message(conn, "m1", message_)) std::abort();
    const auto start = Clock::now();
    auto extraction = core::extract_inline_images(message_);
    if (!extraction) std::abort();
    auto moved = core::persist_message_inline_media(conn, dir_ / "docs", "m1", *extraction);
    if (!moved) std::abort();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!conn.execute("DELETE FROM messages; DELETE FROM stored_files")) std::abort();
    fs::remove_all(dir_ / "docs");
    return seconds;
  }

 private:
  std::string quoted(const std::string& name) {
    return tarsk::testing::shell_quote((dir_ / name).string());
  }
  static void run(const std::string& command) {
    if (tarsk::testing::run_command(command).exit_code != 0) std::abort();
  }

  tarsk::testing::TempDir dir_;
  std::string payload_;
  std::string message_;
  std::optional<core::DbPool> pool_;
  std::optional<core::DbPool::Lease> lease_;
};

ImageFixture& fixture() {
  static ImageFixture instance;
  return instance;
}

void BM_CaptureImageOverBase64Decode(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  fixture();
  double capture_seconds = 0;
  double decode_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fixture().capture(chunk);
    auto t1 = Clock::now();
    fixture().base64_to_file();
    auto t2 = Clock::now();
    capture_seconds += std::chrono::duration<double>(t1 - t0).count();
    decode_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["capture_ms"] = capture_seconds / n * 1e3;
  state.counters["base64_d_ms"] = decode_seconds / n * 1e3;
  state.counters["ratio"] = capture_seconds / decode_seconds;
}
BENCHMARK(BM_CaptureImageOverBase64Decode)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A typical streamed text chunk: prose with a little Markdown, no image.
const std::string kTextChunk =
    "The **second** step reads the `config` file and then decides which data to load; ";

void BM_TextChunkThroughCapture(benchmark::State& state) {
  core::InlineMediaStreamCapture capture(fs::temp_directory_path() / "unused");
  for (auto _ : state) {
    auto out = core::stream_inline_image_to_staging(capture, kTextChunk);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TextChunkThroughCapture);

void BM_TextChunkPlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::string content(kTextChunk);
    std::string display(kTextChunk);
    benchmark::DoNotOptimize(content);
    benchmark::DoNotOptimize(display);
  }
}
BENCHMARK(BM_TextChunkPlainCopy);

void BM_ExtractAndPersistOverDecodeAndHash(benchmark::State& state) {
  fixture();
  double persist_seconds = 0;
  double shell_seconds = 0;
  for (auto _ : state) {
    persist_seconds += fixture().extract_and_persist();
    auto t1 = Clock::now();
    fixture().base64_to_sha256();
    shell_seconds += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["persist_ms"] = persist_seconds / n * 1e3;
  state.counters["base64_sha256sum_ms"] = shell_seconds / n * 1e3;
  state.counters["ratio"] = persist_seconds / shell_seconds;
}
BENCHMARK(BM_ExtractAndPersistOverDecodeAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
