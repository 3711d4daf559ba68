#include "base/process/read_confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::process {
namespace {

namespace fs = std::filesystem;

std::string read_stream(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A child under a ruleset of one folder reads what lies beneath it (a link
// that stays inside included) and the ignore files of the folders above it,
// and nothing else: not through a link to outside, not by an absolute path,
// not ".." above it; directly and under a keeper alike.
TEST(ReadConfinementTest, AChildReadsOnlyBeneathTheFolderItIsGiven) {
  testing::TempDir root;
  const fs::path base = fs::canonical(root.path());
  const fs::path work = base / "repo" / "ws";
  fs::create_directories(work / "real");
  fs::create_directories(base / "outside");
  std::ofstream(work / "real" / "a.txt") << "inside\n";
  std::ofstream(base / "outside" / "secret.txt") << "secret\n";
  std::ofstream(base / "repo" / ".gitignore") << "*.log\n";
  std::ofstream(base / "repo" / "other.txt") << "beside\n";
  fs::create_directory_symlink(work / "real", work / "inner");
  fs::create_directory_symlink(base / "outside", work / "escape");
  UniqueFd folder(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  auto confinement = ReadConfinement::make(
      {.folders = {folder.get()}, .first_folder_path = work, .program = *find_program("cat")});
  if (!confinement) GTEST_SKIP() << confinement.error();

  const struct {
    const char* path;
    std::string output;  // empty: refused
  } cases[] = {
      {"real/a.txt", "inside\n"}, {"inner/a.txt", "inside\n"}, {"../.gitignore", "*.log\n"},
      {"escape/secret.txt", ""},  {"../other.txt", ""},        {"../../outside/secret.txt", ""},
      {"/etc/hostname", ""},
  };
  for (bool keeper : {false, true}) {
    for (const auto& c : cases) {
      SpawnOptions options;
      options.argv = {"cat", c.path};
      options.cwd_fd = folder.get();
      options.read_confinement = confinement->ruleset();
      options.keeper = keeper;
      options.stdout_mode = Stdio::Pipe;
      options.stderr_mode = Stdio::Pipe;
      auto child = ChildProcess::spawn(options);
      ASSERT_TRUE(child) << child.error().message();
      const std::string out = read_stream(child->stdout_fd());
      const std::string err = read_stream(child->stderr_fd());
      const int status = child->wait();
      EXPECT_EQ(out, c.output) << c.path << (keeper ? " (kept)" : "");
      if (c.output.empty()) {
        EXPECT_NE(status, 0) << c.path;
        EXPECT_NE(err.find("Permission denied"), std::string::npos) << c.path << ": " << err;
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::base::process
