#pragma once

// Test archives for the importers, written by tests/import_fixtures/make_zip.py
// from a JSON list of entries (name, data, and the faults it can plant).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core {

inline std::filesystem::path make_test_zip(const testing::TempDir& dir, const std::string& name,
                                           const std::string& entries) {
  const auto entries_file = dir / (name + ".json");
  testing::write_file(entries_file, entries);
  const auto out = dir / name;
  const auto result = testing::run_command(
      "/usr/bin/python3 " +
      testing::shell_quote(testing::source_dir() + "/tests/import_fixtures/make_zip.py") + " " +
      testing::shell_quote(out.string()) + " " + testing::shell_quote(entries_file.string()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return out;
}

}  // namespace tarsk::core
