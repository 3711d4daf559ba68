#include "core/testing/coding_cli_home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core::testing {
namespace fs = std::filesystem;
using ::tarsk::testing::ScopedEnv;

CodingCliHome::CodingCliHome() : home_(dir_ / "home"), bin_(dir_ / "bin") {
  fs::create_directories(home_);
  fs::create_directories(bin_);
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
  for (const char* name : {"USERPROFILE", "XDG_CONFIG_HOME", "CODEX_HOME"})
    env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.string() + ":/usr/bin:/bin"));
  saved_umask_ = ::umask(077);
}

CodingCliHome::~CodingCliHome() { ::umask(saved_umask_); }

void CodingCliHome::add_program(const std::string& name, const std::string& script) const {
  const fs::path path = bin_ / name;
  ::tarsk::testing::write_file(path, "#!/bin/sh\n" + script + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

void CodingCliHome::write(const std::string& relative, std::string_view bytes, mode_t mode) const {
  const fs::path path = home_ / relative;
  ::tarsk::testing::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

std::string CodingCliHome::read(const std::string& relative) const {
  return ::tarsk::testing::read_file(home_ / relative);
}

bool CodingCliHome::exists(const std::string& relative) const {
  std::error_code ec;
  return fs::exists(home_ / relative, ec);
}

mode_t CodingCliHome::mode(const std::string& relative) const {
  struct stat info {};
  if (::stat((home_ / relative).c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string tomllib_json(std::string_view toml) {
  ::tarsk::testing::TempDir dir;
  const fs::path file = dir / "in.toml";
  ::tarsk::testing::write_file(file, toml);
  const auto result = ::tarsk::testing::run_command(
      "python3 -c 'import json, sys, tomllib\n"
      "try:\n    print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\")), sort_keys=True))\n"
      "except Exception as e:\n    print(\"error: \" + str(e))' " +
      ::tarsk::testing::shell_quote(file.string()));
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarsk::core::testing
