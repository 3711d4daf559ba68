// What the skill commands read from the network: repository archives (ZIP
// bytes unpacked into a folder), the listing service's and the code host's
// search answers, and the code host's commit lists. The first byte of the
// input picks the reader (its value modulo 4), the rest is what it reads.
//
// Whatever the input:
//   - an archive unpacks or gives one of the reader's error texts; nothing
//     is created beside the destination folder, and every link inside it
//     leads to a place inside it; an unpacked archive's top folder is the
//     destination's child and its commit tag is the name's last "-" part;
//   - a listing answer's entries have a name, and an install reference made
//     of the repository and the skill id; marking each entry's own reference
//     installed marks every entry that has a repository;
//   - a repository answer gives one entry per item, its reference being its
//     repository, with no skill id and no installs;
//   - a commit list's short form is a beginning of the SHA and neither it
//     nor the SHA counts as outdated.

#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "app/commands/skills/skill_archive.hpp"
#include "app/commands/skills/skill_marketplace.hpp"
#include "base/json/parse.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::skill_downloads_target {
namespace {

using namespace tarsk;
namespace fs = std::filesystem;

bool inside(const fs::path& path, const fs::path& folder) {
  auto at = path.begin();
  for (const fs::path& part : folder) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

void check_archive(std::string_view bytes) {
  std::error_code ec;
  const fs::path base = fs::canonical(fuzz::scratch_folder("skill-archive"), ec);
  const fs::path into = base / "into";
  fs::create_directory(into, ec);

  const auto unpacked = app::unpack_skill_archive(bytes, into, {200, 1 << 20});
  if (unpacked) {
    FUZZ_CHECK(unpacked->top.parent_path() == into);
    FUZZ_CHECK(unpacked->commit == app::archive_commit_tag(unpacked->top.filename().string()));
  } else {
    const std::string& error = unpacked.error();
    FUZZ_CHECK(error.starts_with("Failed to read zip: ") ||
               error.starts_with("Failed to extract: ") ||
               error.starts_with("Unexpected zip layout: ") || error == "Empty archive");
  }
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    FUZZ_CHECK(entry.path() == into);
    ++beside;
  }
  FUZZ_CHECK(beside == 1);
  for (auto it = fs::recursive_directory_iterator(into, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code resolve_ec;
    const fs::path target = fs::weakly_canonical(it->path(), resolve_ec);
    FUZZ_CHECK(resolve_ec || inside(target, into));
  }
  fs::remove_all(base, ec);
}

void check_listing(const base::json::Json& answer) {
  const auto entries = app::listing_entries(answer, {}, "skills.example");
  std::set<std::string> installed;
  for (const app::SkillMarketplaceEntry& entry : entries) {
    FUZZ_CHECK(!entry.name.empty());
    FUZZ_CHECK(!entry.installed && entry.stars == 0);
    if (entry.skill_id.empty()) {
      FUZZ_CHECK(entry.install_ref == entry.repo);
    } else if (entry.repo.empty()) {
      FUZZ_CHECK(entry.install_ref == entry.skill_id);
    } else {
      FUZZ_CHECK(entry.install_ref == entry.repo + "@" + entry.skill_id);
    }
    FUZZ_CHECK(app::skill_marketplace_entry_json(entry).size() == 8);
    installed.insert(app::normalize_skill_ref(entry.install_ref));
  }
  const auto marked = app::listing_entries(answer, installed, "skills.example");
  FUZZ_CHECK(marked.size() == entries.size());
  for (const app::SkillMarketplaceEntry& entry : marked) {
    if (!app::normalize_skill_ref(entry.repo).empty()) FUZZ_CHECK(entry.installed);
  }
}

void check_repositories(const base::json::Json& answer) {
  const auto entries = app::github_entries(answer, {});
  if (answer.is_object() && answer.contains("items") && answer["items"].is_array()) {
    FUZZ_CHECK(entries.size() == answer["items"].size());
  } else {
    FUZZ_CHECK(entries.empty());
  }
  for (const app::SkillMarketplaceEntry& entry : entries) {
    FUZZ_CHECK(entry.install_ref == entry.repo && entry.skill_id.empty() && entry.installs == 0);
  }
}

void check_commits(std::string_view body) {
  const auto sha = app::latest_commit_sha(body);
  if (!sha) return;
  const std::string short_form = app::short_commit(*sha);
  FUZZ_CHECK(sha->starts_with(short_form));
  FUZZ_CHECK(!app::skill_commit_outdated(short_form, *sha));
  FUZZ_CHECK(!app::skill_commit_outdated(*sha, *sha));
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(skill_downloads)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_archive(rest);
      break;
    case 1:
    case 2:
      if (auto answer = base::json::parse(rest)) {
        if (data[0] % 4 == 1) {
          check_listing(*answer);
        } else {
          check_repositories(*answer);
        }
      }
      break;
    default:
      check_commits(rest);
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::skill_downloads_target
