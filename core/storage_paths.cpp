/*
 * Works out the folders the program stores its data in. The profile and Documents folders come
 * from a replaceable lookup, which by default reads environment variables and user-dirs.dirs; the
 * documents root is the override when one is set and a folder under Documents otherwise. The
 * lookup and the override are process-wide, each in its own slot with its own mutex, and no
 * function here holds both locks at once. Getters hand out copies, so callers work on their result
 * without a lock.
 */
#include "core/storage_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace tarsk::core {
namespace {

// Copies the value, since the pointer from getenv may stop being valid when the environment
// changes. An empty variable is returned as an empty string, distinct from an unset one.
std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail state of `text`, not of `in`, so it gives an empty string rather
  // than none.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of user-dirs.dirs, or none when it is not a well-formed
// XDG_DOCUMENTS_DIR entry.
std::optional<std::filesystem::path> parse_documents_line(std::string_view line,
                                                          const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < line.size() && is_blank(line[i])) ++i;
  };
  skip_blanks();
  // Only a prefix is compared here: XDG_DOCUMENTS_DIRX gets past this line and is refused below,
  // where '=' must follow. A commented line fails here on its '#'.
  if (line.substr(i, kKey.size()) != kKey) return std::nullopt;
  i += kKey.size();
  skip_blanks();
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  skip_blanks();
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;

  bool relative = false;
  constexpr std::string_view kHome = "$HOME";
  // For "$HOME/Docs" the slash is skipped too and `value` becomes Docs; left in, it would make the
  // value absolute, and joining it would discard `home`. For "$HOME" alone, `i` stays on the
  // closing quote and `value` ends up empty.
  if (line.substr(i, kHome.size()) == kHome) {
    i += kHome.size();
    if (i < line.size() && line[i] == '/') {
      ++i;
    } else if (i >= line.size() || line[i] != '"') {
      return std::nullopt;  // $HOMEsomething is not the home folder
    }
    relative = true;
  } else if (i >= line.size() || line[i] != '/') {
    return std::nullopt;
  }

  std::string value;
  bool closed = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // The character after a backslash is taken as it is, so an escaped quote does not close the
    // value. A backslash that ends the line stands for itself, and the line then fails as
    // unclosed.
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    value += c;
  }
  if (!closed) return std::nullopt;
  if (!relative) return std::filesystem::path(value);
  // Joining an empty path would add a trailing separator, and the result would no longer compare
  // equal to `home`.
  if (value.empty()) return home;
  return home / value;
}

// A null `folders` means that no lookup is installed; known_folders() then creates the environment
// lookup.
struct KnownFoldersSlot {
  std::mutex mutex;
  std::shared_ptr<const KnownFolders> folders;
};

KnownFoldersSlot& known_folders_slot() {
  static KnownFoldersSlot slot;
  return slot;
}

struct OverrideSlot {
  std::shared_mutex mutex;
  std::optional<std::filesystem::path> root;
};

OverrideSlot& override_slot() {
  static OverrideSlot slot;
  return slot;
}

}  // namespace

EnvironmentKnownFolders::EnvironmentKnownFolders() : getenv_(process_getenv) {}

EnvironmentKnownFolders::EnvironmentKnownFolders(Getenv getenv) : getenv_(std::move(getenv)) {}

std::optional<std::filesystem::path> EnvironmentKnownFolders::profile_dir() const {
  auto home = getenv_("HOME");
  // An empty HOME would otherwise turn the folders built on it into paths relative to the working
  // directory.
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> EnvironmentKnownFolders::documents_dir() const {
  auto home = profile_dir();
  if (!home) return std::nullopt;

  std::filesystem::path config_dir = *home / ".config";
  // This folder replaces $HOME/.config and is not tried in addition: if it has no user-dirs.dirs,
  // the result is $HOME/Documents.
  if (auto xdg = getenv_("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config_dir = *xdg;
  }
  if (auto text = read_small_file(config_dir / "user-dirs.dirs")) {
    if (auto documents = parse_xdg_documents_dir(*text, *home)) return documents;
  }
  return *home / "Documents";
}

std::shared_ptr<const KnownFolders> known_folders() {
  auto& slot = known_folders_slot();
  std::lock_guard lock(slot.mutex);
  // Created under the lock, so that callers racing for the first use share one lookup. The
  // returned pointer keeps it alive even if it is replaced meanwhile.
  if (!slot.folders) slot.folders = std::make_shared<EnvironmentKnownFolders>();
  return slot.folders;
}

void set_known_folders_for_testing(std::shared_ptr<const KnownFolders> folders) {
  auto& slot = known_folders_slot();
  std::lock_guard lock(slot.mutex);
  slot.folders = std::move(folders);
}

std::optional<std::filesystem::path> parse_xdg_documents_dir(std::string_view user_dirs,
                                                             const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!user_dirs.empty()) {
    std::size_t end = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, end);
    // Without a final newline `end` is npos, and npos + 1 wraps to 0: the same text would be read
    // again without end.
    user_dirs = end == std::string_view::npos ? std::string_view() : user_dirs.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A later entry replaces an earlier one only if it is well formed; a malformed line leaves
    // `found` as it was.
    if (auto documents = parse_documents_line(line, home)) found = std::move(documents);
  }
  return found;
}

std::optional<std::filesystem::path> user_profile_dir() { return known_folders()->profile_dir(); }

std::optional<std::filesystem::path> tarsk_home_dir() {
  auto profile = user_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".tarsk";
}

Result<std::filesystem::path> default_documents_dir() {
  auto documents = known_folders()->documents_dir();
  if (!documents) return std::unexpected(CoreError::io("Could not determine Documents directory"));
  return *documents / "tarsk";
}

std::optional<std::filesystem::path> documents_root_override() {
  auto& slot = override_slot();
  std::shared_lock lock(slot.mutex);
  return slot.root;
}

void set_documents_root_override(std::optional<std::filesystem::path> root) {
  auto& slot = override_slot();
  std::unique_lock lock(slot.mutex);
  // The old value moves into the parameter, which outlives the lock guard, so it is freed after
  // the lock is released.
  slot.root.swap(root);
}

Result<std::filesystem::path> documents_root() {
  if (auto root = documents_root_override()) return *std::move(root);
  return default_documents_dir();
}

Result<void> ensure_documents_dirs() {
  // Resolved once, so the three folders land under the same root even if the override changes
  // during the loop. Folders made before a failure stay.
  auto root = documents_root();
  if (!root) return std::unexpected(root.error());
  for (std::string_view bucket : {kImagesBucket, kFilesBucket, kBackupsBucket}) {
    std::error_code ec;
    std::filesystem::create_directories(*root / bucket, ec);
    if (ec) return std::unexpected(CoreError(ec));
  }
  return {};
}

}  // namespace tarsk::core
