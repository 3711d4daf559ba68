// The two drawing steps that move whole images, each beside standard tools
// doing the same work on the same files, interleaved round by round:
//   - a reference upload of a 2048 x 2048 PNG (about 12 MiB) through the
//     command, from the base64 in its JSON argument to the stored file and
//     its row (base64 decoded, the image decoded in full, hashed, written),
//     beside `base64 -d`, `convert-im6.q16 … null:` and `sha256sum` on the
//     same text;
//   - the submission of a masked edit of that image with a mask of its size
//     on the OpenAI images road (validated, the multipart form built, sent to
//     a loopback service that reads it whole and answers one small image,
//     the answer decoded), beside `curl -F` posting the same two files to the
//     same service.
//   - a page of the history (100 jobs of 10,000, each with two images, a
//     reference file and every tenth an edit of an earlier job) through the
//     command, rows to JSON records, beside the sqlite3 shell running the
//     same three statements over the same file and printing their rows.
// Figures: minimum and median milliseconds of each side, and the ratio of
// the medians (above 1: ours is slower). The files are made once under
// .cache/bench/drawing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands/drawing/drawing_commands.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "base/base64.hpp"
#include "base/sqlite/transaction.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "core/storage_paths.hpp"
#include "providers/image_adapters/registry.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using tarsk::bench::Samples;

const fs::path& drawing_dir() {
  static const fs::path dir = [] {
    const fs::path made = fs::absolute(".cache/bench/drawing");
    fs::create_directories(made);
    if (!fs::exists(made / "done")) {
      const std::string script =
          "cd '" + made.string() +
          "' && export MAGICK_THREAD_LIMIT=1 && "
          "convert-im6.q16 -size 2048x2048 gradient:'#e02010'-'#2040f0' -attenuate 0.4 "
          "+noise Gaussian -depth 8 source.png && "
          "convert-im6.q16 -size 2048x2048 xc:'rgba(0,0,0,0.5)' -define png:color-type=6 mask.png "
          "&& convert-im6.q16 -size 4x4 xc:white small.png && base64 -w0 source.png > source.b64 "
          "&& touch done";
      if (std::system(script.c_str()) != 0)
        std::fprintf(stderr, "drawing_bench: making files failed\n");
    }
    return made;
  }();
  return dir;
}

bool run_quietly(const std::string& command) {
  return tarsk::testing::run_command(command).exit_code == 0;
}

class DrawingFixture {
 public:
  DrawingFixture() {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    pool_.emplace(*pool);
    std::array<std::uint8_t, tarsk::core::MasterKey::kSize> key{};
    states_.manage(std::make_shared<tarsk::app::AppState>(dir_.path(), "sqlite:bench", *pool,
                                                          tarsk::core::MasterKey(key)));
    states_.manage(std::make_shared<tarsk::app::DrawingJobRunner>());
    app_.states = &states_;
    tarsk::core::set_documents_root_override(dir_ / "docs");
    for (auto& spec : tarsk::app::drawing_commands()) {
      if (!table_.add(std::move(spec))) std::abort();
    }
  }
  ~DrawingFixture() { tarsk::core::set_documents_root_override(std::nullopt); }

  bool upload(const std::string& payload) { return run("upload_drawing_reference", payload); }
  bool run(const std::string& command, const std::string& payload) {
    tarsk::platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = payload;
    auto answer = tarsk::app::run_command(*table_.find(command), invocation, app_);
    return answer.kind == tarsk::platform::InvokeAnswer::Kind::Json;
  }
  const tarsk::core::DbPool& pool() const { return *pool_; }
  std::filesystem::path database() const { return dir_ / "tarsk.db"; }
  // Forgets the stored file, so that the next upload stores it anew.
  void forget() {
    auto conn = pool_->acquire();
    if (!conn || !(*conn)->execute("DELETE FROM stored_files")) std::abort();
    fs::remove_all(dir_ / "docs" / "images");
  }

 private:
  tarsk::testing::TempDir dir_;
  std::optional<tarsk::core::DbPool> pool_;
  tarsk::app::ManagedState states_;
  tarsk::app::AppHandle app_;
  tarsk::app::CommandTable table_;
};

void BM_DrawingUpload_OursBesideTools(benchmark::State& state) {
  const fs::path dir = drawing_dir();
  const std::string text = tarsk::testing::read_file(dir / "source.b64");
  const std::string payload =
      R"({"input":{"data":")" + text + R"(","file_name":"source.png","mime_type":"image/png"}})";
  const std::string tools = "cd '" + dir.string() +
                            "' && base64 -d source.b64 > peer.png && "
                            "MAGICK_THREAD_LIMIT=1 convert-im6.q16 peer.png null: && "
                            "sha256sum peer.png > /dev/null";
  DrawingFixture fixture;
  Samples ours, peer;
  for (auto _ : state) {
    fixture.forget();
    if (!ours.time_ms([&] { return fixture.upload(payload); })) {
      state.SkipWithError("the upload failed");
      break;
    }
    if (!peer.time_ms([&] { return run_quietly(tools); })) {
      state.SkipWithError("the tools failed");
      break;
    }
  }
  state.counters["ours_median_ms"] = ours.median();
  state.counters["tools_median_ms"] = peer.median();
  tarsk::bench::print_side_by_side("reference upload of a 2048x2048 PNG", ours,
                                   "base64 -d + convert + sha256sum", peer, "ms");
}
BENCHMARK(BM_DrawingUpload_OursBesideTools)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_DrawingMaskedEdit_OursBesideCurl(benchmark::State& state) {
  const fs::path dir = drawing_dir();
  const std::string source = tarsk::testing::read_file(dir / "source.png");
  const std::string mask = tarsk::testing::read_file(dir / "mask.png");
  const std::string answer =
      R"({"data":[{"b64_json":")" +
      tarsk::base::base64_encode(tarsk::testing::read_file(dir / "small.png")) + R"("}]})";
  tarsk::testing::FakeHttpServer service([&](tarsk::testing::FakeConnection& connection) {
    while (connection.read_request()) {
      connection.respond(200, answer, {{"Content-Type", "application/json"}});
    }
  });
  tarsk::providers::ProviderRequestContext ctx;
  ctx.api_key = "sk-bench";
  ctx.base_url = service.url("/v1");
  const auto adapter = tarsk::providers::build_image_adapter_registry().get("openai_images");
  tarsk::providers::ImageRequest request;
  request.model = "gpt-image-1";
  request.prompt = "only the sky";
  request.size = "1024x1024";
  request.quality = "auto";
  request.output_format = "png";
  request.operation = tarsk::providers::ImageOperation::MaskEdit;
  request.images.push_back({source, "source.png", "image/png"});
  request.mask = tarsk::providers::ReferenceImage{mask, "mask.png", "image/png"};
  // No "Expect: 100-continue" wait: the service answers only whole requests.
  const std::string curl =
      "curl -s -o /dev/null -H 'Expect:' -H 'Authorization: Bearer sk-bench' -F "
      "model=gpt-image-1 -F 'prompt=only the sky' -F size=1024x1024 -F "
      "output_format=png -F 'image[]=@" +
      (dir / "source.png").string() + ";type=image/png' -F 'mask=@" + (dir / "mask.png").string() +
      ";type=image/png' " + service.url("/v1/images/edits");
  Samples ours, peer;
  for (auto _ : state) {
    auto result = ours.time_ms(
        [&] { return adapter->generate(ctx, request, tarsk::providers::ImageAdapterConfig{}); });
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    if (!peer.time_ms([&] { return run_quietly(curl); })) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.counters["ours_median_ms"] = ours.median();
  state.counters["curl_median_ms"] = peer.median();
  tarsk::bench::print_side_by_side("masked edit of a 2048x2048 PNG", ours, "curl -F", peer, "ms");
}
BENCHMARK(BM_DrawingMaskedEdit_OursBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_DrawingHistoryPage_OursBesideSqliteShell(benchmark::State& state) {
  DrawingFixture fixture;
  {
    auto conn = fixture.pool().acquire();
    if (!conn) std::abort();
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(**conn);
    if (!tx) std::abort();
    for (int i = 0; i < 10000; ++i) {
      const std::string job = "job" + std::to_string(i);
      const std::string file = "ref" + std::to_string(i);
      const std::string sources =
          i % 10 == 9 ? "[\"img" + std::to_string(i - 5) + "a\"]" : std::string("[]");
      if (!(*conn)->run("INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
                        "storage_path) VALUES (?1, 'h', 'r.png', 'image/png', 1, ?2)",
                        file, "images/" + file + ".png") ||
          !(*conn)->run("INSERT INTO drawing_generations (id, provider_id, key_id, model_id, "
                        "api_kind, action, prompt, parameters_json, reference_file_ids_json, "
                        "source_image_ids_json, status, created_at) VALUES (?1, 'p', 'k', 'm', "
                        "'image_api', 'generate', 'a cat', '{\"n\":2}', ?2, ?3, 'succeeded', ?4)",
                        job, "[\"" + file + "\"]", sources, i)) {
        std::abort();
      }
      for (const char* suffix : {"a", "b"}) {
        const std::string image = "img" + std::to_string(i) + suffix;
        if (!(*conn)->run("INSERT INTO drawing_images (id, generation_id, stored_file_id, "
                          "storage_path, mime_type, width, height, created_at) VALUES (?1, ?2, ?3, "
                          "'images/x.png', 'image/png', 1024, 1024, ?4)",
                          image, job, file, i)) {
          std::abort();
        }
      }
    }
    if (!tx->commit()) std::abort();
  }
  // The same three statements: the page, its images and the images its jobs
  // edit, the stored files it names.
  const std::string page_ids =
      "(SELECT id FROM drawing_generations ORDER BY created_at DESC LIMIT 100)";
  const std::string queries =
      "SELECT * FROM drawing_generations ORDER BY created_at DESC LIMIT 100; "
      "SELECT * FROM drawing_images WHERE generation_id IN " +
      page_ids +
      " OR id IN (SELECT value FROM drawing_generations, json_each(source_image_ids_json) WHERE "
      "drawing_generations.id IN " +
      page_ids +
      ") ORDER BY created_at; "
      "SELECT * FROM stored_files WHERE id IN (SELECT value FROM drawing_generations, "
      "json_each(reference_file_ids_json) WHERE drawing_generations.id IN " +
      page_ids + ");";
  const std::string shell = tarsk::testing::shell_quote(tarsk::testing::sqlite3_cli()) + " -json " +
                            tarsk::testing::shell_quote(fixture.database().string()) + " " +
                            tarsk::testing::shell_quote(queries) + " > /dev/null";
  Samples ours, peer;
  for (auto _ : state) {
    if (!ours.time_ms(
            [&] { return fixture.run("list_drawing_generations", R"({"limit":100})"); })) {
      state.SkipWithError("the listing failed");
      break;
    }
    if (!peer.time_ms([&] { return run_quietly(shell); })) {
      state.SkipWithError("the sqlite3 shell failed");
      break;
    }
  }
  // The shell's own start, on the same file, for reading the figures.
  Samples startup;
  const std::string empty = tarsk::testing::shell_quote(tarsk::testing::sqlite3_cli()) + " " +
                            tarsk::testing::shell_quote(fixture.database().string()) +
                            " 'SELECT 1' > /dev/null";
  for (int i = 0; i < 5; ++i) startup.time_ms([&] { return run_quietly(empty); });
  state.counters["ours_median_ms"] = ours.median();
  state.counters["sqlite3_median_ms"] = peer.median();
  state.counters["sqlite3_startup_median_ms"] = startup.median();
  tarsk::bench::print_side_by_side("history page of 100 jobs", ours, "sqlite3 -json", peer, "ms");
  std::fprintf(stderr, "sqlite3 start-up alone: min %.2f median %.2f ms\n", startup.min(),
               startup.median());
}
BENCHMARK(BM_DrawingHistoryPage_OursBesideSqliteShell)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace
