/*
 * Runs the opener against a shell script that stands in for `xdg-open`, so that no desktop program
 * starts. The fixture puts the script's folder first on PATH; a test steers the script through
 * small files beside it, calls the opener and reads back the arguments the script wrote. A missing
 * arguments file means that nothing was launched, which is how refusals are checked.
 */
#include "platform/opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::platform {
namespace {

using tarsk::testing::write_file;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A fake `xdg-open` first on PATH: it records its arguments (each ended by a
// NUL byte) in `args`, then exits with the status written in `status` (0
// when there is none), after sleeping when `sleep` exists.
class OpenerTest : public ::testing::Test {
 protected:
  // The old PATH stays behind the script's folder, because the script itself needs `dirname`,
  // `cat` and `sleep`.
  void SetUp() override {
    const auto script = bin_ / "xdg-open";
    write_file(script,
               "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "printf '%s\\0' \"$@\" > \"$dir/args\"\n"
               "[ -e \"$dir/sleep\" ] && sleep 1\n"
               "[ -e \"$dir/status\" ] && exit \"$(cat \"$dir/status\")\"\n"
               "exit 0\n");
    // Without the execute bit the script could not be started through PATH.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
    if (path) saved_path_ = path;
    ::setenv("PATH", (bin_.path().string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(),
             1);
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // The arguments of the last run; none when the launcher did not run.
  std::optional<std::vector<std::string>> recorded() {
    std::ifstream in(bin_ / "args", std::ios::binary);
    if (!in) return std::nullopt;
    std::string all(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> args;
    // Splits at each NUL: the bytes "a", NUL, "b", NUL give {"a", "b"}. An empty argument would be
    // kept as an empty string.
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
         start = end + 1)
      args.push_back(all.substr(start, end - start));
    // Removed so that the next call reports only a launch made after this one.
    std::filesystem::remove(bin_ / "args");
    return args;
  }

  testing::TempDir bin_;
  testing::TempDir files_;
  // Empty when PATH was not set at all, in which case TearDown unsets it again.
  std::optional<std::string> saved_path_;
};

// Quotes, `$(…)` and backquotes must arrive unchanged in a single argument, which shows that no
// shell reads them. The upper-case scheme is accepted and passed on as written.
TEST_F(OpenerTest, HandsHttpAndMailtoUrlsToXdgOpenAsOneArgument) {
  for (const std::string url :
       {"https://example.com/a?b=1&c='x'#top", "HTTP://Example.com", "http://user@host:8080/path",
        "mailto:someone@example.com", "https://example.com/$(reboot);`id`"}) {
    auto opened = open_url(url);
    EXPECT_TRUE(opened) << url << ": " << opened.error();
    EXPECT_THAT(recorded(), ::testing::Optional(ElementsAre(url))) << url;
  }
}

TEST_F(OpenerTest, RefusesOtherUrlsWithoutRunningAnything) {
  for (const std::string url :
       {"file:///etc/passwd", "javascript:alert(1)", "tel:+123", "ftp://example.com", "https://",
        "http:/example.com", "https://@/", "https://:80/", "mailto:", "https://exa mple.com",
        "https://example.com/\n", "-https://example.com", "example.com", ""}) {
    auto opened = open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "only http, https and mailto URLs can be opened");
    EXPECT_EQ(recorded(), std::nullopt) << url;
  }
}

TEST_F(OpenerTest, OpensExistingAbsolutePathsOnly) {
  const auto file = files_ / "notes with space.txt";
  write_file(file, "x");
  ASSERT_TRUE(open_path(file));
  EXPECT_THAT(recorded(), ::testing::Optional(ElementsAre(file.string())));
  ASSERT_TRUE(reveal_item_in_dir(file));
  // Revealing a file launches with the folder that holds it.
  EXPECT_THAT(recorded(), ::testing::Optional(ElementsAre(files_.path().string())));

  auto relative = open_path("notes.txt");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "only an absolute path can be opened: notes.txt");
  const auto missing = files_ / "missing.txt";
  auto absent = reveal_item_in_dir(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "no such file or folder: " + missing.string());
  // Covers both refused calls above: neither reached the launcher.
  EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(OpenerTest, ReportsTheLauncherFailure) {
  write_file(bin_ / "status", "4");
  auto failed = open_url("https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-open could not open it: the action failed (exit status 4)");

  // This failure comes from starting the process, not from an exit status, so it has the other
  // error text.
  auto missing = open_url("https://example.com", {.program = "no-such-opener-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open could not be started: No such file or directory");
}

TEST_F(OpenerTest, ALauncherThatKeepsRunningHasTakenTheRequest) {
  write_file(bin_ / "sleep", "");
  write_file(bin_ / "status", "4");  // too late to count
  // The script sleeps for a second, well past the 200 ms wait, so the call succeeds before the
  // status 4 exists.
  EXPECT_TRUE(open_url("https://example.com", {.wait = 200ms}));
  ASSERT_THAT(base::process::live_child_groups(), ::testing::SizeIs(1));

  // Reaped in the background once it ends.
  for (int i = 0; i < 1000 && !base::process::live_child_groups().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // The loop above allows up to 1000 × 10 ms, about ten seconds, for the reaping.
  EXPECT_THAT(base::process::live_child_groups(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarsk::platform
