// The replay driver: runs saved inputs through a fuzz target without AFL++.
// The first argument names the target (--list prints them all); each further
// argument is a file or a folder, and a folder's files are run in name order,
// sub-folders included. Any broken property or sanitizer report ends the run
// with the target's crash; otherwise prints how many inputs ran.
//
//   tarsk_fuzz json fuzz/corpus/json fuzz/regressions/json

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/replay_targets.hpp"

namespace {

std::vector<std::filesystem::path> collect(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const auto targets = tarsk::fuzz::replay_targets();
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const auto& target : targets) {
      std::printf("%.*s\n", static_cast<int>(target.name.size()), target.name.data());
    }
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n       %s --list\n", argv[0],
                 argv[0]);
    return 2;
  }
  const auto found = std::find_if(targets.begin(), targets.end(), [&](const auto& target) {
    return target.name == std::string_view(argv[1]);
  });
  if (found == targets.end()) {
    std::fprintf(stderr, "%s: no such fuzz target (--list names them)\n", argv[1]);
    return 2;
  }
  // What replays killed before left (their process folders), this one
  // removes, whether or not its target writes anything.
  tarsk::fuzz::sweep_ended_process_folders();
  const auto start = std::chrono::steady_clock::now();
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    std::error_code error;
    if (!std::filesystem::exists(argv[i], error)) {
      std::fprintf(stderr, "%s: not found\n", argv[i]);
      return 2;
    }
    for (const auto& file : collect(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot read\n", file.c_str());
        return 2;
      }
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      // A copy of exactly the input's size, so that a read past its end is
      // seen by AddressSanitizer.
      std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      std::fprintf(stderr, "%s\n", file.c_str());
      found->run(input.data(), input.size());
      ++count;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("replayed %zu inputs in %lld ms\n", count, static_cast<long long>(ms));
  return 0;
}
