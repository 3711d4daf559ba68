#include "app/startup_diagnostics/linux_release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarsk::app {
namespace {

TEST(LinuxRelease, DistributionFromOsRelease) {
  static const struct {
    std::string text;
    std::optional<std::string> distribution;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      // Without a pretty name: the name and version, else the version id.
      {"NAME=Fedora\nVERSION=\"40 (Workstation Edition)\"\n", "Fedora 40 (Workstation Edition)"},
      {"NAME='Arch Linux'\nVERSION_ID=rolling\n", "Arch Linux rolling"},
      {"NAME=Alpine\n", "Alpine"},
      // Escapes inside double quotes; comments, blanks and stray lines skipped.
      {"# comment\n\n  PRETTY_NAME=\"My \\\"own\\\" \\\\ build\"  \r\nnot an assignment\n",
       "My \"own\" \\ build"},
      // The last assignment counts; an empty pretty name is none.
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "second"},
      {"PRETTY_NAME=\"\"\nNAME=Gentoo\n", "Gentoo"},
      {"ID=unknown\nVERSION_ID=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distribution_from_os_release(c.text), c.distribution) << c.text;
  }
}

TEST(LinuxRelease, TheRunningKernelIsNamed) {
  auto release = read_linux_release();
  ASSERT_TRUE(release);
  EXPECT_TRUE(release->kernel.starts_with("Linux ")) << release->kernel;
  EXPECT_GT(release->kernel.size(), 6u);
  EXPECT_FALSE(release->kernel_version.empty());
}

}  // namespace
}  // namespace tarsk::app
