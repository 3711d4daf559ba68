/*
 * Writes a line-based journal of the files an import is about to store, and cleans up from
 * journals left behind. `begin` creates and locks the journal and writes two header lines, `note`
 * appends one storage path per line, and `finish` deletes it. The replay takes the same lock
 * without waiting, parses the text, asks the database which paths have a row and removes the other
 * files with their temporaries. The flock is what tells a live run from a dead one, so the journal
 * must stay open for as long as its run writes.
 */
#include "core/repo/import/import_file_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "base/write_all.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalHeader = "tarsk import journal 1";
constexpr std::string_view kRootPrefix = "root ";
constexpr std::string_view kJournalSuffix = ".journal";
// A journal of a million files is some 60 MB; past this it is not read.
constexpr std::size_t kMaxJournalBytes = std::size_t{256} << 20;
constexpr std::string_view kTemporarySuffix = ".migrating";
// "." + name + "." + a 36-character id + ".migrating", beside the name.
constexpr std::size_t kTemporaryOverhead = 1 + 1 + 36 + kTemporarySuffix.size();

// Takes the number as an argument so that the caller reads `errno` at once, before another call
// can change it.
CoreError errno_error(int error_number) {
  return CoreError(std::error_code(error_number, std::generic_category()));
}

// Hex keeps each byte of the root path on one journal line, even a line feed, so "/a" becomes
// "2f61". The loop variable is unsigned because a negative char would index outside `kHex`.
std::string hex_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// The reverse of `hex_text`, which writes lowercase only, so uppercase digits are refused like
// other bad input. "2f" gives 2 * 16 + 15 = 47, the slash. Empty text gives an empty string, not a
// failure; the caller checks for that.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// A storage path an import writes: a name of its own directly in "files"
// or "images".
bool is_import_storage_path(std::string_view path) {
  // The first slash splits bucket from name, and a second one is refused. "files/a.pdf" passes;
  // "files/a/b", "files/.x" and "/etc/passwd" (whose bucket is empty) do not.
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view bucket = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  return (bucket == "files" || bucket == "images") && !name.empty() && !name.starts_with('.') &&
         name.find('/') == std::string_view::npos && !reject_parent_components(path);
}

// Whether a committed row names the file.
Result<bool> storage_path_named(base::sqlite::Connection& conn, const std::string& path) {
  auto stmt = conn.prepare_cached(
      "SELECT 1 FROM stored_files WHERE storage_path = ?1 UNION ALL "
      "SELECT 1 FROM drawing_images WHERE storage_path = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  if (auto bound = (*stmt)->bind(1, path); !bound) return std::unexpected(CoreError(bound.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(CoreError(row.error()));
  // A step that yields a row means the path is named in at least one of the two tables; the row's
  // value is not needed.
  return *row;
}

// The paths are a set, so a file noted twice is looked up, removed and counted once.
struct JournalText {
  fs::path root;
  std::set<std::string> paths;
};

// The journal's root and paths; none for a text that is not a journal (one
// cut short before its header was whole, which names nothing). A last line
// without its line feed was being written when the run stopped, before its
// file.
std::optional<JournalText> read_journal_text(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    // Only text that a line feed ends becomes a line. In "files/a.pdf\nfiles/b" the second path is
    // left in `text` and never reaches the list.
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines[0] != kJournalHeader || !lines[1].starts_with(kRootPrefix))
    return std::nullopt;
  auto root = from_hex(lines[1].substr(kRootPrefix.size()));
  if (!root || root->empty()) return std::nullopt;
  JournalText journal{fs::path(*root), {}};
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // A path that fails the check is skipped without a problem being recorded, and the rest of the
    // journal is still used.
    if (is_import_storage_path(lines[i])) journal.paths.emplace(lines[i]);
  }
  return journal;
}

// Reads to the end of the file, retrying when a signal interrupts. The caller holds the journal's
// lock, so its writer is not appending meanwhile. The size is checked before each append, so the
// text never grows past `kMaxJournalBytes`.
std::expected<std::string, std::string> read_locked_journal(int fd) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno).message());
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxJournalBytes)
      return std::unexpected(std::string("the journal is too large"));
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Removes the files of one journal that no row names, and the temporaries
// of their writes; the problems met go to `replay`.
void remove_journal_files(base::sqlite::Connection& conn, const JournalText& journal,
                          ImportJournalReplay& replay, bool& clean) {
  // Per bucket folder: the kept part of each final name a temporary holds.
  std::map<fs::path, std::set<std::string>> temporaries;
  for (const std::string& path : journal.paths) {
    auto named = storage_path_named(conn, path);
    if (!named) {
      replay.problems.push_back("failed to inspect " + path + ": " + named.error().display());
      clean = false;
      continue;
    }
    // A named file is kept, and its temporaries are not looked for either.
    if (*named) continue;
    const fs::path file = journal.root / path;
    const std::string name = file.filename().string();
    // Remembered before the file is looked for, because a write cut short may have left a
    // temporary and no final file. The cut leaves room for the 48 bytes that a temporary adds
    // around the name, so a long name is compared in its shortened form.
    temporaries[file.parent_path()].emplace(
        base::unicode::cut_utf8(name, kMaxStoredFileNameBytes - kTemporaryOverhead));
    std::error_code ec;
    // The path was noted before the write, so a missing file is expected and is no problem.
    // `symlink_status` does not follow links, so a link whose target is gone still counts as
    // present.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (auto removed = delete_stored_file_bytes(journal.root, path); !removed) {
      replay.problems.push_back("failed to remove " + path + ": " + removed.error().display());
      clean = false;
      continue;
    }
    ++replay.removed_files;
  }
  for (const auto& [folder, kept] : temporaries) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.size() <= kTemporaryOverhead || !entry.starts_with('.') ||
          !entry.ends_with(kTemporarySuffix))
        continue;
      // Takes the kept name out of "." + name + "." + id + ".migrating". For "ab.pdf" the entry
      // has 6 + 48 = 54 bytes, so 54 - 48 = 6 bytes are read from position 1. The length check
      // above keeps this subtraction from going below zero.
      const std::string part = entry.substr(1, entry.size() - kTemporaryOverhead);
      if (!kept.contains(part)) continue;
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
}

}  // namespace

fs::path import_journal_dir(const fs::path& home) { return home / "import-journals"; }

Result<ImportFileJournal> ImportFileJournal::begin(const fs::path& folder,
                                                   const fs::path& documents_root) {
  // A descriptor of -1 stands for no journal: `note` then succeeds without writing and `finish`
  // does nothing, so callers need no case of their own.
  if (folder.empty()) return ImportFileJournal(fs::path(), -1);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(CoreError(ec));
  fs::permissions(folder, fs::perms::owner_all, ec);
  fs::path path = folder / (new_uuid() + std::string(kJournalSuffix));
  // `O_EXCL` insists on a new file, `O_APPEND` puts each line at the end, and `O_CLOEXEC` keeps
  // the descriptor, and with it the flock, out of programs the process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno));
  // The object owns the descriptor from here on, so the early returns below close it through the
  // destructor.
  ImportFileJournal journal(std::move(path), fd);
  if (::flock(fd, LOCK_EX) != 0) return std::unexpected(errno_error(errno));
  std::error_code absolute_ec;
  // The replay may run with another working directory, so a relative root is made absolute. If
  // that fails, the root is written as it was given.
  const fs::path root = fs::absolute(documents_root, absolute_ec);
  TRY(base::write_all(fd, std::string(kJournalHeader) + "\n" + std::string(kRootPrefix) +
                              hex_text((absolute_ec ? documents_root : root).string()) + "\n"));
  return journal;
}

// The moved-from journal is left with -1, so its destructor does not close the descriptor the new
// one now holds, which would let go of the lock.
ImportFileJournal::ImportFileJournal(ImportFileJournal&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ImportFileJournal::~ImportFileJournal() {
  // Closing also lets go of the flock, which is what allows a later replay to take this journal.
  if (fd_ >= 0) ::close(fd_);
}

// The line feed goes last and marks the line as whole. The file may be written only after this has
// succeeded, or a replay would not know of it.
Result<void> ImportFileJournal::note(std::string_view storage_path) {
  if (fd_ < 0) return {};
  return base::write_all(fd_, std::string(storage_path) + "\n");
}

BeforeStoredFileWrite ImportFileJournal::hook() {
  // The hook holds a pointer to this object, so the journal must not be moved or destroyed while
  // the hook can still be called.
  return [this](std::string_view storage_path) { return note(storage_path); };
}

void ImportFileJournal::finish() {
  if (fd_ < 0) return;
  // Gone before its lock is let go: a replay never finds it unlocked.
  ::unlink(path_.c_str());
  ::close(fd_);
  // Makes a second `finish` and the destructor do nothing, so a number the system has since reused
  // is not closed by mistake.
  fd_ = -1;
}

ImportJournalReplay replay_import_file_journals(base::sqlite::Connection& conn,
                                                const fs::path& folder) {
  ImportJournalReplay replay;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return replay;  // no journal was ever written
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != kJournalSuffix) continue;
    // `O_NOFOLLOW` refuses a symbolic link, and `O_NONBLOCK` keeps the open from hanging on a
    // named pipe, which the check below then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // not a journal, or the journal of a run still going
      continue;
    }
    // Counts each journal whose lock was taken, including one that turns out unreadable or not a
    // journal at all.
    ++replay.journals;
    auto text = read_locked_journal(fd);
    bool clean = true;
    if (!text) {
      replay.problems.push_back(path.filename().string() + ": " + text.error());
      clean = false;
    } else if (auto journal = read_journal_text(*text)) {
      remove_journal_files(conn, *journal, replay, clean);
    }
    // A text that is not a journal leaves `clean` true, so it is dropped as well. The file is
    // unlinked while the lock is still held, in the same order as in `finish`.
    if (clean) ::unlink(path.c_str());
    ::close(fd);
  }
  return replay;
}

}  // namespace tarsk::core
