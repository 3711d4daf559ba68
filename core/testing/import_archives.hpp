#pragma once

// Import sources for the importer tests and benchmarks: ZIP archives written
// by tests/import_fixtures/make_zip.py from a JSON list of entries (name,
// data, and the faults it can plant), and Cherry Studio backups (the
// UTF-16LE text a browser's local storage keeps, LevelDB folders written by
// plyvel through tests/import_fixtures/make_leveldb.py the way the browser
// lays them out, and a sample data export). A tool that fails fails the
// current test.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace tarsk::core::import_testing {

// The archive `dir / name`, written from `entries`, the JSON list that
// make_zip.py reads.
std::filesystem::path make_test_zip(const tarsk::testing::TempDir& dir, const std::string& name,
                                    const std::string& entries);

// UTF-8 text as UTF-16LE bytes.
std::string cherry_utf16le(std::string_view text);

// Bytes as lowercase hex digits.
std::string cherry_hex(std::string_view bytes);

// A persisted state as a full backup keeps it: each slice as JSON text.
std::string cherry_state_text(const nlohmann::ordered_json& slices);

// A LevelDB folder whose local storage holds `value` under the key
// "persist:cherry-studio"; the records stay in the log unless `compact`.
void make_cherry_leveldb(const tarsk::testing::TempDir& dir, const std::filesystem::path& out,
                         const std::string& value, bool compact = false);

// A data export with two providers that messages use with keys (p1 and
// p4), one unused (p2), one masked (p3) and one without host (p5); the
// default assistant, an importable assistant listed twice, an empty one,
// one with only a description and one without id; topics t1 (three
// messages: a file named by a block id, thinking then text, an error),
// t2 (empty) and t3 (a tool block and a text ordered by time, then a
// message without blocks); files f1
// (in the zip as Data/Files/f1.png) and f2 (missing).
std::string cherry_sample_export();

}  // namespace tarsk::core::import_testing
