/*
 * Puts a small shell script in the folder `bin_`, ahead of the rest of PATH, and reads back the
 * log it writes beside itself. The script finds that folder from its own path, so the runs reach
 * `take_runs` through the file alone.
 */
#include "tests/support/fake_xdg_open.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarsk::testing {

// One line per run in `runs`: each argument followed by a NUL byte.
FakeXdgOpen::FakeXdgOpen() {
  const auto script = bin_ / "xdg-open";
  {
    // The scope closes the stream, so the script is complete on disk before it is made executable
    // and can be run.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
           "dir=$(dirname \"$0\")\n"
           "printf '%s\\0' \"$@\" >> \"$dir/runs\"\n"
           "printf '\\n' >> \"$dir/runs\"\n"
           "exit 0\n";
  }
  if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod of the fake xdg-open");
  if (const char* path = std::getenv("PATH")) saved_path_ = path;
  const std::string path = bin_.path().string() + ":" + saved_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

FakeXdgOpen::~FakeXdgOpen() {
  // An unset PATH is unset again rather than left as an empty string.
  if (saved_path_) {
    ::setenv("PATH", saved_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::vector<std::vector<std::string>> FakeXdgOpen::take_runs() {
  std::string all;
  {
    std::ifstream in(bin_ / "runs", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(bin_ / "runs");
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> args;
  std::string current;
  // A newline ends a run only right after a NUL, so "a\nb" stays one argument: the bytes x NUL y
  // NUL newline give one run {x, y}.
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else if (c == '\n' && current.empty()) {
      runs.push_back(std::move(args));
      args.clear();
    } else {
      current.push_back(c);
    }
  }
  return runs;
}

}  // namespace tarsk::testing
