#pragma once

// Remote skill sources as the user types them: "owner/repo",
// "owner/repo@skill", "owner/repo/skill", a web address of the code-hosting
// service ("https://github.com/owner/repo/tree/main/skills/pdf") or of the
// skills listing service. Local folders are told apart by the caller before
// this parser runs. Pure text work: no disk, no network.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

// The host name of the code-hosting service's web site, as recognised in
// source texts.
inline constexpr std::string_view kCodeHostName = "github.com";

// The skills listing service: TARSK_SKILLS_LISTING_URL when set and not
// empty, else the public service.
std::string skills_listing_url();
// The host of skills_listing_url(), with ":port" when the address names a
// port other than its scheme's (the default service's host when the address
// does not parse), as recognised in source texts and named in the parser's
// error.
std::string skills_listing_host();

struct SkillSource {
  std::string owner;
  std::string repo;
  // The one skill wanted; none means every skill of the repository.
  std::optional<std::string> skill;

  bool operator==(const SkillSource&) const = default;
};

// Parses a remote source with the listing service's host taken from
// skills_listing_host(). Errors:
//   "Invalid GitHub URL: {s}"
//   "Invalid {listing host} URL: {s}"
//   "Invalid source format '{source}'. Expected 'owner/repo',
//    'owner/repo@skill', GitHub URL, or local path."
// where {s} is the text trimmed, without trailing "/" and ".git" and without
// a skill suffix, and {source} the text exactly as received.
std::expected<SkillSource, std::string> parse_skill_source(std::string_view source);
// The same with the listing host given (an empty host is never matched).
std::expected<SkillSource, std::string> parse_skill_source(std::string_view source,
                                                           std::string_view listing_host);

}  // namespace tarsk::app
