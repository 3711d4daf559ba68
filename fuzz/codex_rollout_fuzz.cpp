// Codex's own files as the visibility commands read them (the first byte
// picks one, the rest is the file):
//   even: a rollout file (JSON lines) in a real Codex home: the scan, the
//     status walk, and for a file recorded under another provider the
//     rewrite of its first line and the undo;
//   odd: the desktop state file's workspace roots, updated with the session
//     folders named on its own first line (separated by "|").
//
// Whatever the input: the scan and the status give a value or an error; a
// rewrite leaves the rewritten first line, the same line break and every
// byte after it unchanged, and the undo puts the scanned line back with the
// same rest; the update leaves an object's other members as they were and a
// saved list of distinct, non-empty keys that holds the order list.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/read_file.hpp"
#include "core/repo/codex_session_visibility/repair.hpp"
#include "core/repo/codex_session_visibility/session_scan.hpp"
#include "core/repo/codex_session_visibility/workspace_roots.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::codex_rollout_target {
namespace {

namespace fs = std::filesystem;
using namespace tarsk::core::codex;

const fs::path& codex_home() {
  static const fs::path home = [] {
    fs::path dir = fuzz::scratch_folder("codex");
    fs::create_directories(dir / "sessions");
    ::setenv("CODEX_HOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

std::string read_all(const fs::path& path) {
  auto bytes = tarsk::base::read_file(path);
  FUZZ_CHECK(bytes.has_value());
  return *bytes;
}

void rollout(std::string_view bytes) {
  const fs::path file = codex_home() / "sessions" / "rollout-fuzz.jsonl";
  FUZZ_CHECK(tarsk::base::write_file_atomically(file, bytes, 0600).has_value());
  (void)codex_session_visibility_status();
  auto scan = scan_codex_session_files(codex_home(), "any");
  if (!scan || scan->rewrites.empty()) return;
  FUZZ_CHECK(scan->rewrites.size() == 1);
  const CodexSessionRewrite& rewrite = scan->rewrites.front();
  FUZZ_CHECK(rewrite.relative_path == fs::path("sessions/rollout-fuzz.jsonl"));
  const std::string rest(bytes.substr(rewrite.rest_offset));

  std::vector<CodexSessionRewrite> changed;
  FUZZ_CHECK(rewrite_session_files(scan->rewrites, changed).has_value());
  FUZZ_CHECK(changed.size() == 1);
  FUZZ_CHECK(read_all(file) == rewrite.rewritten_first_line + rewrite.line_break + rest);
  auto again = scan_codex_session_files(codex_home(), "any");
  FUZZ_CHECK(again.has_value() && again->rewrites.empty());

  restore_session_files(changed);
  FUZZ_CHECK(read_all(file) == rewrite.scanned_first_line + rewrite.line_break + rest);
}

void workspace_roots(std::string_view bytes) {
  const std::size_t feed = bytes.find('\n');
  if (feed == std::string_view::npos) return;
  std::vector<std::string> roots;
  std::string_view names = bytes.substr(0, feed);
  for (std::size_t bar; (bar = names.find('|')) != std::string_view::npos;
       names.remove_prefix(bar + 1))
    roots.emplace_back(names.substr(0, bar));
  roots.emplace_back(names);
  roots = dedupe_by_path_key(roots);

  auto parsed = tarsk::base::json::parse_lenient(bytes.substr(feed + 1));
  if (!parsed) return;
  Json document = std::move(*parsed);
  const Json before = document;
  (void)update_codex_workspace_roots(document, roots);
  if (!before.is_object() && !before.is_null()) {
    FUZZ_CHECK(document == before);
    return;
  }
  FUZZ_CHECK(document.is_object());
  static const std::set<std::string> kOwned = {
      "electron-saved-workspace-roots", "project-order", "active-workspace-roots",
      "electron-workspace-root-labels", "open-in-target-preferences"};
  if (before.is_object()) {
    for (const auto& [key, value] : before.items())
      if (!kOwned.contains(key)) FUZZ_CHECK(document.at(key) == value);
  }
  std::set<std::string> keys;
  for (const auto& root : document.at("electron-saved-workspace-roots")) {
    const std::string key = codex_path_key(root.get<std::string>());
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(keys.insert(key).second);
  }
  for (const auto& root : document.at("project-order"))
    FUZZ_CHECK(keys.contains(codex_path_key(root.get<std::string>())));
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(codex_rollout)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    rollout(bytes);
  } else {
    workspace_roots(bytes);
  }
  return 0;
}

}  // namespace tarsk::fuzz::codex_rollout_target
