#pragma once

// Imports' inputs that no test fixture resembles, made when a benchmark
// runs (never committed), for the benchmarks that hold the imports to
// their floors: a Kelivo backup and a Cherry Studio backup written as the
// two clients write them, with a text of their own (paragraphs in Chinese,
// Japanese, Russian, Arabic and English, Markdown tables, stack traces and
// logs full of Windows paths and escapes, PowerShell, SQL and Rust), and
// attachments of 8 to 128 KiB with CJK names, named through Windows paths
// (Kelivo) or by `image` and `file` blocks (Cherry Studio). The seed comes
// from TARSK_HELD_OUT_SEED (a fixed one by default), so that a run can be
// made again byte for byte.

#include <cstddef>
#include <filesystem>

namespace tarsk::bench {

struct HeldOutCounts {
  std::size_t bytes = 0;  // of chats.json or data.json
  std::size_t conversations = 0;
  std::size_t messages = 0;
  std::size_t files = 0;
  std::size_t file_bytes = 0;
};

// A Kelivo backup folder (chats.json of at least `min_bytes`, settings.json,
// upload/ with `files` attachments), each attachment named by one user
// message's marker through the Windows path of the device that made it.
HeldOutCounts write_held_out_kelivo(const std::filesystem::path& folder, std::size_t min_bytes,
                                    std::size_t files);

// A Cherry Studio backup folder (data.json, Data/Files/) of `topics` topics
// and `files` files, each file listed in the files table and named by an
// `image` or `file` block of one message.
HeldOutCounts write_held_out_cherry(const std::filesystem::path& folder, std::size_t topics,
                                    std::size_t files);

// `folder`'s files zipped into `zip` by Info-ZIP (deflated, the names' UTF-8
// bytes as they are), each name past ASCII then flagged UTF-8 (bit 11);
// false when zip failed or its output could not be flagged.
bool zip_held_out_folder(const std::filesystem::path& folder, const std::filesystem::path& zip);

}  // namespace tarsk::bench
