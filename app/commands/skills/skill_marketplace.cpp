/*
 * Builds the marketplace search results and the list of skills whose repository has moved on. A
 * search first collects the normalised references of installed skills from the managed roots, then
 * sends one request to the chosen service and turns its answer into entries, each marked against
 * that set. The update check walks the roots itself and compares the commit stored in each
 * manifest with the newest one of its repository. A search stops at its first error and reports
 * it, whereas the update check skips the skill concerned and goes on.
 */
#include "app/commands/skills/skill_marketplace.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

#include "app/commands/skills/skill_http.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/commands/skills/skill_source.hpp"
#include "base/aws/sigv4.hpp"
#include "base/http/status.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/skills/loader.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace unicode = base::unicode;
using json::Json;

// Joined to the query as it stands, without encoding, so it must stay valid inside a URL.
constexpr std::string_view kSkillTopic = "topic:agent-skill";

// The result is a view into the argument's characters, so a caller passing a temporary must copy
// it within the same expression.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The first of `keys` whose value is a string, trimmed; "" when none is.
std::string item_text(const Json& item, std::initializer_list<std::string_view> keys) {
  if (!item.is_object()) return {};
  for (std::string_view key : keys) {
    const auto found = item.find(key);
    // An empty string also counts as found: with {"skillId": "", "slug": "pdf"} the result is "",
    // not "pdf".
    if (found != item.end() && found->is_string()) {
      return std::string(unicode::trim_white_space(found->get_ref<const std::string&>()));
    }
  }
  return {};
}

// A JSON integer within the signed 64-bit range; 0 for anything else.
std::int64_t item_number(const Json& item, std::string_view key) {
  if (!item.is_object()) return 0;
  const auto found = item.find(key);
  if (found == item.end()) return 0;
  // The unsigned case has to come first, because the JSON library's is_number_integer is true for
  // unsigned values too. Without the range test 9223372036854775808 would turn negative; here it
  // gives 0. A float such as 3.0 also gives 0.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

void add_manifest_ref(const fs::path& dir, std::set<std::string>& out) {
  // The loose reader is used on purpose of shape: a manifest that lacks installed_at, for example,
  // still contributes its reference.
  const auto manifest = read_skill_manifest_value(dir);
  if (!manifest || !manifest->is_object()) return;
  const auto ref = manifest->find("source_ref");
  if (ref == manifest->end() || !ref->is_string()) return;
  // Stored references go through the same normalisation as the repository being looked up; the two
  // must stay alike or lookups in the set would miss.
  std::string normal = normalize_skill_ref(ref->get_ref<const std::string&>());
  if (!normal.empty()) out.insert(std::move(normal));
}

// The folders directly inside `dir` (links followed), in listing order.
std::vector<fs::path> child_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error-code form does not throw for a missing or unreadable folder; it gives an empty list.
  // If the listing fails part-way, the folders found so far are kept.
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a broken link from ending the listing; the link is simply not a
    // folder.
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

Json skill_marketplace_entry_json(const SkillMarketplaceEntry& entry) {
  Json value = Json::object();
  value["name"] = entry.name;
  value["description"] = entry.description;
  value["repo"] = entry.repo;
  value["skillId"] = entry.skill_id;
  value["installRef"] = entry.install_ref;
  value["stars"] = entry.stars;
  value["installs"] = entry.installs;
  value["installed"] = entry.installed;
  return value;
}

std::string normalize_skill_ref(std::string_view text) {
  // White space goes first, since it would otherwise hide the slashes at the end: " Owner/Repo/ "
  // becomes "owner/repo".
  return unicode::unicode_lower(trim_trailing_slashes(unicode::trim_white_space(text)));
}

std::set<std::string> installed_skill_refs(const std::vector<ManagedSkillRoot>& roots) {
  std::set<std::string> out;
  for (const ManagedSkillRoot& root : roots) {
    for (const fs::path& folder : child_folders(root.path)) {
      // Both levels are read, so root/pdf and root/group/pdf each count, even when the outer
      // folder has a manifest of its own.
      add_manifest_ref(folder, out);
      for (const fs::path& inner : child_folders(folder)) add_manifest_ref(inner, out);
    }
  }
  return out;
}

bool is_skill_installed(const std::set<std::string>& installed, std::string_view repo,
                        std::optional<std::string_view> skill_id) {
  const std::string normal = normalize_skill_ref(repo);
  if (normal.empty()) return false;
  if (skill_id && !skill_id->empty()) {
    // For "Owner/Repo" and "PDF" this looks for "owner/repo@pdf" and then for "owner/repo", so a
    // manifest naming the whole repository marks each of its skills. An installed
    // "owner/repo@docx" matches neither.
    const std::string id = unicode::unicode_lower(unicode::trim_white_space(*skill_id));
    if (installed.contains(normal + "@" + id)) return true;
  }
  return installed.contains(normal);
}

std::string listing_search_path(std::string_view query) {
  std::string_view text = unicode::trim_white_space(query);
  // Counted in code points, not bytes, so a single accented letter is still too short. Both "" and
  // "a" give "/api/search?q=skill&limit=50".
  if (unicode::count_code_points(text) < 2) text = "skill";
  return "/api/search?q=" + base::aws::uri_encode(text) + "&limit=50";
}

std::string github_search_path(std::string_view query) {
  const std::string_view text = unicode::trim_white_space(query);
  // The plus sign stays outside the encoding because it separates the two search terms: "pdf"
  // becomes "pdf+topic:agent-skill".
  const std::string q = text.empty() ? std::string(kSkillTopic)
                                     : base::aws::uri_encode(text) + "+" + std::string(kSkillTopic);
  return "/search/repositories?q=" + q + "&sort=stars&per_page=20";
}

std::vector<SkillMarketplaceEntry> listing_entries(const Json& answer,
                                                   const std::set<std::string>& installed,
                                                   std::string_view listing_host) {
  std::vector<SkillMarketplaceEntry> out;
  if (!answer.is_object()) return out;
  auto items = answer.find("skills");
  // The fallback depends on the key being absent; a `skills` value that is not an array gives no
  // entries even when `data` is one.
  if (items == answer.end()) items = answer.find("data");
  if (items == answer.end() || !items->is_array()) return out;
  for (const Json& item : *items) {
    SkillMarketplaceEntry entry;
    entry.skill_id = item_text(item, {"skillId", "slug", "skill_id"});
    entry.name = item_text(item, {"name"});
    if (entry.name.empty()) entry.name = entry.skill_id;
    if (entry.name.empty() && entry.skill_id.empty()) continue;
    // The copy into a string is needed: the trimmed view points into the temporary from item_text,
    // which is gone after this statement.
    const std::string source(trim_trailing_slashes(item_text(item, {"source"})));
    if (!source.empty()) {
      auto parsed = parse_skill_source(source, listing_host);
      entry.repo = parsed ? parsed->owner + "/" + parsed->repo : source;
    }
    entry.description = item_text(item, {"description"});
    // Repository "owner/repo" with id "pdf" gives "owner/repo@pdf"; when one of the two is
    // missing, the other stands alone.
    if (entry.skill_id.empty()) {
      entry.install_ref = entry.repo;
    } else if (!entry.repo.empty()) {
      entry.install_ref = entry.repo + "@" + entry.skill_id;
    } else {
      entry.install_ref = entry.skill_id;
    }
    entry.installs = item_number(item, "installs");
    entry.installed = is_skill_installed(installed, entry.repo, entry.skill_id);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<SkillMarketplaceEntry> github_entries(const Json& answer,
                                                  const std::set<std::string>& installed) {
  std::vector<SkillMarketplaceEntry> out;
  if (!answer.is_object()) return out;
  const auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return out;
  for (const Json& item : *items) {
    SkillMarketplaceEntry entry;
    entry.name = item_text(item, {"name"});
    entry.repo = item_text(item, {"full_name"});
    // A search hit is a whole repository, so the reference carries no skill part and the entry's
    // skill id stays empty.
    entry.install_ref = entry.repo;
    entry.description = item_text(item, {"description"});
    entry.stars = item_number(item, "stargazers_count");
    entry.installed = is_skill_installed(installed, entry.repo, std::nullopt);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<Json, std::string> search_skill_marketplace(
    std::string_view query, const std::optional<std::string>& source) {
  // A failure to find the roots returns from here, before any request is sent.
  const std::vector<ManagedSkillRoot> roots = TRY(managed_skill_roots());
  const std::set<std::string> installed = installed_skill_refs(roots);
  // Any other source text, or none, selects the listing service.
  const bool github = source && *source == "github";
  const std::string listing_host = skills_listing_host();
  const std::string url = github ? github_api_url() + github_search_path(query)
                                 : skills_listing_base_url() + listing_search_path(query);
  auto answer = skill_http_get(url, github ? "application/vnd.github.v3+json" : "application/json",
                               kSkillApiTimeLimit, kSkillApiMaxBytes);
  if (!answer) {
    // The prefix is added just for errors flagged before_head; the others pass on the client's
    // text unchanged.
    if (answer.error().before_head)
      return std::unexpected("Search failed: " + answer.error().message);
    return std::unexpected(answer.error().message);
  }
  // Redirect statuses that reach this point count as errors too.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected((github ? std::string("GitHub") : listing_host) +
                           " API error: " + base::http::http_status_text(answer->status));
  }
  auto value = json::parse(answer->body);
  if (!value) return std::unexpected(value.error().message);
  const std::vector<SkillMarketplaceEntry> entries =
      github ? github_entries(*value, installed) : listing_entries(*value, installed, listing_host);
  Json out = Json::array();
  for (const SkillMarketplaceEntry& entry : entries)
    out.push_back(skill_marketplace_entry_json(entry));
  return out;
}

std::optional<std::string> latest_commit_sha(std::string_view body) {
  auto value = json::parse(body);
  // The emptiness test must precede front(), which needs at least one element.
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  const Json& first = value->front();
  return skill_manifest_string(first, "sha");
}

std::string short_commit(std::string_view sha) {
  return std::string(unicode::first_code_points(sha, 7));
}

bool skill_commit_outdated(std::string_view stored, std::string_view sha) {
  // With the SHA "abc1234def", a stored "abc" or "abc1234" is current and "fff0000" is outdated.
  // An empty stored commit is a beginning of any SHA, so it would count as current.
  return !sha.starts_with(stored) && stored != short_commit(sha);
}

std::expected<Json, std::string> check_skill_updates() {
  const std::vector<ManagedSkillRoot> roots = TRY(managed_skill_roots());
  Json out = Json::array();
  for (const ManagedSkillRoot& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root.path, ec);
    if (ec) continue;
    // Goes one level deep, unlike installed_skill_refs. Plain files need no filter, because no
    // manifest can be opened beneath them.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto manifest = read_skill_manifest_value(it->path());
      if (!manifest) continue;
      const std::string ref = skill_manifest_string(*manifest, "source_ref");
      const std::string commit = skill_manifest_string(*manifest, "commit");
      // Tested before the request, so local installs and incomplete manifests cost no network
      // call.
      if (skill_manifest_string(*manifest, "source_kind") != "github" || ref.empty() ||
          commit.empty()) {
        continue;
      }
      const auto parsed = parse_skill_source(ref);
      if (!parsed) continue;
      // Owner and repository are encoded separately to keep the slash between them. The request
      // names neither the skill's folder nor a branch, so "owner/repo@pdf" is compared with the
      // newest commit of the repository as the service lists it.
      const std::string url = github_api_url() + "/repos/" + base::aws::uri_encode(parsed->owner) +
                              "/" + base::aws::uri_encode(parsed->repo) + "/commits?per_page=1";
      const auto answer = skill_http_get(url, "application/vnd.github.v3+json", kSkillApiTimeLimit,
                                         kSkillApiMaxBytes);
      if (!answer || answer->status < 200 || answer->status > 299) continue;
      const auto sha = latest_commit_sha(answer->body);
      if (!sha || !skill_commit_outdated(commit, *sha)) continue;
      Json info = Json::object();
      info["name"] = cadrel::path_text(it->path().filename());
      info["currentCommit"] = commit;
      // Shortened for the answer, while the current commit is passed on exactly as the manifest
      // stores it.
      info["latestCommit"] = short_commit(*sha);
      info["sourceRef"] = ref;
      out.push_back(std::move(info));
    }
  }
  return out;
}

}  // namespace tarsk::app
