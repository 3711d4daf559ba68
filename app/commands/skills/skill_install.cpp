/*
 * Brings skills from a local folder or a downloaded GitHub archive into a skill root on disk. Both
 * routes of install_skill end in install_skill_from_repository, which searches the tree, drops
 * repeated names, applies the wanted filter, runs the checks that can refuse, and only then
 * clears, copies and records one skill after another. That order matters, because nothing is
 * rolled back once a destination has been cleared. Errors travel as text through std::expected,
 * and TRY leaves the function at the first one. The caller's mutex is held while folders in the
 * root change, but not during the download.
 */
#include "app/commands/skills/skill_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "app/commands/skills/skill_archive.hpp"
#include "app/commands/skills/skill_http.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/commands/skills/skill_roots.hpp"
#include "app/commands/skills/skill_source.hpp"
#include "base/aws/sigv4.hpp"
#include "base/http/charset.hpp"
#include "base/http/status.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/write_all.hpp"
#include "cadrel-kit/skills/loader.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
namespace unicode = base::unicode;

std::unexpected<std::string> os_failure(int error_number) {
  return std::unexpected(cadrel::os_error_text(error_number));
}

template <typename List>
bool listed(const List& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Closes a descriptor when it goes.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int value) : fd(value) {}
  // The source is left at -1, so exactly one owner closes the descriptor.
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file for reading without waiting on a FIFO or a device: none
// (with errno 0) when it is not a regular file.
std::expected<std::pair<OwnedFd, struct stat>, int> open_regular(const fs::path& file) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; without it the install
  // would hang there.
  OwnedFd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno);
  struct stat info {};
  // The type is taken from the open descriptor, not the path, so the file judged is the file read
  // even if the path is replaced meanwhile.
  if (::fstat(in.fd, &info) != 0) return std::unexpected(errno);
  // The two refusals differ for copy_file_content: EISDIR is passed on as an error, while 0 makes
  // it skip the entry.
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(0);
  const int flags = ::fcntl(in.fd, F_GETFL);
  if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::pair<OwnedFd, struct stat>{std::move(in), info};
}

// The text of a regular file of at most `limit` bytes: none for anything
// else, and no more than one byte past the limit is read to tell.
std::optional<std::string> read_regular_file(const fs::path& file, std::size_t limit) {
  auto opened = open_regular(file);
  if (!opened) return std::nullopt;
  if (static_cast<std::uint64_t>(opened->second.st_size) > limit) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    // The room is at least 1, because the loop returns as soon as the text passes the limit. With
    // a limit of 10 and 10 bytes read, one more byte is asked for: end of file accepts the text, a
    // byte refuses it. This catches a file that grew after its size was taken.
    const std::size_t room = std::min(sizeof buffer, limit + 1 - text.size());
    const ssize_t n = ::read(opened->first.fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

// A kept skill whose SKILL.md is larger than discovery reads would install
// and then not be found: it is refused before anything is copied, from the
// file's size (nothing of it is read).
std::expected<void, std::string> check_skill_md_size(const InstallCandidate& candidate) {
  auto opened = open_regular(candidate.path / "SKILL.md");
  if (!opened) return {};  // copied, or skipped, as the copy decides
  // A file of exactly the limit passes, matching read_regular_file, which refuses only a larger
  // one.
  if (static_cast<std::uint64_t>(opened->second.st_size) <= cadrel::kMaxSkillFileBytes) return {};
  return std::unexpected("Skill '" + candidate.name +
                         "' cannot be installed: its SKILL.md is larger than " +
                         std::to_string(cadrel::kMaxSkillFileBytes) + " bytes");
}

// Copies the content of a regular file (links followed), replacing `to`;
// anything that turns out not to be a regular file is skipped.
std::expected<void, std::string> copy_file_content(const fs::path& from, const fs::path& to) {
  auto opened = open_regular(from);
  if (!opened) {
    if (opened.error() == 0) return {};
    return os_failure(opened.error());
  }
  // Only the nine permission bits are carried over; set-user-ID, set-group-ID and sticky bits are
  // dropped.
  const mode_t mode = opened->second.st_mode & 0777;
  // O_NOFOLLOW makes the open fail when `to` is itself a link, so the content cannot land in the
  // link's target.
  OwnedFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (out.fd < 0) return os_failure(errno);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(opened->first.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) break;
    if (auto written =
            base::write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        !written)
      return os_failure(written.error().value());
  }
  // The mode given to open is reduced by the umask and ignored for an existing file, so it is set
  // again here; an executable script stays executable.
  if (::fchmod(out.fd, mode) != 0) return os_failure(errno);
  return {};
}

// Whether `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps /a/bc out of /a/b, which a text prefix would let in. The comparison
  // is purely lexical, so links and ".." must be resolved by the caller first.
  auto at = inner.begin();
  for (const fs::path& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    if (at == inner.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// The last component, trailing separators ignored.
std::string last_component(const fs::path& path) {
  fs::path name = path.filename();
  // "skills/pdf/" has an empty filename; its parent path is "skills/pdf", which gives "pdf".
  if (name.empty()) name = path.parent_path().filename();
  return cadrel::path_text(name);
}

// Removes whatever is at `dest`: a folder with its contents, a link as a
// link (never followed). A file there fails with the system's text.
std::expected<void, std::string> clear_destination(const fs::path& dest) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dest, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // A missing destination is the normal first install and counts as success; another lookup
    // error is reported.
    if (ec && ec != std::errc::no_such_file_or_directory) return os_failure(ec.value());
    return {};
  }
  if (status.type() == fs::file_type::symlink) {
    if (::unlink(dest.c_str()) != 0) return os_failure(errno);
    return {};
  }
  if (status.type() != fs::file_type::directory) return os_failure(ENOTDIR);
  fs::remove_all(dest, ec);
  if (ec) return os_failure(ec.value());
  return {};
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::expected<void, std::string> create_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return os_failure(ec.value());
  return {};
}

std::expected<void, std::string> copy_candidate(const InstallCandidate& candidate,
                                                const fs::path& dest,
                                                const std::vector<fs::path>& allowed) {
  if (!candidate.skill_md_only) return copy_skill_tree(candidate.path, dest, allowed);
  TRY(create_root(dest));
  std::error_code ec;
  const fs::path skill_md = candidate.path / "SKILL.md";
  if (fs::is_regular_file(skill_md, ec)) {
    // A plain SKILL.md is copied as it is. A linked one must resolve inside an allowed folder,
    // otherwise it is left out without an error.
    const bool linked = fs::is_symlink(skill_md, ec);
    const fs::path resolved = fs::canonical(skill_md, ec);
    const bool inside = !ec && std::any_of(allowed.begin(), allowed.end(),
                                           [&](const fs::path& a) { return within(resolved, a); });
    if (!linked || inside) TRY(copy_file_content(skill_md, dest / "SKILL.md"));
  }
  for (std::string_view name : kSkillResourceDirs) {
    const fs::path folder = candidate.path / name;
    if (!fs::is_directory(folder, ec)) continue;
    // is_directory follows links, so a linked resource folder gets this far and needs the same
    // containment test before its contents are copied.
    if (fs::is_symlink(folder, ec)) {
      const fs::path resolved = fs::canonical(folder, ec);
      if (ec || std::none_of(allowed.begin(), allowed.end(),
                             [&](const fs::path& a) { return within(resolved, a); })) {
        continue;
      }
    }
    TRY(copy_skill_tree(folder, dest / name, allowed));
  }
  return {};
}

}  // namespace

bool has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "SKILL.md", ec);
}

void collect_skill_dirs(const fs::path& dir, std::vector<InstallCandidate>& out, std::size_t depth,
                        std::size_t max_depth) {
  // Starting at depth 0 with max_depth 3, the folders a, a/b and a/b/c are examined and a/b/c/d is
  // not. The bound also ends a walk through links that loop back, since linked folders are
  // entered.
  if (depth >= max_depth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& entry = it->path();
    std::error_code type_ec;
    if (!fs::is_directory(entry, type_ec)) continue;
    const std::string name = cadrel::path_text(entry.filename());
    if (name.starts_with('.') && !listed(kHiddenDirExceptions, name)) continue;
    if (has_skill_md(entry)) {
      out.push_back({choose_skill_dir_name(entry, name), entry, false});
    } else {
      collect_skill_dirs(entry, out, depth + 1, max_depth);
    }
  }
}

std::string choose_skill_dir_name(const fs::path& dir, std::string_view fallback) {
  // A SKILL.md that is too large, unreadable or not a regular file gives no text here, and one
  // that is not UTF-8 is ignored, so the name then comes from the fallbacks.
  if (auto text = read_regular_file(dir / "SKILL.md", cadrel::kMaxSkillFileBytes);
      text && unicode::validate_utf8(*text)) {
    auto parsed = cadrel::parse_skill_md(*text);
    if (const auto* skill = std::get_if<cadrel::ParsedSkillMd>(&parsed)) {
      if (auto name = sanitize_skill_dir_name(skill->metadata.name)) return *name;
    }
  }
  if (auto name = sanitize_skill_dir_name(fallback)) return *name;
  const std::string own = dir.filename().string();
  // File names are plain bytes on this platform, so the folder's own name is checked as UTF-8
  // before it is cleaned.
  if (unicode::validate_utf8(own)) {
    if (auto name = sanitize_skill_dir_name(own)) return *name;
  }
  return "skill";
}

std::optional<std::string> sanitize_skill_dir_name(std::string_view text) {
  std::string out;
  for (char c : unicode::trim_white_space(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ' || c == '/' || c == ':' || c == '\\') {
      // Only a replaced character is checked against the dash before it; a dash in the text is
      // kept as it is. "a  b" becomes "a-b", but "a - b" becomes "a--b".
      if (!out.ends_with('-')) out += '-';
    }  // other punctuation, controls and every byte of non-ASCII text are dropped
  }
  const std::size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return std::nullopt;
  // "../x" has become "..-x" by now; the first kept character is at index 3, so "x" remains. This
  // trimming keeps a name from pointing at a parent folder or being hidden.
  out = out.substr(first, out.find_last_not_of("-.") - first + 1);
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

bool skill_filter_matches(std::string_view wanted, const InstallCandidate& candidate) {
  return unicode::equals_ignoring_ascii_case(candidate.name, wanted) ||
         unicode::equals_ignoring_ascii_case(last_component(candidate.path), wanted);
}

std::expected<void, std::string> copy_skill_tree(const fs::path& from, const fs::path& to,
                                                 const std::vector<fs::path>& allowed) {
  TRY(create_root(to));
  std::error_code ec;
  // Were `to` inside `from`, the walk would meet its own output; install_skill_from_repository
  // compares the two folders before copying.
  fs::directory_iterator it(from, ec);
  if (ec) return os_failure(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_failure(ec.value());
    const fs::path& entry = it->path();
    const fs::path name = entry.filename();
    if (listed(kCopySkipNames, name.native())) continue;
    // The entry's own type is needed here: a status that follows links would show a linked folder
    // as a plain one and skip the containment test below.
    const fs::file_status own = fs::symlink_status(entry, ec);
    if (ec) return os_failure(ec.value());
    if (own.type() == fs::file_type::directory) {
      TRY(copy_skill_tree(entry, to / name, allowed));
      continue;
    }
    if (own.type() == fs::file_type::symlink) {
      const fs::path resolved = fs::canonical(entry, ec);
      if (ec || std::none_of(allowed.begin(), allowed.end(),
                             [&](const fs::path& a) { return within(resolved, a); })) {
        ec.clear();
        continue;  // dangling, or a way out of the source tree
      }
    }
    // Besides plain files and accepted links, FIFOs arrive here as well; open_regular tells them
    // apart and they are skipped.
    TRY(copy_file_content(entry, to / name));
  }
  return {};
}

std::expected<std::string, std::string> install_skill_from_repository(
    const RepositoryInstall& install) {
  const std::string_view source = install.source;
  // "owner/repo" gives "repo". Without a slash, rfind returns npos, npos + 1 wraps to 0 and the
  // whole text is used. A trailing slash gives an empty text, replaced by "skill" below.
  std::string fallback(source.substr(source.rfind('/') + 1));
  if (fallback.empty()) fallback = "skill";

  std::vector<InstallCandidate> found;
  std::error_code ec;
  for (std::string_view dir : kSkillSearchDirs) {
    const fs::path folder = install.tree / dir;
    if (fs::is_directory(folder, ec)) collect_skill_dirs(folder, found, 0, 3);
  }
  if (found.empty()) {
    // The tree's own SKILL.md counts only when the usual folders held no skill. Failing that too,
    // a depth limit of 1 looks at direct children only.
    if (has_skill_md(install.tree)) {
      found.push_back({choose_skill_dir_name(install.tree, fallback), install.tree, true});
    } else {
      collect_skill_dirs(install.tree, found, 0, 1);
    }
  }
  std::vector<InstallCandidate> candidates;
  std::set<std::string> seen;
  for (InstallCandidate& candidate : found) {
    // The first of several candidates with one cleaned name wins, since they would share a
    // destination and the later would wipe the earlier. Order therefore follows kSkillSearchDirs,
    // then the listing.
    if (seen.insert(candidate.name).second) candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return std::unexpected(std::string(kNoSkillFoundText));

  // The unfiltered list is kept, because the message for an unknown name lists what was available.
  std::vector<InstallCandidate> kept = candidates;
  // A missing or blank filter keeps the whole list.
  const std::string_view wanted =
      install.wanted ? unicode::trim_white_space(*install.wanted) : std::string_view();
  if (!wanted.empty()) {
    std::erase_if(kept,
                  [&](const InstallCandidate& c) { return !skill_filter_matches(wanted, c); });
    if (kept.empty()) {
      std::vector<std::string> names;
      for (const InstallCandidate& c : candidates) names.push_back(c.name);
      return std::unexpected("Skill '" + std::string(wanted) +
                             "' not found in repository. Available: " + joined_names(names));
    }
  }

  // This pass covers the whole kept list before a destination is touched, so one oversized
  // SKILL.md stops the install of its neighbours too.
  for (const InstallCandidate& candidate : kept) TRY(check_skill_md_size(candidate));
  TRY(create_root(install.root));
  // No skill is installed over the folder it is copied from.
  std::vector<fs::path> destinations;
  for (const InstallCandidate& candidate : kept) {
    const fs::path dest =
        install.root / sanitize_skill_dir_name(candidate.name).value_or(candidate.name);
    destinations.push_back(dest);
    const fs::path own = fs::canonical(candidate.path, ec);
    if (ec) continue;
    // The destination often does not exist yet, which canonical would report as an error.
    // weakly_canonical resolves the part that exists, so a link at the destination leading back to
    // the source is noticed.
    const fs::path target = fs::weakly_canonical(dest, ec);
    if (ec) continue;
    // Both directions matter: clearing a destination that holds the source would delete it, and a
    // destination inside the source would be copied into itself.
    if (within(target, own) || within(own, target)) {
      return std::unexpected("Refusing to install a skill over its own source: " +
                             cadrel::path_text(candidate.path));
    }
  }
  std::vector<fs::path> allowed;
  if (fs::path tree = fs::canonical(install.tree, ec); !ec) allowed.push_back(std::move(tree));

  std::vector<std::string> installed;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const InstallCandidate& candidate = kept[i];
    const fs::path& dest = destinations[i];
    TRY(clear_destination(dest));
    std::vector<fs::path> reach = allowed;
    // The search enters linked folders, so a skill may really live outside the tree; links among
    // its own files are then still accepted.
    if (fs::path own = fs::canonical(candidate.path, ec); !ec) reach.push_back(std::move(own));
    TRY(copy_candidate(candidate, dest, reach));
    SkillManifest manifest{install.source_kind,
                           install.source + "@" + candidate.name,
                           "main",
                           install.commit,
                           skill_manifest_time(base::time::now_unix_nanos()),
                           install.installed_via};
    // Written after the copy, so a folder whose copy failed halfway has no manifest. A manifest in
    // the source does not interfere, as kCopySkipNames leaves it out.
    TRY(write_skill_manifest(dest, manifest));
    installed.push_back(candidate.name);
  }
  return joined_names(installed);
}

bool is_local_skill_source(std::string_view source) {
  const std::string_view t = unicode::trim_white_space(source);
  if (t.empty()) return false;
  if (t.starts_with('.') || t.starts_with('/')) return true;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Needs a letter, a colon and a slash: "d:/x" is local, while "1:/x" is not.
  if (t.size() >= 3 && letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return true;
  std::error_code ec;
  // Relative names are looked up from the current folder, so an existing folder "owner/repo" is
  // taken as local before it is considered as a repository.
  return fs::is_directory(fs::path(std::string(t)), ec);
}

std::expected<std::string, std::string> install_skill(std::string_view source,
                                                      std::optional<std::string_view> target,
                                                      std::mutex& files_lock) {
  const fs::path root = TRY(skill_root_for_target(target));
  {
    // The lock lives only in this block. std::mutex is not recursive, so it must be released
    // before either route locks it again, and a slow download does not hold up removals.
    std::lock_guard lock(files_lock);
    TRY(create_root(root));
  }
  if (is_local_skill_source(source)) {
    const fs::path path{std::string(source)};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return std::unexpected("Source path does not exist: " + std::string(source));
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected("Source path is not a directory: " + std::string(source));
    }
    std::lock_guard lock(files_lock);
    return install_skill_from_repository(
        {path, root, std::nullopt, "local", std::string(source), "local", "local"});
  }

  const SkillSource parsed = TRY(parse_skill_source(source));
  // Owner and repository are encoded one by one, so a "?" or "#" in them cannot start a query or
  // fragment: "r#e" is sent as "r%23e".
  const std::string url = github_api_url() + "/repos/" + base::aws::uri_encode(parsed.owner) + "/" +
                          base::aws::uri_encode(parsed.repo) + "/zipball";
  auto answer = skill_http_get(url, "application/vnd.github+json", kSkillArchiveTimeLimit,
                               kSkillArchiveMaxBytes);
  if (!answer) {
    if (answer.error().before_head) {
      return std::unexpected("Failed to download skill: " + answer.error().message);
    }
    return std::unexpected(answer.error().message);
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("GitHub API returned status " +
                           base::http::http_status_text(answer->status) + ": " +
                           base::http::decode_body_text(answer->body, answer->content_type));
  }
  // `temp` is declared before the lock and must outlive the copy, since unpacked.top lies in it.
  // Unpacking needs no lock, because it does not touch the root.
  SkillTempDir temp = TRY(SkillTempDir::create());
  const UnpackedArchive unpacked = TRY(unpack_skill_archive(answer->body, temp.path()));
  std::lock_guard lock(files_lock);
  return install_skill_from_repository({unpacked.top, root, parsed.skill, "github",
                                        parsed.owner + "/" + parsed.repo, unpacked.commit,
                                        "marketplace"});
}

}  // namespace tarsk::app
