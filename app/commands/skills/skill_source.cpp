/*
 * Turns a typed skill source into owner, repo and an optional skill. The text is trimmed and an
 * "@skill" ending split off, then the rest goes to the parser for the code host, the listing host
 * or the plain slash form, tried in that order. All three cut the text into non-empty pieces at
 * slashes, and in each a skill given with "@" wins over one found in the path.
 */
#include "app/commands/skills/skill_source.hpp"

#include <cstdlib>
#include <vector>

#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kDefaultListingUrl = "https://skills.sh";
constexpr std::string_view kDefaultListingHost = "skills.sh";

// Removes repeated endings too, so "repo.git.git" becomes "repo". The suffix must not be empty,
// since an empty one would match forever.
std::string_view strip_suffixes(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// Empty pieces are dropped, so "a//b/" gives "a" and "b". The pieces are views into `text` and
// must not outlive it.
std::vector<std::string_view> source_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The text after the first "{host}/", up to a second one; none without one.
std::optional<std::string_view> after_host(std::string_view s, std::string_view host) {
  const std::string needle = std::string(host) + "/";
  const std::size_t at = s.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(at + needle.size());
  // When two addresses were pasted together, only the first one's path is kept.
  if (const std::size_t again = rest.find(needle); again != std::string_view::npos) {
    rest = rest.substr(0, again);
  }
  return rest;
}

std::expected<SkillSource, std::string> code_host_source(
    std::string_view s, const std::optional<std::string_view>& suffix) {
  const std::string invalid = "Invalid GitHub URL: " + std::string(s);
  const auto rest = after_host(s, kCodeHostName);
  if (!rest) return std::unexpected(invalid);
  const std::vector<std::string_view> pieces = source_pieces(*rest);
  if (pieces.size() < 2) return std::unexpected(invalid);
  SkillSource out{std::string(pieces[0]), std::string(strip_suffixes(pieces[1], ".git")), {}};
  if (suffix) {
    out.skill = std::string(*suffix);
    return out;
  }
  std::vector<std::string_view> path(pieces.begin() + 2, pieces.end());
  // For "owner/repo/tree/main/skills/pdf" this leaves "skills/pdf", from which the loop below
  // takes "pdf".
  if (path.size() >= 2 && (path[0] == "tree" || path[0] == "blob")) {
    path.erase(path.begin(), path.begin() + 2);  // the ref names no skill
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != "skills") continue;
    if (i + 1 < path.size()) out.skill = std::string(path[i + 1]);
    // A path ending at "skills" returns here without a skill, which selects the whole repository.
    return out;
  }
  // Without a "skills" folder only a single leftover piece is taken as the skill; a longer path is
  // ambiguous and names none.
  if (path.size() == 1) out.skill = std::string(path[0]);
  return out;
}

std::expected<SkillSource, std::string> listing_source(
    std::string_view s, std::string_view host, const std::optional<std::string_view>& suffix) {
  // A missing "{host}/" becomes empty text, which yields no pieces and so ends in the same error
  // as a missing repo.
  const std::vector<std::string_view> pieces = source_pieces(after_host(s, host).value_or(""));
  if (pieces.size() < 2) {
    return std::unexpected("Invalid " + std::string(host) + " URL: " + std::string(s));
  }
  SkillSource out{std::string(pieces[0]), std::string(pieces[1]), {}};
  if (suffix) {
    out.skill = std::string(*suffix);
  } else if (pieces.size() >= 3) {
    out.skill = std::string(pieces[2]);
  }
  return out;
}

}  // namespace

std::string skills_listing_url() {
  const char* value = std::getenv("TARSK_SKILLS_LISTING_URL");
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultListingUrl);
}

std::string skills_listing_host() {
  const auto parsed = core::parse_absolute_url(skills_listing_url());
  if (!parsed || !parsed->host || parsed->host->empty()) return std::string(kDefaultListingHost);
  if (parsed->port) return *parsed->host + ":" + std::to_string(*parsed->port);
  return *parsed->host;
}

std::expected<SkillSource, std::string> parse_skill_source(std::string_view source) {
  return parse_skill_source(source, skills_listing_host());
}

std::expected<SkillSource, std::string> parse_skill_source(std::string_view source,
                                                           std::string_view listing_host) {
  std::string_view s = base::unicode::trim_white_space(source);
  // Slashes go first, so that "owner/repo.git/" exposes its ".git" ending.
  s = strip_suffixes(strip_suffixes(s, "/"), ".git");

  std::optional<std::string_view> suffix;
  if (const std::size_t at = s.rfind('@'); at != std::string_view::npos) {
    const std::string_view after = s.substr(at + 1);
    if (!after.empty() && after.find('/') == std::string_view::npos) {
      suffix = after;
      s = s.substr(0, at);
    }
  }

  // The host is looked for anywhere in the text, so a source naming both hosts is read as a code
  // host address.
  if (s.find(kCodeHostName) != std::string_view::npos) return code_host_source(s, suffix);
  if (!listing_host.empty() && s.find(listing_host) != std::string_view::npos) {
    return listing_source(s, listing_host, suffix);
  }

  const std::vector<std::string_view> pieces = source_pieces(s);
  if (pieces.size() == 2 || pieces.size() == 3) {
    // The ".git" is stripped again here because in "owner/repo.git@pdf" it was not at the end of
    // the text earlier.
    SkillSource out{std::string(pieces[0]), std::string(strip_suffixes(pieces[1], ".git")), {}};
    if (suffix) {
      out.skill = std::string(*suffix);
    } else if (pieces.size() == 3) {
      out.skill = std::string(pieces[2]);
    }
    return out;
  }
  return std::unexpected("Invalid source format '" + std::string(source) +
                         "'. Expected 'owner/repo', 'owner/repo@skill', GitHub URL, or local "
                         "path.");
}

}  // namespace tarsk::app
