#pragma once

// The persisted application state of a Cherry Studio full backup, found in
// the raw bytes of its local-storage files (LevelDB logs and tables under
// `Local Storage/leveldb`). The state is stored there as UTF-16LE text, in
// records the search does not interpret: it looks at every byte offset,
// odd ones included, for the text `{"assistants"` (an object whose first
// member is "assistants") and `"assistants"` (with up to eight object
// starts in the 400 bytes before it, nearest first), reads the first JSON
// value of the 4,000,000-byte window decoded there, and, when the object
// is cut short, scrapes the top-level slices it can still read. Of the
// candidates the one with the longest "assistants" member wins, one that
// also holds "llm" before any that does not; on a tie the earlier stays.
//
// The cost is linear in the bytes searched: each file is decoded once per
// byte alignment, windows are views into that text, and every pattern's
// positions are found once per file.

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace tarsk::core {

// The best persisted state found in the files, in order (earlier files
// win ties); none when no candidate was found.
std::optional<base::json::JsonBox> find_cherry_persisted_state(
    const std::vector<std::string>& files);

// Whether a file name is that of a local-storage file: it ends in ".log"
// or ".ldb", ASCII letters in any case.
bool is_cherry_local_storage_file(std::string_view name);

}  // namespace tarsk::core
