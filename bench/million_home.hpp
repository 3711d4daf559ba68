#pragma once

// A large home folder for the benchmarks that need a user's long history:
// 1,000,000 messages in 10,000 conversations (100 turns each, user turns of
// about 20 words and assistant turns of about 100, drawn from a word list
// with a long tail), made once by the real program (schema, master key)
// plus direct inserts, and kept under the benchmark cache folder
// (TARSK_BENCH_CACHE, default ".cache/bench") for later runs.
//
// Marked texts, for the search benchmarks:
//   - kMillionPhrase ("harbour lights") in 2,500 messages and 20 titles;
//   - kMillionRareWord ("quillwort") in 50 messages;
//   - "data:image/png;base64," inside a fenced code block in 20 messages
//     (found by the start-up scan for inline images, never moved).

#include <filesystem>
#include <optional>
#include <string>

namespace tarsk::bench {

inline constexpr int kMillionConversations = 10'000;
inline constexpr int kMillionMessagesPerConversation = 100;
inline constexpr const char* kMillionPhrase = "harbour lights";
inline constexpr int kMillionPhraseMessages = 2'500;
inline constexpr const char* kMillionRareWord = "quillwort";
inline constexpr int kMillionRareWordMessages = 50;

// Where the benchmarks keep what they make once: TARSK_BENCH_CACHE, default
// ".cache/bench" (made absolute).
std::filesystem::path bench_cache_folder();

// Writes `conversations` conversations of `per_conversation` messages each
// (the texts above, the marked texts spread in the same proportions) into
// the migrated database at `database`, in one transaction, the full-text
// index filled by its trigger; false on any failure.
bool write_history(const std::filesystem::path& database, int conversations, int per_conversation);

// The made home folder (its database is HOME/.tarsk/tarsk.db); none, with a
// line on standard error, when it could not be made.
std::optional<std::filesystem::path> million_home();

// A copy of it in `folder` (for runs that write), or none.
std::optional<std::filesystem::path> copy_million_home(const std::filesystem::path& folder);

// The same home with `conversations` conversations of 100 messages (the
// million's ten thousand, or more: 40,000 for four million), made once
// beside it; and a copy of it in `folder`.
std::optional<std::filesystem::path> history_home(int conversations);
std::optional<std::filesystem::path> copy_history_home(const std::filesystem::path& folder,
                                                       int conversations);

}  // namespace tarsk::bench
