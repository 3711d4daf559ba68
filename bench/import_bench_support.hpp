#pragma once

// What the chat-history import benchmarks share: their inputs (a Kelivo
// backup, a ChatGPT export, a Cherry Studio data.json zip), a fresh database
// and the floor every import sits on: the rows an import stored copied by
// INSERT ... SELECT into a fresh database of the same schema (its full-text
// trigger and indexes firing), table after table, in one transaction, on a
// connection set up as the pool's are; and the attachment files it stored
// written again, each flushed (side by side on eight threads) and each
// folder once: the least a durable write of the same rows and files takes,
// with no reading and no conversion.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::bench {

inline constexpr int kImportConversations = 10'000;
inline constexpr int kImportFiles = 500;

// chats.json of a Kelivo backup: `conversations` conversations of five
// messages each (a question, a failed reply, the question retried, two
// replies: four stored once the retry is merged), every
// conversations / `files`-th naming one of `files` attached images.
inline std::string kelivo_chats(int conversations, int files) {
  std::string listed, messages;
  for (int c = 0; c < conversations; ++c) {
    const std::string id = fmt::format("k{:05}", c);
    listed += fmt::format(R"({}{{"id":"{}","title":"Chat {}","createdAt":"{}"}})",
                          c == 0 ? "" : ",", id, c, 1700000000 + c);
    const std::string marker =
        c % (conversations / files) == 0
            ? fmt::format(" [image:/storage/emulated/0/Kelivo/upload/f{:03}.png]",
                          c / (conversations / files))
            : "";
    messages += fmt::format(
        R"({}{{"id":"{}u","role":"user","content":"question {} about harbour lights{}","conversationId":"{}","timestamp":"{}"}},)"
        R"({{"id":"{}a","role":"assistant","content":"HttpException: 502","conversationId":"{}"}},)"
        R"({{"id":"{}r","role":"user","content":"question {} about harbour lights","conversationId":"{}"}},)"
        R"({{"id":"{}b","role":"assistant","content":"An answer of some length for {}.","conversationId":"{}","providerId":"kp","modelId":"gpt-4o","promptTokens":12,"completionTokens":40,"durationMs":800}},)"
        R"({{"id":"{}c","role":"assistant","content":"A note on {}.","conversationId":"{}","reasoningText":"thinking"}})",
        c == 0 ? "" : ",", id, c, marker, id, 1700000000 + c, id, id, id, c, id, id, c, id, id, c,
        id);
  }
  return R"({"conversations":[)" + listed + R"(],"messages":[)" + messages + "]}";
}

// A ChatGPT conversations.json of `conversations` conversations of four
// messages each (a chain of parents, the last the current node), each
// message's one part padded to at least `text_bytes`; written as it is
// made, so that a large export is never held whole.
inline void write_chatgpt_export(const std::filesystem::path& file, int conversations,
                                 std::size_t text_bytes = 0) {
  std::ofstream out(file, std::ios::binary);
  out << "[";
  const std::string padding(text_bytes, 'x');
  for (int c = 0; c < conversations; ++c) {
    std::string mapping;
    for (int m = 0; m < 4; ++m) {
      mapping += fmt::format(
          R"({}"n{}":{{{}"message":{{"id":"g{}-{}","author":{{"role":"{}"}},"create_time":{},"content":{{"parts":["part {} of {} {}"]}}}}}})",
          m == 0 ? "" : ",", m, m == 0 ? "" : fmt::format(R"("parent":"n{}",)", m - 1), c, m,
          m % 2 == 0 ? "user" : "assistant", 1700000000 + m, m, c, padding);
    }
    out << fmt::format(
        R"({}{{"id":"g{}","title":"Export {}","create_time":{},"current_node":"n3","mapping":{{{}}}}})",
        c == 0 ? "" : ",", c, c, 1700000000 + c, mapping);
  }
  out << "]";
}

// The benchmarks' inputs in a folder of their own: the Kelivo backup of
// 10,000 conversations and 500 files of 2 KiB as a zip, and the ChatGPT
// export of 10,000 conversations as conversations.json.
class ImportInputs {
 public:
  ImportInputs() {
    const auto backup = dir_ / "kelivo";
    testing::write_file(backup / "chats.json", kelivo_chats(kImportConversations, kImportFiles));
    testing::write_file(
        backup / "settings.json",
        R"({"provider_configs_v1":{"kp":{"apiKey":"sk-bench-0123456789abcdef","models":["gpt-4o"]}}})");
    for (int f = 0; f < kImportFiles; ++f) {
      testing::write_file(backup / "upload" / fmt::format("f{:03}.png", f),
                          fmt::format("file {} ", f) + std::string(2048, 'x'));
    }
    const auto zipped = testing::run_command("cd " + testing::shell_quote(backup.string()) +
                                             " && zip -qr ../kelivo.zip .");
    if (zipped.exit_code != 0) std::abort();
    write_chatgpt_export(dir_ / "conversations.json", kImportConversations);
  }
  std::filesystem::path kelivo_zip() const { return dir_ / "kelivo.zip"; }
  std::filesystem::path chatgpt_file() const { return dir_ / "conversations.json"; }

 private:
  testing::TempDir dir_;
};

inline core::DbPool fresh_import_database(const testing::TempDir& dir) {
  auto pool = core::open_database((dir / "tarsk.db").string());
  if (!pool) std::abort();
  return std::move(*pool);
}

// What the floor writes again of one import: the files its stored-file
// rows name (their bytes by storage path), and the tables that hold rows a
// fresh database does not, in an order their foreign keys allow, each with
// whether a fresh database holds rows of it already.
struct ImportFloor {
  std::filesystem::path database;
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, bool>> tables;
};

// The floor of the import whose database is `database` and whose files lie
// under `documents` (read, not timed).
ImportFloor read_import_floor(const std::filesystem::path& database,
                              const std::filesystem::path& documents);

// The floor written (into a fresh folder, the source database kept as it
// is): the files under the same names, each written whole with its
// write-back started, then flushed side by side on eight threads, then each
// folder flushed; and the rows copied table by table in rowid order by
// INSERT ... SELECT in one BEGIN IMMEDIATE transaction. Its milliseconds.
double time_import_floor(const ImportFloor& floor);

// An import's figures over interleaved rounds: its times, its floor's, and
// each round's ratio of the two. A round times the import first in even
// rounds and the floor first in odd ones, the floor then copying the rows
// of the import run last (every run of an input stores the same rows), so
// that neither side always runs after the other; the two run back to back,
// so that a load that drifts over the run (the machine is shared) sways a
// round's ratio least:
//   if (figures.floor_first(round)) figures.time_floor();
//   ... figures.time_ours(import) ... figures.keep(home, database, documents);
//   if (!figures.floor_first(round)) figures.time_floor();
//   figures.end_round();
class ImportFigures {
 public:
  // Times the import of a round.
  template <typename Work>
  auto time_ours(Work&& work) {
    Samples one;
    auto result = one.time_ms(std::forward<Work>(work));
    ours_.add(one.min());
    last_ours_ = one.min();
    return result;
  }
  // Keeps the folder of the import just timed (until the next is kept) and
  // reads what it stored for the floor.
  void keep(std::unique_ptr<testing::TempDir> folder, const std::filesystem::path& database,
            const std::filesystem::path& documents) {
    floor_input_.reset();
    kept_ = std::move(folder);
    floor_input_ = read_import_floor(database, documents);
  }
  bool floor_first(int round) const { return round % 2 == 1 && floor_input_.has_value(); }
  // Times the floor of the import kept last.
  void time_floor() {
    last_floor_ = time_import_floor(*floor_input_);
    floor_.add(last_floor_);
  }
  void end_round() { ratio_.add(last_ours_ / last_floor_); }
  const Samples& ours() const { return ours_; }
  const Samples& floor() const { return floor_; }
  const Samples& ratio() const { return ratio_; }
  // Both sides, the ratio of their medians and the rounds' ratios.
  void print(const std::string& name, const std::string& floor_name) const {
    print_side_by_side(name, ours_, floor_name, floor_, "ms");
    std::fprintf(stderr, "%s: ratio of a round min %.2f median %.2f max %.2f over %zu rounds\n",
                 name.c_str(), ratio_.min(), ratio_.median(), ratio_.max(), ratio_.size());
  }

 private:
  Samples ours_, floor_, ratio_;
  double last_ours_ = 0;
  double last_floor_ = 0;
  std::unique_ptr<testing::TempDir> kept_;
  std::optional<ImportFloor> floor_input_;
};

// A Cherry Studio data.json zip in `folder` (its path): `topics` topics of
// four messages, each message with one text block, 50 assistants and a
// provider with a key.
std::filesystem::path write_cherry_data_zip(const std::filesystem::path& folder, int topics);

}  // namespace tarsk::bench
