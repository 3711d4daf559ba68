// The chat-history imports as the user runs them, through the bridge of the
// real program, and what they and the role marketplace make it hold.
//
// Speed: the Kelivo backup zip of 10,000 conversations (40,000 messages once
// the retries are merged, 500 attached files), the ChatGPT export of 10,000
// conversations (40,000 messages) and the Cherry Studio data.json zip of
// 10,000 topics (40,000 messages), each imported into a freshly started
// program on a fresh home (the command timed from its request to its
// answer, start-up not counted); beside it two floors that write what
// that import stored: the in-process floor of the other import benchmarks
// (the rows copied by INSERT ... SELECT and the attachment files written
// again and flushed, bench/import_bench_support.hpp), and python3's sqlite3
// writing the same rows (conversations, stored files, messages, no files)
// into a copy of the same migrated schema (its full-text trigger on), 256
// rows to an INSERT, in one transaction, on a connection set up as the
// pool's are (bench/import_peer.py, which times only the writing; its
// binding of every value makes it the slower floor). Rounds interleave ours
// and the floors', their order rotating round by round; the ratios are ours
// over each floor's medians, and the median of the rounds' own ratios to
// the C++ floor. In the same rounds the
// Cherry Studio import also runs in this process (as its own benchmark runs
// it) beside its floor, so that what the bridge adds is seen beside it.
//
// Memory: the program's peak resident memory (VmHWM, reset before each
// command through /proc/PID/clear_refs) and what it keeps afterwards,
// beside the size of the input: a ChatGPT export of 120,000 conversations
// (some 145 MB, as JSON and as a zip), a zip whose conversations.json
// inflates to 1.1 GiB (refused), and role marketplace searches and an
// install over a 29 MB CSV and a 27 MB JSON file served on loopback.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/bench_program.hpp"
#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/entity/entity.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace tarsk;
namespace fs = std::filesystem;
using bench::BenchProgram;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A line of /proc/PID/status in bytes ("VmHWM:", "VmRSS:").
std::uint64_t status_bytes(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Sets the peak back to what the program holds now.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A migrated database for the peer to copy, made once.
const fs::path& template_database() {
  static const testing::TempDir dir;
  static const fs::path file = [] {
    const fs::path path = dir / "template.db";
    auto pool = core::open_database(path.string());
    if (!pool) std::abort();
    return path;
  }();
  return file;
}

struct ImportCase {
  const char* name;
  const char* command;
  fs::path path;
  int messages;
};

// The Cherry Studio import of `zip` in this process on a fresh database
// and its floor, in the round's order, into `figures`; false when the
// import failed.
bool cherry_in_process(const fs::path& zip, int round, bench::ImportFigures& figures) {
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(5);
  const core::MasterKey master_key(key_bytes);
  if (figures.floor_first(round)) figures.time_floor();
  auto dir = std::make_unique<testing::TempDir>();
  const fs::path folder = dir->path();
  {
    const core::DbPool pool = bench::fresh_import_database(*dir);
    const auto summary = figures.time_ours([&] {
      return core::import_cherry_studio_backup(pool, master_key, folder / "documents", {zip, true});
    });
    if (!summary || summary->imported_message_count != 4 * bench::kImportConversations)
      return false;
  }
  figures.keep(std::move(dir), folder / "tarsk.db", folder / "documents");
  if (!figures.floor_first(round)) figures.time_floor();
  figures.end_round();
  return true;
}

void BM_ImportsThroughTheBridgeBesideBulkInsert(benchmark::State& state) {
  const bench::ImportInputs inputs;
  const testing::TempDir cherry_input;
  const fs::path cherry_zip =
      bench::write_cherry_data_zip(cherry_input.path(), bench::kImportConversations);
  const core::PoolOptions pool;
  bench::LinePeer peer({"python3", testing::source_dir() + "/bench/import_peer.py",
                        std::to_string(core::entity::kInsertManyRows),
                        std::to_string(pool.page_cache_kib),
                        std::to_string(pool.busy_timeout.count())});
  if (!peer.started()) {
    state.SkipWithError("the python3 peer did not start");
    return;
  }
  constexpr std::size_t kCases = 3;
  const ImportCase cases[kCases] = {
      {"Kelivo zip, 10,000 conversations, 40,000 messages, 500 files, through the bridge",
       "import_kelivo_backup", inputs.kelivo_zip(), 4 * bench::kImportConversations},
      {"ChatGPT export, 10,000 conversations, 40,000 messages, through the bridge",
       "import_chatgpt_export", inputs.chatgpt_file(), 4 * bench::kImportConversations},
      {"Cherry Studio data.json zip, 10,000 topics, 40,000 messages, through the bridge",
       "import_cherry_studio_backup", cherry_zip, 4 * bench::kImportConversations},
  };
  bench::ImportFigures figures[kCases];
  bench::Samples theirs[kCases];
  bench::ImportFigures in_process;
  fs::path last_database[kCases];
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (std::size_t i = 0; i < kCases; ++i) {
        const ImportCase& c = cases[i];
        // The sides in this round's order (0 ours, 1 the C++ floor, 2 the
        // python3 peer), rotating by round; the floors never before the
        // first import.
        std::vector<int> sides = {0, 1, 2};
        std::rotate(sides.begin(), sides.begin() + round % 3, sides.end());
        if (last_database[i].empty()) {
          sides.erase(std::find(sides.begin(), sides.end(), 0));
          sides.insert(sides.begin(), 0);
        }
        for (const int side : sides) {
          if (side == 1) {
            figures[i].time_floor();
            continue;
          }
          if (side == 2) {
            const testing::TempDir out;
            const auto seconds =
                peer.ask_number("insert " + template_database().string() + " " +
                                last_database[i].string() + " " + (out / "peer.db").string());
            if (!seconds) {
              state.SkipWithError("the python3 peer failed");
              return;
            }
            theirs[i].add(*seconds * 1e3);
            continue;
          }
          auto home = std::make_unique<testing::TempDir>();
          {
            BenchProgram program(home->path());
            if (!program.wait_first_answer("get_settings", "{}")) {
              state.SkipWithError("tarsk did not answer");
              return;
            }
            const std::string body =
                R"({"path":")" + c.path.string() + R"(","options":{"importProviderKeys":true}})";
            const auto reply = figures[i].time_ours([&] { return program.call(c.command, body); });
            if (reply.status != 200 ||
                reply.body.find(fmt::format(R"("importedMessageCount":{})", c.messages)) ==
                    std::string::npos) {
              std::fprintf(stderr, "%d %s\n", reply.status, reply.body.substr(0, 300).c_str());
              state.SkipWithError("the import failed");
              return;
            }
          }
          const fs::path folder = home->path();
          last_database[i] = folder / ".tarsk" / "tarsk.db";
          figures[i].keep(std::move(home), last_database[i], folder / "Documents" / "tarsk");
        }
        figures[i].end_round();
        if (c.command == std::string_view("import_cherry_studio_backup") &&
            !cherry_in_process(c.path, round, in_process)) {
          state.SkipWithError("the Cherry Studio import in process failed");
          return;
        }
      }
    }
  }
  for (std::size_t i = 0; i < kCases; ++i) {
    figures[i].print(cases[i].name, "its rows and files written again in C++");
    bench::print_side_by_side(cases[i].name, figures[i].ours(),
                              "python3 sqlite3 writing its rows 256 to an INSERT", theirs[i], "ms");
  }
  in_process.print("Cherry Studio data.json zip, the same rounds in process",
                   "its rows and files written again in C++");
  std::fprintf(stderr,
               "Cherry Studio data.json zip: through the bridge over in process (medians) %.2f\n",
               figures[2].ours().median() / in_process.ours().median());
  const char* const keys[kCases] = {"kelivo", "chatgpt", "cherry"};
  for (std::size_t i = 0; i < kCases; ++i) {
    const std::string key = keys[i];
    state.counters[key + "_ms"] = figures[i].ours().median();
    state.counters[key + "_floor_ratio"] = figures[i].ours().median() / figures[i].floor().median();
    state.counters[key + "_round_ratio"] = figures[i].ratio().median();
    state.counters[key + "_python_ratio"] = figures[i].ours().median() / theirs[i].median();
  }
  state.counters["cherry_in_process_round_ratio"] = in_process.ratio().median();
  state.counters["cherry_bridge_over_in_process"] =
      figures[2].ours().median() / in_process.ours().median();
}
BENCHMARK(BM_ImportsThroughTheBridgeBesideBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// The memory figures of one command: the peak over it and what stays.
void print_memory(const std::string& name, std::uint64_t input_bytes, std::uint64_t idle,
                  std::uint64_t peak, std::uint64_t after, const std::string& answer) {
  std::fprintf(stderr,
               "%s: input %.1f MiB; idle %.1f MiB, peak %.1f MiB (%.2f x the input over idle), "
               "%.1f MiB after; %s; %s\n",
               name.c_str(), mib(input_bytes), mib(idle), mib(peak),
               input_bytes == 0 ? 0.0
                                : static_cast<double>(peak > idle ? peak - idle : 0) /
                                      static_cast<double>(input_bytes),
               mib(after), answer.c_str(), bench::load_average_text().c_str());
}

// Runs one command with the peak reset first; prints its figures.
void measure(BenchProgram& program, const std::string& name, std::uint64_t input_bytes,
             const std::string& command, const std::string& body) {
  // Let what the last command freed settle back first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t idle = status_bytes(program.pid(), "VmRSS:");
  reset_peak(program.pid());
  const auto began = std::chrono::steady_clock::now();
  const auto reply = program.call(command, body);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  const std::uint64_t peak = status_bytes(program.pid(), "VmHWM:");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t after = status_bytes(program.pid(), "VmRSS:");
  print_memory(
      name, input_bytes, idle, peak, after,
      fmt::format("status {} in {:.0f} ms: {}", reply.status, ms, reply.body.substr(0, 120)));
}

// A velmora CSV and a qandor JSON list of about `bytes` each, their prompts
// some 2 KiB.
std::string marketplace_csv(std::size_t bytes) {
  std::string out = "act,prompt,for_devs,type\n";
  const std::string prompt(2000, 'p');
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("Role {},\"Act as role {}, {}\",{},TEXT\n", i, i, prompt,
                       i % 2 == 0 ? "TRUE" : "FALSE");
  }
  return out;
}
std::string marketplace_json(std::size_t bytes) {
  std::string out = "[";
  const std::string prompt(2000, 'p');
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format(R"({}{{"act":"角色 {}","prompt":"扮演 {} {}"}})", i == 0 ? "" : ",", i, i,
                       prompt);
  }
  return out + "]";
}

void BM_ImportAndMarketplacePeakMemory(benchmark::State& state) {
  testing::TempDir inputs;
  const fs::path large = inputs / "conversations.json";
  bench::write_chatgpt_export(large, 120'000, 170);
  const auto zipped = testing::run_command("cd " + testing::shell_quote(inputs.path().string()) +
                                           " && zip -q export.zip conversations.json");
  if (zipped.exit_code != 0) std::abort();
  // 1.1 GiB of white space in a zip a few megabytes long.
  const auto bomb =
      testing::run_command("cd " + testing::shell_quote(inputs.path().string()) +
                           " && python3 -c \"import zipfile\n"
                           "with zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "  with z.open('conversations.json', 'w', force_zip64=True) as f:\n"
                           "    f.write(b'[')\n"
                           "    for _ in range(1126): f.write(b' ' * (1 << 20))\n"
                           "    f.write(b']')\n\"");
  if (bomb.exit_code != 0) std::abort();

  const std::string csv = marketplace_csv(29'000'000);
  const std::string json = marketplace_json(27'000'000);
  testing::FakeHttpServer server([&](testing::FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      const bool is_csv = request->target.ends_with(".csv");
      if (!connection.respond(200, is_csv ? csv : json,
                              {{"Content-Type", is_csv ? "text/csv" : "application/json"}}))
        return;
    }
  });
  server.keep_requests(false);

  for (auto _ : state) {
    testing::TempDir home;
    BenchProgram program(home.path(),
                         {{"TARSK_ROLE_MARKETPLACE_VELMORA_URL", server.url("/prompts.csv")},
                          {"TARSK_ROLE_MARKETPLACE_QANDOR_URL", server.url("/prompts-zh.json")}});
    if (!program.wait_first_answer("get_settings", "{}")) {
      state.SkipWithError("tarsk did not answer");
      return;
    }
    const auto import_body = [](const fs::path& path) {
      return R"({"path":")" + path.string() + R"("})";
    };
    measure(program, "ChatGPT export as JSON, 120,000 conversations", fs::file_size(large),
            "import_chatgpt_export", import_body(large));
    testing::TempDir second_home;
    BenchProgram fresh(second_home.path());
    if (!fresh.wait_first_answer("get_settings", "{}")) {
      state.SkipWithError("tarsk did not answer");
      return;
    }
    measure(fresh, "ChatGPT export as a zip, 120,000 conversations",
            fs::file_size(inputs / "export.zip"), "import_chatgpt_export",
            import_body(inputs / "export.zip"));
    measure(fresh, "ChatGPT zip whose conversations.json inflates to 1.1 GiB",
            fs::file_size(inputs / "bomb.zip"), "import_chatgpt_export",
            import_body(inputs / "bomb.zip"));
    measure(program, "search_role_marketplace, velmora CSV", csv.size(), "search_role_marketplace",
            R"({"sourceId":"velmora","query":"role 1"})");
    measure(program, "install_role, velmora CSV", csv.size(), "install_role",
            R"({"sourceKind":"velmora","sourceRef":"velmora://role-9000"})");
    measure(program, "search_role_marketplace, qandor-zh JSON", json.size(),
            "search_role_marketplace", R"({"sourceId":"qandor-zh","query":"角色 1"})");
  }
}
BENCHMARK(BM_ImportAndMarketplacePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
