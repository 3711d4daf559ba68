// The chat-history imports on inputs shaped as users' own
// (core/testing/real_shaped_exports.hpp: long messages with code fences,
// escapes and non-ASCII text, regenerated replies, tool messages, many
// attached files), beside the small shapes of chat_import_bench.cpp and
// cherry_import_bench.cpp, each beside the floor it sits on (its rows and
// files written again, bench/import_bench_support.hpp):
// - a ChatGPT conversations.json of more than 200 MB, imported with
//   `import_chatgpt_export_work`;
// - a Kelivo backup zip whose chats.json passes 64 MiB (some 240 MB, as a
//   long history is), with 1,200 attached files, imported with
//   `import_kelivo_backup`;
// - a Cherry Studio backup zip of 15,000 topics (some 60,000 messages) and
//   1,000 files, imported with `import_cherry_studio_backup`.
// Each input is made when its benchmark first needs it (never committed;
// TARSK_REAL_SHAPE_DIR keeps them in that folder for the next run).
// Rounds are interleaved (the import first in even rounds, its floor first
// in odd ones, each import on a fresh database; TARSK_REAL_SHAPE_ROUNDS of
// them, 3 by default); printed are both sides' minimum and median, the
// ratio of the medians and the rounds' own ratios. The floor copies the
// rows by INSERT ... SELECT (bench/import_bench_support.hpp), a lower bound
// of the rows' writing whichever way the import writes them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/json/value.hpp"
#include "bench/child_cost.hpp"
#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/repo/import/chatgpt_export_import.hpp"
#include "core/repo/import/chatgpt_quick_read.hpp"
#include "core/repo/import/cherry_data.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "core/repo/import/kelivo_chats.hpp"
#include "core/repo/import/kelivo_import.hpp"
#include "core/testing/real_shaped_exports.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;
namespace shapes = core::import_testing;

constexpr std::size_t kChatGptBytes = std::size_t{210} << 20;
constexpr std::size_t kKelivoChatsBytes = std::size_t{230} << 20;
constexpr std::size_t kKelivoFiles = 1200;
constexpr std::size_t kCherryTopics = 15'000;
constexpr std::size_t kCherryFiles = 1000;
constexpr std::size_t kCherryPeakTopics = 20'600;

int rounds() {
  const char* text = std::getenv("TARSK_REAL_SHAPE_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& zip) {
  const auto zipped = tarsk::testing::run_command(
      "cd " + tarsk::testing::shell_quote(folder.string()) + " && zip -qr " +
      tarsk::testing::shell_quote(zip.string()) + " .");
  if (zipped.exit_code != 0) std::abort();
}

// A file's bytes, read in one call.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) std::abort();
  return bytes;
}

// Whether data.json reads on the quick path in pieces, as the import reads
// it from its stream.
bool read_in_pieces(const std::string& data) {
  base::json::JsonPieces pieces(data, data.capacity(), core::kMaxQuickCherryElementBytes);
  return core::decode_cherry_data_json_in_pieces(pieces).has_value();
}

// The inputs, each made on first use and kept for the process, in one
// folder; each says whether the quick readers take it whole (else the
// strict reader reads it, and the figures are the strict reader's).
class Inputs {
 public:
  Inputs() {
    const char* kept = std::getenv("TARSK_REAL_SHAPE_DIR");
    if (kept != nullptr && *kept != '\0') {
      kept_ = std::filesystem::absolute(kept);
      std::filesystem::create_directories(*kept_);
    }
  }

  const std::filesystem::path& dir() const { return kept_ ? *kept_ : dir_.path(); }

  const shapes::ExportCounts& chatgpt() {
    if (!chatgpt_) {
      chatgpt_ = made("chatgpt", [&] {
        return shapes::write_real_chatgpt_export(dir() / "conversations.json", kChatGptBytes);
      });
      std::FILE* file = std::fopen((dir() / "conversations.json").c_str(), "rb");
      if (file == nullptr) std::abort();
      const base::json::TextSource source = [&](std::span<char> out) {
        return std::fread(out.data(), 1, out.size(), file);
      };
      const core::ChatGptQuickRead quick = core::read_chatgpt_list_quickly(
          source, [](core::ChatGptConversation&&, std::size_t) { return core::Result<void>(); });
      std::fclose(file);
      std::fprintf(stderr,
                   "real-shaped ChatGPT export: %.1f MB, %zu conversations, %zu messages; read "
                   "whole by the quick reader: %s\n",
                   static_cast<double>(chatgpt_->bytes) / 1e6, chatgpt_->conversations,
                   chatgpt_->messages,
                   quick.end == core::ChatGptQuickRead::End::Read ? "yes" : "NO");
    }
    return *chatgpt_;
  }

  const shapes::ExportCounts& kelivo() {
    if (!kelivo_) {
      kelivo_ = made("kelivo", [&] {
        const auto counts =
            shapes::write_real_kelivo_backup(dir() / "kelivo", kKelivoChatsBytes, kKelivoFiles);
        zip_folder(dir() / "kelivo", dir() / "kelivo.zip");
        return counts;
      });
      const std::string chats = read_whole(dir() / "kelivo" / "chats.json");
      std::fprintf(stderr,
                   "real-shaped Kelivo backup: chats.json %.1f MB, %zu conversations, %zu "
                   "messages, %zu files; read whole by the quick reader: %s\n",
                   static_cast<double>(chats.size()) / 1e6, kelivo_->conversations,
                   kelivo_->messages, kelivo_->files,
                   core::decode_kelivo_chats_in_elements_for_testing(chats) ? "yes" : "NO");
    }
    return *kelivo_;
  }

  // The same shape, of some 200 MB (without files: the peak is the
  // records').
  const shapes::ExportCounts& cherry_peak() {
    if (!cherry_peak_) {
      cherry_peak_ = made("cherry-peak", [&] {
        const auto counts = shapes::write_real_cherry_backup(dir() / "cherry-peak",
                                                             kCherryPeakTopics, 4, kCherryFiles);
        zip_folder(dir() / "cherry-peak", dir() / "cherry-peak.zip");
        return counts;
      });
    }
    return *cherry_peak_;
  }

  const shapes::ExportCounts& cherry() {
    if (!cherry_) {
      cherry_ = made("cherry", [&] {
        const auto counts =
            shapes::write_real_cherry_backup(dir() / "cherry", kCherryTopics, 4, kCherryFiles);
        zip_folder(dir() / "cherry", dir() / "cherry.zip");
        return counts;
      });
      const std::string data = read_whole(dir() / "cherry" / "data.json");
      std::fprintf(
          stderr,
          "real-shaped Cherry Studio backup: data.json %.1f MB, %zu topics, %zu "
          "messages, %zu files (%zu named by a message); read in pieces by the quick reader: "
          "%s\n",
          static_cast<double>(cherry_->bytes) / 1e6, cherry_->conversations, cherry_->messages,
          kCherryFiles, cherry_->files, read_in_pieces(data) ? "yes" : "NO");
    }
    return *cherry_;
  }

 private:
  // What `make` makes, or what an earlier run kept (its counts noted in
  // "<name>.counts" once it was made whole).
  template <typename Make>
  shapes::ExportCounts made(const std::string& name, Make&& make) {
    const auto noted = dir() / (name + ".counts");
    shapes::ExportCounts counts;
    if (kept_ && std::filesystem::exists(noted)) {
      std::ifstream in(noted);
      if (in >> counts.bytes >> counts.conversations >> counts.messages >> counts.files)
        return counts;
    }
    counts = make();
    if (kept_) {
      std::ofstream(noted) << counts.bytes << ' ' << counts.conversations << ' ' << counts.messages
                           << ' ' << counts.files << '\n';
    }
    return counts;
  }

  tarsk::testing::TempDir dir_;
  std::optional<std::filesystem::path> kept_;
  std::optional<shapes::ExportCounts> chatgpt_, kelivo_, cherry_, cherry_peak_;
};

Inputs& inputs() {
  static Inputs* made = new Inputs();
  return *made;
}

const core::MasterKey& master_key() {
  static const core::MasterKey key = [] {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(5);
    return core::MasterKey(bytes);
  }();
  return key;
}

// Times `import` (on a fresh database, giving its summary or error) and
// its floor, round after round, and prints the figures under `name`; the
// benchmark fails when an import fails or `counts_right(summary)` does not
// hold.
template <typename Import, typename Check>
void time_rounds(benchmark::State& state, const std::string& name, const char* floor,
                 Import&& import, Check&& counts_right) {
  bench::ImportFigures figures;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      if (figures.floor_first(round)) figures.time_floor();
      auto dir = std::make_unique<tarsk::testing::TempDir>();
      const std::filesystem::path folder = dir->path();
      {
        const core::DbPool pool = bench::fresh_import_database(*dir);
        const auto summary = figures.time_ours([&] { return import(pool, folder / "documents"); });
        if (!summary || !counts_right(*summary)) {
          std::fprintf(stderr, "%s\n",
                       summary ? base::json::compact(core::import_summary_to_json(*summary)).c_str()
                               : summary.error().display().c_str());
          state.SkipWithError("the import failed");
          return;
        }
      }
      figures.keep(std::move(dir), folder / "tarsk.db", folder / "documents");
      if (!figures.floor_first(round)) figures.time_floor();
      figures.end_round();
    }
  }
  figures.print(name, floor);
  state.counters["ms"] = figures.ours().median();
  state.counters["floor_ms"] = figures.floor().median();
  state.counters["ratio"] = figures.ours().median() / figures.floor().median();
  state.counters["round_ratio"] = figures.ratio().median();
}

void BM_RealShapedKelivoImportBesideBulkInsert(benchmark::State& state) {
  const shapes::ExportCounts counts = inputs().kelivo();
  time_rounds(
      state,
      fmt::format("Kelivo zip, real-shaped, chats.json {:.0f} MB, {} files",
                  static_cast<double>(counts.bytes) / 1e6, counts.files),
      "its rows and files written again",
      [&](const core::DbPool& pool, const std::filesystem::path& documents) {
        return core::import_kelivo_backup(pool, master_key(), documents,
                                          {inputs().dir() / "kelivo.zip", true});
      },
      [&](const core::KelivoImportSummary& summary) {
        return summary.imported_conversation_count == counts.conversations &&
               summary.imported_file_count == counts.files;
      });
}

void BM_RealShapedChatGptImportBesideBulkInsert(benchmark::State& state) {
  const shapes::ExportCounts counts = inputs().chatgpt();
  time_rounds(
      state,
      fmt::format("ChatGPT export, real-shaped, {:.0f} MB",
                  static_cast<double>(counts.bytes) / 1e6),
      "its rows written again",
      [&](const core::DbPool& pool, const std::filesystem::path& documents) {
        return core::import_chatgpt_export_work(pool, documents,
                                                inputs().dir() / "conversations.json");
      },
      [&](const core::ChatGptImportSummary& summary) {
        return summary.imported_conversation_count == counts.conversations;
      });
}

void BM_RealShapedCherryImportBesideBulkInsert(benchmark::State& state) {
  const shapes::ExportCounts counts = inputs().cherry();
  time_rounds(
      state,
      fmt::format("Cherry Studio zip, real-shaped, data.json {:.0f} MB, {} messages, {} files",
                  static_cast<double>(counts.bytes) / 1e6, counts.messages, kCherryFiles),
      "its rows and files written again",
      [&](const core::DbPool& pool, const std::filesystem::path& documents) {
        return core::import_cherry_studio_backup(pool, master_key(), documents,
                                                 {inputs().dir() / "cherry.zip", true});
      },
      [&](const core::ImportSummary& summary) {
        return summary.imported_conversation_count == counts.conversations &&
               summary.imported_file_count == kCherryFiles;
      });
}

// What a Cherry Studio import holds at its peak, against its data.json
// (goal: at most twice it): a zip whose data.json holds some 200 MB of the
// real shape, imported in a child process of its own (forked, on a fresh
// database), round after round; its peak resident memory above what the
// process held when it was forked.
void BM_RealShapedCherryImportPeak(benchmark::State& state) {
  const shapes::ExportCounts& counts = inputs().cherry_peak();
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      // The child's peak above its resident memory at its start, which is
      // the parent's at the fork (its peak, grown while the input was made,
      // is not).
      int fds[2];
      if (::pipe(fds) != 0) std::abort();
      const bench::ChildCost cost = bench::in_child([&] {
        ::close(fds[0]);
        const std::uint64_t start_kib = bench::status_kib("VmRSS:");
        tarsk::testing::TempDir dir;
        const core::DbPool pool = bench::fresh_import_database(dir);
        const auto summary = core::import_cherry_studio_backup(
            pool, master_key(), dir / "documents", {inputs().dir() / "cherry-peak.zip", true});
        if (!summary) std::fprintf(stderr, "%s\n", summary.error().display().c_str());
        const std::uint64_t rise_kib = bench::status_kib("VmHWM:") - start_kib;
        const bool sent = ::write(fds[1], &rise_kib, sizeof rise_kib) == sizeof rise_kib;
        return sent && summary && summary->imported_conversation_count == counts.conversations ? 0
                                                                                               : 1;
      });
      ::close(fds[1]);
      std::uint64_t rise_kib = 0;
      const bool read = ::read(fds[0], &rise_kib, sizeof rise_kib) == sizeof rise_kib;
      ::close(fds[0]);
      if (!read) std::abort();
      ratios.push_back(static_cast<double>(rise_kib) * 1024 / static_cast<double>(counts.bytes));
      std::fprintf(stderr, "  round %d: peak %.0f MiB above the start, %.2f x data.json, %.1f s\n",
                   round + 1, static_cast<double>(rise_kib) / 1024, ratios.back(), cost.seconds);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  std::fprintf(stderr,
               "Cherry Studio zip, real-shaped, data.json %.0f MB, %zu messages: peak %.2f-%.2f x "
               "data.json (median %.2f; goal at most 2)\n",
               static_cast<double>(counts.bytes) / 1e6, counts.messages, ratios.front(),
               ratios.back(), ratios[ratios.size() / 2]);
  state.counters["peak_ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_RealShapedKelivoImportBesideBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealShapedChatGptImportBesideBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealShapedCherryImportBesideBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RealShapedCherryImportPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
