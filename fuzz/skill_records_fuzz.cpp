// The skill commands' readers of outside text: the install source parser
// (the first line of the input is the source), the skill-manifest.json
// reader (the whole input, and the rest after the first line), and the path
// comparison of get_skill.
//
// Whatever the input:
//   - a source gives a repository or one of the three error texts; the owner
//     is non-empty, owner and repository hold no "/", a chosen skill is
//     non-empty and holds no "/";
//   - a parsed source written back as "owner/repo@skill" (when nothing in it
//     could be read as a host, a suffix or a ".git" ending) parses again as
//     the same source;
//   - a manifest that reads, written with every absent value as "", reads
//     back as that record; its interface form has six keys;
//   - the path comparison is reflexive and symmetric.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/skills/skill_catalogue.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/commands/skills/skill_source.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::skill_records_target {
namespace {

using namespace tarsk;

constexpr std::string_view kListingHost = "skills.example";

bool plain_piece(std::string_view piece) {
  return !piece.empty() && piece.find_first_of("/@") == std::string_view::npos &&
         base::unicode::trim_white_space(piece) == piece && !piece.ends_with(".git") &&
         piece.find(app::kCodeHostName) == std::string_view::npos &&
         piece.find(kListingHost) == std::string_view::npos;
}

void check_source(std::string_view text) {
  auto parsed = app::parse_skill_source(text, kListingHost);
  if (!parsed) {
    const std::string& error = parsed.error();
    FUZZ_CHECK(error.starts_with("Invalid GitHub URL: ") ||
               error.starts_with("Invalid skills.example URL: ") ||
               error == "Invalid source format '" + std::string(text) +
                            "'. Expected 'owner/repo', 'owner/repo@skill', GitHub URL, or "
                            "local path.");
    return;
  }
  FUZZ_CHECK(!parsed->owner.empty() && parsed->owner.find('/') == std::string::npos);
  // A repository named only ".git" is stripped to nothing, as written.
  FUZZ_CHECK(parsed->repo.find('/') == std::string::npos);
  if (parsed->skill) {
    FUZZ_CHECK(!parsed->skill->empty() && parsed->skill->find('/') == std::string::npos);
  }
  if (plain_piece(parsed->owner) && plain_piece(parsed->repo) &&
      (!parsed->skill || plain_piece(*parsed->skill))) {
    std::string again = parsed->owner + "/" + parsed->repo;
    if (parsed->skill) again += "@" + *parsed->skill;
    auto reparsed = app::parse_skill_source(again, kListingHost);
    FUZZ_CHECK(reparsed.has_value() && *reparsed == *parsed);
  }
}

void check_manifest(std::string_view text) {
  const auto manifest = app::parse_skill_manifest(text);
  if (!manifest) return;
  const app::SkillManifest written{
      manifest->source_kind,         manifest->source_ref.value_or(""),
      manifest->branch.value_or(""), manifest->commit.value_or(""),
      manifest->installed_at,        manifest->installed_via.value_or("")};
  const auto again = app::parse_skill_manifest(app::skill_manifest_text(written));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->source_kind == written.source_kind && again->source_ref == written.source_ref &&
             again->branch == written.branch && again->commit == written.commit &&
             again->installed_at == written.installed_at &&
             again->installed_via == written.installed_via);
  FUZZ_CHECK(app::stored_skill_manifest_json(*manifest).size() == 6);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(skill_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t newline = text.find('\n');
  const std::string_view first = text.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  check_source(first);
  check_manifest(text);
  check_manifest(rest);

  FUZZ_CHECK(app::same_path_components(first, first));
  FUZZ_CHECK(app::same_path_components(first, rest) == app::same_path_components(rest, first));
  (void)app::path_parent(first);
  return 0;
}

}  // namespace tarsk::fuzz::skill_records_target
