// The agent's path scope check, against a real working folder with links of
// every kind (dangling to outside, to inside, chains, a folder link out, a
// link whose target climbs with "..", a loop) and a folder beside it.
//
// Input: the first byte picks the tool; the rest is the call's input as JSON,
// or (when it does not read as a JSON object) a path given as "file_path".
//
// Whatever the input: the check answers and never throws, and when it lets
// a confined call through, every path-bearing text of the input leads (links
// followed, as the file tools open it) into the working folder: what is
// checked is what the tool will open.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/permission.hpp"
#include "base/json/parse.hpp"
#include "base/path_resolution.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::path_scope_target {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 10> kTools = {"Read",      "Write", "Edit", "NotebookEdit",
                                                     "LSP",       "Glob",  "Grep", "EnterWorktree",
                                                     "read_file", "rename"};
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file_path", "file", "notebook_path",
                                                       "new_path"};

struct Tree {
  fs::path root;
  fs::path work;
};

// Made once per process in its own folder (fuzz::process_folder).
const Tree& tree() {
  static const Tree made = [] {
    Tree t{fs::canonical(fuzz::scratch_folder("path-scope")), {}};
    t.work = t.root / "work";
    const fs::path out = t.root / "outside";
    fs::create_directories(t.work / "src");
    fs::create_directories(out);
    std::ofstream(t.work / "src" / "main.rs") << "fn main() {}";
    std::ofstream(out / "secret.txt") << "s";
    fs::create_symlink(out / "target.txt", t.work / "dang.txt");
    fs::create_symlink("dang.txt", t.work / "chain.txt");
    fs::create_symlink("src/main.rs", t.work / "in_link");
    fs::create_symlink("src/missing.rs", t.work / "dang_in");
    fs::create_directory_symlink(out, t.work / "escape");
    fs::create_symlink("src/../../outside/new", t.work / "climb");
    fs::create_symlink(out / "gone" / "deeper", t.work / "dang_dir");
    fs::create_symlink("loop_b", t.work / "loop_a");
    fs::create_symlink("loop_a", t.work / "loop_b");
    return t;
  }();
  return made;
}

void check_leads_inside(const std::string& text, const fs::path& work) {
  const fs::path given(text);
  auto reached = tarsk::base::follow_path_links(given.is_absolute() ? given : work / given);
  // A path that cannot be followed (a loop) cannot be opened either.
  if (!reached) return;
  FUZZ_CHECK(tarsk::base::path_is_within(*reached, work));
  // What the tools check on the opened file agrees: a call let through is
  // not refused at its open while nothing on its way changes.
  static const auto confinement = tarsk::agent::workspace_confinement(work.string(), nullptr);
  FUZZ_CHECK(confinement && confinement->allows(*reached, /*write=*/true));
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(path_scope)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tree& t = tree();
  const std::string_view tool = kTools[data[0] % kTools.size()];
  const std::string_view rest = tarsk::fuzz::as_text(data + 1, size - 1);
  // Texts with a NUL cannot name a file; the tools would fail on them.
  if (rest.find('\0') != std::string_view::npos) return 0;

  Json input;
  if (auto parsed = tarsk::base::json::parse(rest); parsed && parsed->is_object()) {
    input = std::move(*parsed);
  } else {
    input = Json{{"file_path", std::string(rest)}};
  }

  std::expected<void, std::string> checked;
  try {
    checked = tarsk::agent::check_tool_permission_scope(tool, input, t.work.string(), nullptr,
                                                        /*confine_to_workspace=*/true);
  } catch (...) {
    FUZZ_CHECK(!"the check threw");
  }
  if (!checked) return 0;

  for (std::string_view key : kPathKeys) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    FUZZ_CHECK(it->is_string());
    const std::string text = it->get<std::string>();
    if (text.find('\0') == std::string::npos) check_leads_inside(text, t.work);
  }
  if (tool == "Glob") {
    for (std::string_view key : {"pattern", "glob"}) {
      auto it = input.find(key);
      if (it == input.end() || !it->is_string()) continue;
      const std::string base = tarsk::agent::glob_literal_base(it->get<std::string>());
      if (!base.empty() && base.find('\0') == std::string::npos) check_leads_inside(base, t.work);
    }
  }
  return 0;
}

}  // namespace tarsk::fuzz::path_scope_target
