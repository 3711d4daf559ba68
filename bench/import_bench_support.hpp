#pragma once

// What the chat-history import benchmarks share: their inputs (a Kelivo
// backup, a ChatGPT export, a Cherry Studio data.json zip), a fresh database
// and the floor every import sits on: the rows an import stored
// (conversations, stored files, messages) written again into a fresh
// database of the same schema, its full-text trigger on, as the import
// writes them (many rows to an INSERT, entity::insert_many) in one
// transaction, and the attachment files it stored written again, each
// flushed to stable storage and its folder once; no reading, no
// conversion.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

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

// The floor of the import whose database `imported` is and whose files lie
// under `documents`, timed into `floor`: the files its stored-file rows
// name written again into a fresh folder under the same names (each
// written whole, then each flushed, then each folder flushed once), and
// the conversation, stored-file and message rows it stored (in rowid order)
// written again into a fresh database, table by table, kInsertManyRows rows
// to an INSERT, in one BEGIN IMMEDIATE transaction. Reading the rows and
// the files is not timed.
// Gives the milliseconds taken.
double time_import_floor(const core::DbPool& imported, const std::filesystem::path& documents,
                         Samples& floor);

// An import's figures over interleaved rounds: its times, its floor's, and
// each round's ratio of the two. The two of a round run back to back, so
// that a load that drifts over the run (the machine is shared) sways a
// round's ratio least.
class ImportFigures {
 public:
  // Times the import of a round.
  template <typename Work>
  auto time_ours(Work&& work) {
    Samples one;
    auto result = one.time_ms(std::forward<Work>(work));
    ours_.add(one.min());
    last_ = one.min();
    return result;
  }
  // Times the floor of the import just timed.
  void time_floor(const core::DbPool& imported, const std::filesystem::path& documents) {
    const double floor = time_import_floor(imported, documents, floor_);
    ratio_.add(last_ / floor);
  }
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
  double last_ = 0;
};

// A Cherry Studio data.json zip in `folder` (its path): `topics` topics of
// four messages, each message with one text block, 50 assistants and a
// provider with a key.
std::filesystem::path write_cherry_data_zip(const std::filesystem::path& folder, int topics);

}  // namespace tarsk::bench
