// Installing a skill from a repository archive of 5,000 files served from
// loopback (download, unpack into a temporary folder, search, copy, write
// the manifest) beside `bsdtar -xf` of the same archive from disk plus
// `cp -r` of its skill folder. Each round runs ours and then the peer, so
// load on the shared machine falls on both alike; the ratio is ours over
// the peer's medians.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/commands/skills/skill_install.hpp"
#include "bench/side_by_side.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarsk;

constexpr int kArchiveFiles = 5000;

// A ZIP of one skill: SKILL.md and 4,999 files of 1 KiB in 50 folders.
bool write_archive(const fs::path& file) {
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  top = 'acme-big-abc1234/skills/big/'\n"
      "  z.writestr(top + 'SKILL.md', '---\\nname: big\\n---\\nBody\\n')\n"
      "  for i in range(" +
      std::to_string(kArchiveFiles - 1) +
      "):\n"
      "    z.writestr(top + 'part%02d/file%04d.txt' % (i % 50, i), ('line %d\\n' % i) * 128)\n";
  const fs::path py = file.parent_path() / "make_zip.py";
  testing::write_file(py, script);
  return testing::run_command("python3 " + testing::shell_quote(py.string()) + " " +
                              testing::shell_quote(file.string()))
             .exit_code == 0;
}

void BM_SkillInstallFromArchive(benchmark::State& state) {
  testing::TempDir work;
  const fs::path archive = work.path() / "repo.zip";
  if (!write_archive(archive)) {
    state.SkipWithError("could not write the archive");
    return;
  }
  const std::string bytes = testing::read_file(archive);
  testing::FakeHttpServer server([&bytes](testing::FakeConnection& c) {
    while (auto request = c.read_request()) c.respond(200, bytes);
  });
  testing::ScopedEnv api("TARSK_GITHUB_API_URL", server.url(""));
  testing::ScopedEnv home("HOME", work.path().string());
  testing::ScopedEnv tmp("TMPDIR", work.path().string());
  std::mutex lock;

  const fs::path peer_dir = work.path() / "peer";
  const std::string peer_command =
      "rm -rf " + testing::shell_quote(peer_dir.string()) + " && mkdir -p " +
      testing::shell_quote((peer_dir / "x").string()) + " && bsdtar -xf " +
      testing::shell_quote(archive.string()) + " -C " +
      testing::shell_quote((peer_dir / "x").string()) + " && cp -r " +
      testing::shell_quote((peer_dir / "x/acme-big-abc1234/skills/big").string()) + " " +
      testing::shell_quote((peer_dir / "big").string());

  bench::Samples ours;
  bench::Samples peer;
  for (auto _ : state) {
    const bool installed = ours.time_ms(
        [&] { return app::install_skill("acme/big", std::nullopt, lock).has_value(); });
    if (!installed) {
      state.SkipWithError(app::install_skill("acme/big", std::nullopt, lock).error().c_str());
      return;
    }
    const int peer_exit =
        peer.time_ms([&] { return testing::run_command(peer_command).exit_code; });
    if (peer_exit != 0) {
      state.SkipWithError("bsdtar or cp failed");
      return;
    }
  }
  state.counters["files"] = kArchiveFiles;
  state.counters["archive_kib"] = static_cast<double>(bytes.size()) / 1024;
  state.counters["ours_ms"] = ours.median();
  state.counters["peer_ms"] = peer.median();
  state.counters["ratio"] = peer.median() == 0 ? 0 : ours.median() / peer.median();
  bench::print_side_by_side("install_skill of a 5,000-file archive from loopback", ours,
                            "bsdtar -xf + cp -r", peer, "ms");
}
BENCHMARK(BM_SkillInstallFromArchive)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
