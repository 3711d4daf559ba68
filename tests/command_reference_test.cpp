// docs/commands.md against the program's own registry: every command that
// `tarsk invoke --list` prints has exactly one entry, and every entry names
// one of them. An entry is the heading line "### `name`".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_support/invoke.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

// getline drops the newline and adds no entry after a final one, so "a\nb\n" gives a and b. Blank
// lines in the middle stay as empty strings, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The break comes before each name, so the list starts under the message it is appended to.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += "\n  " + name;
  return out;
}

TEST(CommandReferenceTest, EveryRegisteredCommandHasOneEntry) {
  // The registry, with no instance running.
  testing::TempDir home;
  const auto listed = testing::run_program(home.path(), "invoke --list", home / "err.txt");
  ASSERT_EQ(listed.code, 0) << listed.err;
  const std::vector<std::string> registered = lines_of(listed.out);
  // With an empty listing the missing check below would pass without comparing a single name.
  ASSERT_GT(registered.size(), 300u) << listed.out;

  const std::string reference = testing::read_file(testing::source_dir() + "/docs/commands.md");
  ASSERT_FALSE(reference.empty()) << "docs/commands.md is missing";
  std::map<std::string, int> entries;
  std::vector<std::string> malformed;
  for (const std::string& line : lines_of(reference)) {
    // The space after the third # keeps deeper headings out: "#### x" has another # in that place.
    if (!line.starts_with("### ")) continue;
    const std::string rest = line.substr(4);
    // The search from index 1 must land on the last character, so exactly one pair encloses the
    // name. "`a` and `b`" starts and ends right, but its second backtick is at index 2, and it
    // counts as malformed.
    if (rest.size() > 2 && rest.front() == '`' && rest.back() == '`' &&
        rest.find('`', 1) == rest.size() - 1) {
      ++entries[rest.substr(1, rest.size() - 2)];
    } else if (rest.find('`') != std::string::npos) {
      // A heading without backticks is a plain section title and is passed over.
      malformed.push_back(line);
    }
  }

  const std::set<std::string> known(registered.begin(), registered.end());
  std::vector<std::string> missing, unknown, repeated;
  for (const auto& name : registered) {
    if (!entries.contains(name)) missing.push_back(name);
  }
  // The map yields each name once, with its count, so a repeated unknown entry is listed once as
  // unknown and once as repeated.
  for (const auto& [name, count] : entries) {
    if (!known.contains(name)) unknown.push_back(name);
    if (count > 1) repeated.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << missing.size()
                               << " registered commands have no entry in docs/commands.md:"
                               << joined(missing);
  EXPECT_TRUE(unknown.empty()) << unknown.size()
                               << " entries of docs/commands.md name no registered command:"
                               << joined(unknown);
  EXPECT_TRUE(repeated.empty()) << "commands with more than one entry:" << joined(repeated);
  EXPECT_TRUE(malformed.empty()) << "headings with backticks that are not \"### `name`\" alone:"
                                 << joined(malformed);
}

}  // namespace
}  // namespace tarsk
