/*
 * Builds home folders with a long, repeatable chat history, keeps them in a cache folder and hands
 * out the originals or copies. A request goes through history_home, which looks in a table in
 * memory, then for a finished folder on disk, and only then calls make. There BenchProgram sets up
 * the home first, because write_history inserts into tables that must already exist, with texts
 * drawn from TextMaker. The marker file "complete" is written last and is what later runs go by.
 * The copy functions take the same path and then duplicate the result.
 */
#include "bench/million_home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "bench/bench_program.hpp"

namespace tarsk::bench {
namespace {

namespace fs = std::filesystem;

// Bump when the content changes, so that an old cache is not taken for it.
constexpr std::string_view kVersion = "million-home-v1";

// Common words first: the draw below favours the front of the list, and the
// made-up words behind them give the long tail a real vocabulary has.
constexpr std::array kCommonWords = {
    "the",      "of",      "and",       "to",       "a",       "in",       "is",
    "that",     "for",     "it",        "as",       "with",    "be",       "on",
    "not",      "this",    "are",       "by",       "can",     "you",      "or",
    "from",     "have",    "an",        "which",    "if",      "will",     "more",
    "when",     "use",     "your",      "also",     "one",     "data",     "value",
    "function", "example", "file",      "time",     "first",   "would",    "code",
    "should",   "then",    "other",     "there",    "each",    "because",  "error",
    "system",   "model",   "change",    "result",   "return",  "list",     "number",
    "string",   "request", "server",    "user",     "table",   "query",    "index",
    "question", "answer",  "problem",   "approach", "simple",  "memory",   "thread",
    "update",   "version", "option",    "create",   "method",  "class",    "object",
    "type",     "call",    "output",    "input",    "network", "database", "performance",
    "test",     "case",    "step",      "point",    "work",    "need",     "make",
    "like",     "just",    "into",      "about",    "only",    "some",     "these",
    "could",    "what",    "how",       "we",       "they",    "their",    "them",
    "here",     "where",   "why",       "does",     "done",    "used",     "using",
    "because",  "between", "without",   "within",   "through", "after",    "before",
    "garden",   "river",   "mountain",  "kitchen",  "recipe",  "travel",   "history",
    "science",  "music",   "letter",    "story",    "market",  "budget",   "health",
    "weather",  "project", "meeting",   "schedule", "design",  "language", "translate",
    "summary",  "chapter", "paragraph", "sentence", "explain", "compare",  "improve",
};

// The seed is fixed, so the same build draws the same texts on each run. A change to the number or
// order of the draws alters all text after it, while a cached home keeps the old text until
// kVersion changes.
class TextMaker {
 public:
  TextMaker() : rng_(20260101) {
    // 6,000 made-up words of two to four syllables.
    constexpr std::array syllables = {"ka",  "lo",  "mi",  "ren", "tas", "vo",  "del",
                                      "sun", "pra", "ix",  "mor", "et",  "bal", "qui",
                                      "zen", "ar",  "ost", "lin", "ve",  "dra"};
    std::uniform_int_distribution<int> count(2, 4);
    std::uniform_int_distribution<std::size_t> pick(0, syllables.size() - 1);
    // Repeats are not filtered out, so the list can hold fewer than 6,000 distinct words.
    for (int i = 0; i < 6000; ++i) {
      std::string word;
      for (int s = count(rng_); s > 0; --s) word += syllables[pick(rng_)];
      tail_.push_back(std::move(word));
    }
  }

  // About `words` words in sentences, with the given extra text spliced in.
  std::string text(int words, std::string_view extra = {}) {
    std::string out;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> sentence(6, 18);
    // -1 matches no word index, so nothing is spliced without an extra. Otherwise the extra goes
    // in before word words / 2: for 20 words, after the first ten. It uses no random draw and does
    // not count towards the sentence length.
    const int splice_at = extra.empty() ? -1 : words / 2;
    int left_in_sentence = sentence(rng_);
    bool capital = true;
    for (int w = 0; w < words; ++w) {
      if (w == splice_at) {
        out += extra;
        out += ' ';
      }
      // Four draws in five from the common words, skewed to the front.
      std::string_view word;
      // Powers of a draw below 1 crowd towards index 0 and stay inside the list. With u = 0.5 the
      // common words are entered a quarter of the way in, and the 6,000 made-up ones at 750, an
      // eighth.
      const double u = unit(rng_);
      if (unit(rng_) < 0.8) {
        word = kCommonWords[static_cast<std::size_t>(u * u * kCommonWords.size())];
      } else {
        word = tail_[static_cast<std::size_t>(u * u * u * static_cast<double>(tail_.size()))];
      }
      if (capital) {
        // Works because both word lists hold only lower-case ASCII words.
        out += static_cast<char>(word[0] - 'a' + 'A');
        out.append(word.substr(1));
        capital = false;
      } else {
        out.append(word);
      }
      if (--left_in_sentence == 0) {
        out += unit(rng_) < 0.85 ? ". " : "? ";
        left_in_sentence = sentence(rng_);
        capital = true;
      } else {
        out += unit(rng_) < 0.08 ? ", " : " ";
      }
    }
    // A space follows each word, so the character replaced here is that space and no letter is
    // lost.
    if (!out.empty()) out.back() = '.';
    return out;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> tail_;
};

}  // namespace

fs::path bench_cache_folder() {
  const char* set = std::getenv("TARSK_BENCH_CACHE");
  return fs::absolute(set != nullptr && *set != '\0' ? fs::path(set) : fs::path(".cache/bench"));
}

// Ids count from zero on each call, so two calls on one database would write the same ids. The
// product of the two counts must fit an int.
bool write_history(const fs::path& database, int conversations, int per_conversation) {
  auto conn = base::sqlite::Connection::open(database);
  if (!conn) return false;
  (void)conn->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
  auto tx = base::sqlite::Transaction::begin_immediate(*conn);
  auto conversation = conn->prepare(
      "INSERT INTO conversations (id, title, model_id, provider_id, message_count, created_at, "
      "updated_at, is_pinned, sort_order, temperature) "
      "VALUES (?1, ?2, 'gpt-4o', 'openai', ?3, ?4, ?5, ?6, ?7, 0.7)");
  auto message = conn->prepare(
      "INSERT INTO messages (id, conversation_id, role, content, attachments, parent_message_id, "
      "version_index, is_active, status, created_at, provider_id, model_id) "
      "VALUES (?1, ?2, ?3, ?4, '[]', ?5, 0, 1, 'complete', ?6, ?7, ?8)");
  if (!tx || !conversation || !message) return false;

  TextMaker maker;
  const int total = conversations * per_conversation;
  // Which messages carry the marked texts: spread evenly, away from each
  // other.
  auto marked = [&](int index, int count, int offset) {
    // With 1,000,000 messages and a count of 2,500 the step is 400, so offset 13 marks 387, 787
    // and so on. A larger history widens the step and keeps the count. The max avoids a modulo by
    // zero when total is below count; every message is then marked.
    return (index + offset) % std::max(1, total / count) == 0;
  };
  const std::int64_t start = 1'700'000'000'000;
  for (int c = 0; c < conversations; ++c) {
    const std::string cid = fmt::format("conv-{:05}", c);
    std::string title = maker.text(4);
    // Drops the closing full stop. Four words cannot complete a sentence of at least six, so no
    // other sentence end is left in the title.
    title.pop_back();
    // 10,000 conversations give a step of 500: titles 7, 507 and so on, 20 in all. Below 160
    // conversations the step is at most 7, the remainder is never 7, and no title is marked.
    if (c % std::max(1, conversations / 20) == 7) title += std::string(" and the Harbour Lights");
    const std::int64_t created = start + std::int64_t{c} * 3'600'000;
    // One message step after the last message, whose time is created + (per_conversation - 1) *
    // 60,000.
    const std::int64_t updated = created + std::int64_t{per_conversation} * 60'000;
    if (!conversation->bind_all(cid, title, std::int64_t{per_conversation}, created, updated,
                                std::int64_t{c % 97 == 0}, std::int64_t{-c}) ||
        !conversation->run())
      return false;
    // SQLite takes new bindings only on a statement that has been reset.
    conversation->reset();
    std::string parent;
    for (int m = 0; m < per_conversation; ++m) {
      const int index = c * per_conversation + m;
      const bool user = m % 2 == 0;
      std::string extra;
      if (marked(index, kMillionPhraseMessages, 13)) extra = "near the harbour lights at dusk";
      if (marked(index, kMillionRareWordMessages, 4'321)) extra += " a quillwort grows there";
      if (marked(index, 20, 777))
        extra += "\n```\nconst logo = \"data:image/png;base64,iVBORw0KGgo=\";\n```\n";
      const std::string id = fmt::format("msg-{:07}", index);
      std::optional<std::string> parent_id;
      // An assistant message points to the user message just before it; user messages have no
      // parent. Message 0 is a user's, so parent is set before it is first read.
      if (!user) parent_id = parent;
      if (!message->bind_all(id, cid, user ? "user" : "assistant",
                             maker.text(user ? 20 : 100, extra), parent_id,
                             created + std::int64_t{m} * 60'000,
                             user ? std::optional<std::string>() : std::optional("openai"),
                             user ? std::optional<std::string>() : std::optional("gpt-4o")) ||
          !message->run())
        return false;
      message->reset();
      if (user) parent = id;
    }
  }
  if (!tx->commit()) return false;
  // Run after the commit, because a checkpoint cannot run inside the write transaction. It moves
  // the WAL's content into the database file and empties the WAL.
  return conn->execute("PRAGMA wal_checkpoint(TRUNCATE);").has_value();
}

namespace {

std::optional<fs::path> make(const fs::path& folder, int conversations) {
  std::error_code ignored;
  // Clears what an interrupted run left behind, so that the inserts start from a new database.
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  {
    // The program makes the schema and the master key.
    BenchProgram first(folder);
    // Waits until the program is ready, then the block's end destroys it before write_history
    // opens the database.
    if (!first.wait_ready()) return std::nullopt;
  }
  const int messages = conversations * kMillionMessagesPerConversation;
  std::fprintf(stderr, "history home: writing %d messages into %s (once)\n", messages,
               folder.c_str());
  const auto began = std::chrono::steady_clock::now();
  if (!write_history(folder / ".tarsk" / "tarsk.db", conversations,
                     kMillionMessagesPerConversation))
    return std::nullopt;
  std::fprintf(stderr, "history home: made in %.0f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  fs::remove(folder / "bench.log", ignored);
  // Must stay the last step: history_home accepts any folder that has this file. Only its
  // existence is checked there; the version is told apart by the folder's name.
  std::ofstream(folder / "complete") << kVersion << "\n";
  return folder;
}

// The target folder must exist, as fs::copy creates only the last directory of a path. Files
// already in its .tarsk are overwritten, but one already in Documents makes the copy fail.
std::optional<fs::path> copy_home(const std::optional<fs::path>& home, const fs::path& folder) {
  if (!home) return std::nullopt;
  std::error_code error;
  fs::copy(*home / ".tarsk", folder / ".tarsk",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
  // Skipped after a failed first copy, as a second call would overwrite its error.
  if (!error && fs::exists(*home / "Documents"))
    fs::copy(*home / "Documents", folder / "Documents", fs::copy_options::recursive, error);
  if (error) {
    std::fprintf(stderr, "history home: copy failed: %s\n", error.message().c_str());
    return std::nullopt;
  }
  return folder;
}

}  // namespace

std::optional<fs::path> history_home(int conversations) {
  static std::mutex mutex;
  static std::map<int, std::optional<fs::path>> made;
  // Held while the home is made, so a second thread waits for the result instead of building in
  // the same folder.
  std::lock_guard lock(mutex);
  if (auto found = made.find(conversations); found != made.end()) return found->second;
  // The million's folder keeps the name it had before other sizes.
  const fs::path folder =
      bench_cache_folder() / (conversations == kMillionConversations
                                  ? std::string(kVersion)
                                  : std::string(kVersion) + "-" + std::to_string(conversations));
  std::optional<fs::path> home;
  if (fs::exists(folder / "complete")) {
    home = folder;
  } else {
    home = make(folder, conversations);
    if (!home) std::fprintf(stderr, "history home: could not be made in %s\n", folder.c_str());
  }
  // A failure is stored too, so later calls in this process return none at once instead of trying
  // again.
  made.emplace(conversations, home);
  return home;
}

std::optional<fs::path> million_home() { return history_home(kMillionConversations); }

std::optional<fs::path> copy_million_home(const fs::path& folder) {
  return copy_home(million_home(), folder);
}

std::optional<fs::path> copy_history_home(const fs::path& folder, int conversations) {
  return copy_home(history_home(conversations), folder);
}

}  // namespace tarsk::bench
