#pragma once

// Other clients' exports shaped as users' own are, for the importer tests
// and benchmarks: long messages with code fences, quotes, backslashes, tabs
// and line breaks, non-ASCII text (accents, Chinese, Japanese, emoji),
// regenerated replies, tool messages and many attached files; and texts
// with escapes placed where the readers cut their input. The large ones
// are written to a file as they are made, never held whole. A fixed seed
// makes the same bytes on every run.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace tarsk::core::import_testing {

// A ChatGPT conversations.json of one conversation with one user message
// whose text holds `text` (JSON string content, escapes written as they
// are) starting at byte `offset` of the file, plain words before it. The
// offset must leave room for the text before the message's part begins
// (some 200 bytes).
std::string chatgpt_export_with_text_at(std::size_t offset, std::string_view text);

// Message texts as people and models write them: paragraphs of words in
// several scripts with punctuation, quotes, Windows paths and emoji, lists,
// and code fences (C++, Python, JSON, shell) whose code holds braces,
// quotes, backslashes and tabs.
class RealText {
 public:
  explicit RealText(std::uint64_t seed) : rng_(seed) {}

  // A text of about `bytes` bytes (at least one word); `code` lets it hold
  // code fences.
  std::string message(std::size_t bytes, bool code);
  // A length drawn for a message: a question (tens to hundreds of bytes) or
  // a reply (hundreds to several thousand).
  std::size_t question_length();
  std::size_t reply_length();
  // A number below `n`.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

// `text` as the content of a JSON string: quotes, backslashes and control
// characters escaped; non-ASCII characters as \u escapes (surrogate pairs
// past the first plane) when `ascii` (as a Python writer does), else as
// they are.
std::string json_string_content(std::string_view text, bool ascii);

// What a writer made.
struct ExportCounts {
  std::size_t bytes = 0;
  std::size_t conversations = 0;
  std::size_t messages = 0;  // every message written, all branches
  std::size_t files = 0;
};

// A ChatGPT conversations.json of at least `min_bytes`: conversations of
// 4 to 40 turns under a hidden system message, a tenth of the replies
// regenerated (the branch not taken left in the mapping), edited
// questions, tool calls (a code message and its tool's output), image
// parts, and the export's many other members (metadata, children, weights,
// moderation results); non-ASCII text written as \u escapes.
ExportCounts write_real_chatgpt_export(const std::filesystem::path& file, std::size_t min_bytes);

// A Kelivo backup folder (chats.json, settings.json, upload/) whose
// chats.json holds at least `min_bytes`: conversations of reply versions
// (a regenerated reply's versions in one group, one selected), reasoning,
// token counts, tool events, and `files` attached files (images and
// documents of 1 to 8 KiB in upload/, each named by one message's marker).
ExportCounts write_real_kelivo_backup(const std::filesystem::path& folder, std::size_t min_bytes,
                                      std::size_t files);

// A Cherry Studio backup folder (data.json, Data/Files/) of `topics`
// topics of about `messages_per_topic` messages each: text blocks with
// long texts, thinking and tool blocks, now and then an error, replies that
// name their question (`askId`), a tenth of them regenerated (the first
// answer kept beside the one shown, `foldSelected`), and `files` attached
// files listed in the files table and shown by their messages' image and
// file blocks (which carry the file's description, as Cherry Studio writes
// them), each of 1 to 8 KiB in Data/Files/.
ExportCounts write_real_cherry_backup(const std::filesystem::path& folder, std::size_t topics,
                                      std::size_t messages_per_topic, std::size_t files);

}  // namespace tarsk::core::import_testing
