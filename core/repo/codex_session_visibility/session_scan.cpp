/*
 * Compares the provider recorded in Codex's rollout files and thread database with the configured
 * one, and turns the differences into a list of rewrites or a status report. The status call
 * settles the home folder and the target provider first, because the scan needs both. The scan
 * then collects user-event ids and working folders, and these are the expected values that the
 * database rows and workspace roots are checked against. A second walk over the same files only
 * groups their first lines for the report. Errors pass up through TRY at once, so one rollout file
 * that cannot be opened ends the whole call without a partial result.
 */
#include "core/repo/codex_session_visibility/session_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/read_file.hpp"
#include "base/unicode.hpp"
#include "core/repo/cli_config/cli_tool.hpp"
#include "core/repo/cli_config/toml_splice.hpp"
#include "core/repo/codex_session_visibility/state_db.hpp"
#include "core/repo/codex_session_visibility/workspace_roots.hpp"

namespace tarsk::core::codex {
namespace fs = std::filesystem;
namespace {

using base::unicode::trim_white_space;

// Size of the stack buffer in both readers. It puts no limit on line length, since longer lines
// are pieced together from several blocks.
constexpr std::size_t kReadBlock = 8 * 1024;
constexpr std::string_view kEncryptedContent = "encrypted_content";

// Takes errno at the moment of the call, so it must come directly after the failed system call. In
// the readers the error is built before the ReadFd destructor runs close, which could change
// errno.
CoreError errno_error() { return CoreError(std::error_code(errno, std::system_category())); }
CoreError not_utf8_error() { return CoreError::io("stream did not contain valid UTF-8"); }
CoreError metadata_error(const std::string& message) {
  return CoreError::gateway("Failed to process Codex JSON metadata: " + message);
}

// Owns one descriptor for the length of a scope. The constructor reports no failure itself: get()
// is then negative and errno still holds the reason, so callers test get() before anything else.
// Copying is deleted because two owners would close the same descriptor twice.
class ReadFd {
 public:
  explicit ReadFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads in blocks up to and including the first line feed; the bytes read.
Result<std::string> read_through_line_feed(const fs::path& path) {
  ReadFd file(path);
  if (file.get() < 0) return std::unexpected(errno_error());
  std::string bytes;
  char block[kReadBlock];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    // End of file without a line feed. The caller recognises this by the missing '\n' at the end;
    // an empty file gives an empty string.
    if (n == 0) return bytes;
    const std::string_view got(block, static_cast<std::size_t>(n));
    const std::size_t feed = got.find('\n');
    if (feed != std::string_view::npos) {
      // The line feed stays in the result so that its size is also the offset of the second line.
      // For "{a}\n{b}" the result is the 4 bytes "{a}\n", and the rest of the block is dropped.
      bytes.append(got.substr(0, feed + 1));
      return bytes;
    }
    bytes.append(got);
  }
}

// What the rest of a rollout file holds, read line by line (split at line
// feeds) from `offset`; every line must be UTF-8.
struct RestFindings {
  bool user_message = false;
  bool encrypted_content = false;
};
Result<RestFindings> read_rest(const fs::path& path, std::size_t offset, bool look_for_user,
                               bool look_for_encrypted) {
  ReadFd file(path);
  if (file.get() < 0) return std::unexpected(errno_error());
  // The offset counts raw bytes of the file. When it equals the file's length, the first read
  // returns 0 and only an empty last line is examined.
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(errno_error());
  RestFindings found;
  // Validation comes first and runs for each line, even once both findings are true, so the loop
  // below has no early exit. A flag that was not asked for stays false, which tells the caller
  // nothing about the file.
  auto take = [&](std::string_view line) -> Result<void> {
    if (!base::unicode::validate_utf8(line)) return std::unexpected(not_utf8_error());
    if (look_for_user && !found.user_message && is_user_message_line(line))
      found.user_message = true;
    if (look_for_encrypted && line.find(kEncryptedContent) != std::string_view::npos)
      found.encrypted_content = true;
    return {};
  };
  std::string line;
  char block[kReadBlock];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    std::string_view got(block, static_cast<std::size_t>(n));
    // One block can finish several lines, and `line` carries the start of a line that the block
    // cuts off. Blocks "ab\ncd" and "e\n" give "ab" and then "cde". Checking UTF-8 on whole lines
    // also keeps a character split between two blocks from being refused.
    for (std::size_t feed; (feed = got.find('\n')) != std::string_view::npos;) {
      line.append(got.substr(0, feed));
      TRY(take(line));
      line.clear();
      got.remove_prefix(feed + 1);
    }
    line.append(got);
  }
  // Whatever follows the last line feed is a line too; without this call a file that lacks a final
  // line feed would have its last record ignored.
  TRY(take(line));
  return found;
}

bool text_member_is(const Json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

const Json* object_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}

std::optional<std::string> text_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Compares whole path components instead of text, so "/h/.codex2" does not count as lying below
// "/h/.codex". With home "/h/.codex", the path "/h/.codex/sessions/rollout-1.jsonl" becomes
// "sessions/rollout-1.jsonl"; a path outside the home comes back unchanged.
fs::path relative_to_home(const fs::path& path, const fs::path& home) {
  auto part = path.begin();
  for (auto it = home.begin(); it != home.end(); ++it, ++part) {
    if (it->empty()) continue;  // a trailing separator
    if (part == path.end() || *part != *it) return path;
  }
  fs::path relative;
  for (; part != path.end(); ++part) relative /= *part;
  return relative;
}

// Recurses with one shared `ec`, and the first error stops every level. `out` may then hold part
// of the files, so the caller has to check `ec` before using it. The order is whatever the file
// system gives.
void collect_rollouts(const fs::path& folder, std::vector<fs::path>& out, std::error_code& ec) {
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // The status of the entry itself is needed, not that of a link's target: a link pointing back
    // to a parent folder would otherwise make the recursion endless.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return;
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      collect_rollouts(it->path(), out, ec);
      if (ec) return;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    if (base::unicode::validate_utf8(name) && name.starts_with("rollout-") &&
        name.ends_with(".jsonl"))
      out.push_back(it->path());
  }
}

// Serves as an existence test. It follows links and needs no read permission on the path itself;
// every stat failure counts as absent, so a folder that cannot be reached is passed over like a
// missing one.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The status walk's reading of a first line: "session_meta" records by
// (folder, provider).
Result<void> walk_status_rows(const fs::path& home,
                              std::map<std::pair<std::string, std::string>, std::uint64_t>& rows,
                              std::uint64_t& total) {
  for (const std::string_view folder : kSessionFolders) {
    const fs::path dir = home / std::string(folder);
    if (!metadata_readable(dir)) continue;
    for (const auto& path : TRY(list_rollout_files(dir))) {
      std::string bytes = TRY(read_through_line_feed(path));
      // Only a file of zero bytes is skipped here. A first line holding just a line break becomes
      // empty text below and goes on to the parser.
      if (bytes.empty()) continue;
      if (!base::unicode::validate_utf8(bytes)) return std::unexpected(not_utf8_error());
      while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
      auto value = base::json::parse_lenient(bytes);
      if (!value) return std::unexpected(metadata_error(value.error().message));
      // Valid JSON of another kind is left out of the total as well, so the total counts session
      // records and not files found.
      if (!value->is_object() || !text_member_is(*value, "type", "session_meta")) continue;
      // The placeholder gives way only to a text with something other than white space in it.
      // Trimming is just for the test: " x " is grouped as " x ", apart from "x".
      std::string provider(kMissingProvider);
      if (const Json* payload = object_at(*value, "payload")) {
        if (auto named = text_at(*payload, "model_provider");
            named && !trim_white_space(*named).empty())
          provider = std::move(*named);
      }
      ++rows[{std::string(folder), provider}];
      ++total;
    }
  }
  return {};
}

}  // namespace

Result<fs::path> codex_home_dir() {
  if (const char* codex_home = std::getenv("CODEX_HOME")) return fs::path(codex_home);
  const fs::path user_home = TRY(cli_config::user_home_dir());
  return user_home / ".codex";
}

Result<void> ensure_codex_home(const fs::path& home) {
  if (!metadata_readable(home))
    return std::unexpected(CoreError::not_found("Codex home not found: " + home.string()));
  return {};
}

Result<std::string> read_codex_target_provider(const fs::path& home) {
  auto bytes = base::read_file(home / "config.toml");
  if (!bytes) {
    // Only a missing file means the default. Other read errors are passed on, since treating an
    // unreadable config as "openai" would mark sessions of the real provider as mismatched.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::string(kDefaultProvider);
    return std::unexpected(CoreError(bytes.error()));
  }
  if (!base::unicode::validate_utf8(*bytes)) return std::unexpected(not_utf8_error());
  auto document = cli_config::TomlDocument::parse(std::move(*bytes));
  if (!document)
    return std::unexpected(
        CoreError::gateway("Failed to parse Codex config.toml: " + document.error().message()));
  auto provider = document->string_at({"model_provider"});
  if (provider && !trim_white_space(*provider).empty()) return std::move(*provider);
  return std::string(kDefaultProvider);
}

Result<std::vector<fs::path>> list_rollout_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  collect_rollouts(folder, files, ec);
  if (ec) return std::unexpected(CoreError(ec));
  // Directory order is not defined, so sorting is what makes the scan order, and with it the order
  // of the rewrites, repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

Result<RolloutFirstLine> read_rollout_first_line(const fs::path& path) {
  std::string bytes = TRY(read_through_line_feed(path));
  RolloutFirstLine first;
  // Must be set before the break is cut off and before bad bytes are replaced: U+FFFD takes three
  // bytes in UTF-8, so the length of `line` can differ from the file's. "{}\r\n" gives line "{}",
  // break "\r\n" and offset 4.
  first.rest_offset = bytes.size();
  if (!bytes.empty() && bytes.back() == '\n') {
    bytes.pop_back();
    first.line_break = "\n";
    if (!bytes.empty() && bytes.back() == '\r') {
      bytes.pop_back();
      first.line_break = "\r\n";
    }
  }
  first.line = base::unicode::to_utf8_lossy(bytes);
  return first;
}

// Text that does not parse is simply not a user message, so a damaged later line does not fail the
// scan as a damaged first line does.
bool is_user_message_line(std::string_view line) {
  auto value = base::json::parse_lenient(line);
  if (!value || !value->is_object()) return false;
  if (text_member_is(*value, "type", "event_msg")) {
    const Json* payload = object_at(*value, "payload");
    if (payload != nullptr && text_member_is(*payload, "type", "user_message")) return true;
  }
  // Also reached by an "event_msg" whose payload was not a "user_message"; it can still match here
  // through its payload.
  for (const char* key : {"payload", "item", "msg"}) {
    const Json* message = object_at(*value, key);
    if (message != nullptr && text_member_is(*message, "type", "message") &&
        text_member_is(*message, "role", "user"))
      return true;
  }
  return false;
}

Result<CodexSessionScan> scan_codex_session_files(const fs::path& home, std::string_view target) {
  CodexSessionScan scan;
  for (const std::string_view folder : kSessionFolders) {
    const fs::path dir = home / std::string(folder);
    if (!metadata_readable(dir)) continue;
    for (const auto& path : TRY(list_rollout_files(dir))) {
      const RolloutFirstLine first = TRY(read_rollout_first_line(path));
      if (trim_white_space(first.line).empty()) continue;
      auto value = base::json::parse_lenient(first.line);
      if (!value) return std::unexpected(metadata_error(value.error().message));
      if (!value->is_object() || !text_member_is(*value, "type", "session_meta")) continue;
      const auto payload_member = value->find("payload");
      // Without a payload object there is no place to set the provider, so no rewrite results. The
      // status walk still counts such a record, under "(missing)", so its totals can exceed what
      // the scan handles.
      if (payload_member == value->end() || !payload_member->is_object()) continue;
      const Json& payload = *payload_member;
      // A session that names no provider gets the placeholder, which differs from an ordinary
      // target and so leads to a rewrite.
      const std::string provider =
          text_at(payload, "model_provider").value_or(std::string(kMissingProvider));

      // User messages matter only for finding the thread row by its id, so without an id they are
      // not looked for.
      bool user_message = false;
      bool look_for_user = false;
      const auto id = text_at(payload, "id");
      const bool has_id = id && !id->empty();
      if (has_id) {
        // When two files share an id, the later one in scan order wins: "sessions" comes before
        // "archived_sessions", and paths are sorted within each.
        if (auto cwd = text_at(payload, "cwd"); cwd && !trim_white_space(*cwd).empty())
          scan.session_cwds[*id] = normalize_windows_path(*cwd);
        user_message = is_user_message_line(first.line);
        look_for_user = !user_message;
      }
      bool encrypted = first.line.find(kEncryptedContent) != std::string::npos;
      // The rest is read only for what the first line left open. If that line already answers both
      // questions, the remaining lines are neither read nor checked for UTF-8.
      if (look_for_user || !encrypted) {
        const RestFindings rest =
            TRY(read_rest(path, first.rest_offset, look_for_user, !encrypted));
        user_message = user_message || rest.user_message;
        encrypted = encrypted || rest.encrypted_content;
      }
      if (has_id && user_message) scan.user_event_ids.insert(*id);
      // Counted under the recorded provider, the target included; encrypted_content_warning leaves
      // the target out later.
      if (encrypted) ++scan.encrypted_counts[provider];

      // Comes after the collecting above on purpose: a file already on the target may still belong
      // to a row with a wrong flag or folder.
      if (provider == target) continue;
      // Takes over the parsed value, so this has to follow the last use of `payload`. `provider`
      // is a copy and stays usable.
      Json rewritten = std::move(*value);
      // The ordered JSON type keeps the other members in their places: an existing
      // "model_provider" is replaced where it stands, a missing one is added at the end of the
      // payload.
      rewritten["payload"]["model_provider"] = target;
      scan.rewrites.push_back(CodexSessionRewrite{
          .path = path,
          .relative_path = relative_to_home(path, home),
          .scanned_first_line = first.line,
          .rewritten_first_line = base::json::compact(rewritten),
          .line_break = first.line_break,
          .rest_offset = first.rest_offset,
          .modified_time = file_modified_time(path),
      });
    }
  }
  return scan;
}

std::optional<std::string> encrypted_content_warning(
    const std::map<std::string, std::uint64_t>& encrypted_counts, std::string_view target) {
  std::string listed;
  std::uint64_t total = 0;
  for (const auto& [provider, count] : encrypted_counts) {
    // With counts a: 2, b: 1, openai: 3 and target "openai", the list is "a, b" and the total 3.
    // The map's key order keeps the wording stable.
    if (provider == target || count == 0) continue;
    if (!listed.empty()) listed += ", ";
    listed += provider;
    total += count;
  }
  if (listed.empty()) return std::nullopt;
  return std::to_string(total) + " rollout file(s) contain encrypted_content from provider(s) " +
         listed + ". Visibility metadata can be synchronized to " + std::string(target) +
         ", but continuing or compacting those histories may fail with invalid_encrypted_content.";
}

CodexStatusRow codex_status_row(std::string scope, std::string provider, std::uint64_t count,
                                std::string_view target) {
  // All or nothing, since a row stands for a single provider: 5 files of another provider give 5
  // mismatches, 5 of the target give 0. Computed before `provider` is moved away below.
  const std::uint64_t mismatched = provider != target ? count : 0;
  return CodexStatusRow{.scope = std::move(scope),
                        .provider = std::move(provider),
                        .count = count,
                        .mismatched_count = mismatched};
}

Json CodexStatusRow::to_json() const {
  Json row = Json::object();
  row["scope"] = scope;
  row["provider"] = base::json::optional_json(provider);
  row["count"] = count;
  row["mismatchedCount"] = mismatched_count;
  // Derived from the mismatch count alone, so the text cannot disagree with the number beside it.
  row["status"] = mismatched_count != 0 ? "needs_repair" : "ok";
  return row;
}

Json CodexSessionVisibilityStatus::to_json() const {
  Json out = Json::object();
  out["targetProvider"] = target_provider;
  out["codexHome"] = codex_home;
  out["totalSessionFiles"] = total_session_files;
  out["mismatchedSessionFiles"] = mismatched_session_files;
  out["sqlitePresent"] = sqlite_present;
  out["sqliteRows"] = sqlite_rows;
  out["sqliteMismatchedRows"] = sqlite_mismatched_rows;
  out["sqliteUserEventRowsNeedingRepair"] = sqlite_user_event_rows_needing_repair;
  out["sqliteCwdRowsNeedingRepair"] = sqlite_cwd_rows_needing_repair;
  out["workspaceRootsNeedingUpdate"] = workspace_roots_needing_update;
  Json rows = Json::array();
  for (const auto& row : status_rows) rows.push_back(row.to_json());
  out["statusRows"] = std::move(rows);
  out["encryptedContentWarning"] = base::json::optional_json(encrypted_content_warning);
  return out;
}

Result<CodexSessionVisibilityStatus> codex_session_visibility_status() {
  const fs::path home = TRY(codex_home_dir());
  TRY(ensure_codex_home(home));
  const std::string target = TRY(read_codex_target_provider(home));
  const CodexSessionScan scan = TRY(scan_codex_session_files(home, target));

  CodexSessionVisibilityStatus status;
  status.target_provider = target;
  status.codex_home = home.string();
  // Comes from the scan, while the total below comes from the status walk; the two follow
  // different rules and need not add up.
  status.mismatched_session_files = scan.rewrites.size();
  std::map<std::pair<std::string, std::string>, std::uint64_t> file_rows;
  TRY(walk_status_rows(home, file_rows, status.total_session_files));

  // Groups whose provider text is blank all show as "(missing)" and are
  // added together.
  std::map<std::string, std::uint64_t> db_groups;
  const fs::path db_path = home / std::string(kStateDbName);
  // A missing database is no error: the counts stay 0, `sqlite_present` stays false and the report
  // goes on with the other sources.
  if (metadata_readable(db_path)) {
    status.sqlite_present = true;
    auto db = TRY(open_state_db(db_path));
    const auto groups = TRY(state_db_query_text_counts(
        db,
        "SELECT COALESCE(model_provider, '') AS provider, COUNT(*) FROM threads GROUP BY "
        "COALESCE(model_provider, '')"));
    // SQL already merges NULL with the empty text, but texts of only spaces arrive as groups of
    // their own. Two rows with '' and one with ' ' end as "(missing)" with 3, hence the adding
    // instead of assigning.
    for (const auto& [text, count] : groups) {
      const std::string shown =
          trim_white_space(text).empty() ? std::string(kMissingProvider) : text;
      db_groups[shown] += count;
    }
    for (const auto& [provider, count] : db_groups) {
      status.sqlite_rows += count;
      if (provider != target) status.sqlite_mismatched_rows += count;
    }
    // The columns are checked first because SQLite refuses to prepare a query that names an
    // unknown column. Without the column its count stays 0.
    const auto columns = TRY(state_db_columns(db));
    if (columns.contains("has_user_event")) {
      for (const auto& id : scan.user_event_ids) {
        status.sqlite_user_event_rows_needing_repair += TRY(state_db_query_count(
            db, "SELECT COUNT(*) FROM threads WHERE id = ? AND COALESCE(has_user_event, 0) <> 1",
            {id}));
      }
    }
    if (columns.contains("cwd")) {
      for (const auto& [id, cwd] : scan.session_cwds) {
        // Compares the exact text with the normalized folder from the scan, so a different
        // spelling of the same folder counts as needing repair. A NULL folder is compared as an
        // empty text.
        status.sqlite_cwd_rows_needing_repair += TRY(state_db_query_count(
            db, "SELECT COUNT(*) FROM threads WHERE id = ? AND COALESCE(cwd, '') <> ?", {id, cwd}));
      }
    }
  }
  // Outside the database branch, because the state file is checked even when there is no database.
  status.workspace_roots_needing_update =
      TRY(workspace_roots_needing_update(home, scan.session_cwds));

  // Rows follow the map's order, by folder and then provider, so "archived_sessions" is listed
  // before "sessions".
  for (const auto& [key, count] : file_rows)
    status.status_rows.push_back(codex_status_row(key.first, key.second, count, target));
  for (const auto& [provider, count] : db_groups)
    status.status_rows.push_back(
        codex_status_row(std::string(kStateDbName), provider, count, target));
  // Added only when there is something to update. Both counts are equal, so the row's status reads
  // "needs_repair".
  if (status.workspace_roots_needing_update > 0) {
    status.status_rows.push_back(
        CodexStatusRow{.scope = std::string(kGlobalStateName),
                       .provider = std::nullopt,
                       .count = status.workspace_roots_needing_update,
                       .mismatched_count = status.workspace_roots_needing_update});
  }
  status.encrypted_content_warning = encrypted_content_warning(scan.encrypted_counts, target);
  return status;
}

std::optional<std::int64_t> file_modified_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Widened to 64 bits before multiplying, so the product does not depend on the width of time_t.
  // 1 second and 500 nanoseconds give 1000000500.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace tarsk::core::codex
