/*
 * Finds each tool's configuration files and changes them so that the change can be undone. A
 * caller takes a snapshot of the files and hands it with the new contents to
 * apply_cli_config_files, which stops when a file no longer holds what the snapshot saw and can
 * roll back what it wrote. What a file was before is kept in a backup slot under the home folder,
 * one folder per tool: its bytes with mode, attributes and origin in small records beside them, or
 * a marker that there was no file. restore_cli_backup puts a slot back, and
 * recover_cli_config_files undoes writes that were interrupted and clears leftovers. Lists of
 * paths, contents, attributes and slots belong together by index throughout.
 */
#include "core/repo/cli_config/cli_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <system_error>
#include <tuple>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/writer.hpp"
#include "base/process/child_process.hpp"
#include "base/process/child_run.hpp"
#include "base/read_file.hpp"
#include "base/unicode.hpp"
#include "core/repo/cli_config/jsonc.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

// Owner may read and write, nobody else. It is used for the slots, which can hold keys, and as the
// mode of a new configuration file when no other is recorded.
constexpr std::uint32_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// More than any version banner; a longer answer counts as no answer.
constexpr std::size_t kMaxVersionOutputBytes = 1 << 20;
// A slot's records of a file's bits and attributes: far more than any
// file's extended attributes take.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// `id` is both the name callers pass in and the name of the tool's backup folder, so changing one
// would leave existing slots unfound.
struct ToolInfo {
  std::string_view id;
  std::string_view name;
  std::string_view program;  // empty: found by a file check
};

// The rows must stand in the order of CliTool's values, since info_of uses the value as the index.
// A new tool needs its row at the matching position.
constexpr ToolInfo kToolInfo[] = {
    {"claude_code", "Claude Code", "claude"},
    {"codex", "Codex", "codex"},
    {"gemini", "Gemini CLI", "gemini"},
    {"opencode", "OpenCode", "opencode"},
    {"cursor", "Cursor", ""},
};

const ToolInfo& info_of(CliTool tool) { return kToolInfo[static_cast<std::size_t>(tool)]; }

std::string os_text(const std::error_code& error) {
  return base::process::os_error_text(error.value());
}

// Must be called before anything else that can set errno, or it reports the wrong failure.
std::error_code errno_code() { return {errno, std::system_category()}; }

// The XDG configuration folder: $XDG_CONFIG_HOME when that is an absolute
// path, else ~/.config.
fs::path xdg_config_home(const fs::path& home) {
  // The front of the text can be looked at without a check because environment_value never returns
  // an empty one. A relative value such as "conf" is passed over.
  if (auto xdg = environment_value("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') return *xdg;
  return home / ".config";
}

// Creates the missing folders of `folder` with 0700 (the backup store).
std::expected<void, std::error_code> create_private_dirs(const fs::path& folder) {
  return base::make_private_folders(folder, file_steps());
}

// Writes one of our own files (a slot) in the private store.
std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view bytes) {
  // The step is asked before the disk is touched, and an error code from it ends the write with
  // the old file still in place.
  if (const std::error_code refused = file_step(path)) return std::unexpected(refused);
  auto written = base::write_file_atomically_steps(
      path,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()),
      kPrivateFileMode);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A folder with its links followed as far as it exists.
fs::path followed_folder(const fs::path& folder) {
  // Resolves links in the part that exists and keeps the rest as written, so it also serves for a
  // folder that has not been made yet. On failure the path is tidied as text.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : out;
}

// The marker beside a slot that records a file as absent, and the records
// of a file's permission bits and other attributes.
fs::path beside(const fs::path& slot, std::string_view suffix) {
  // Appends to the file name without a separator: "settings.json" with ".mode" gives
  // "settings.json.mode" in the same folder.
  fs::path record = slot;
  record += std::string(suffix);
  return record;
}
fs::path absent_marker_path(const fs::path& slot) { return beside(slot, ".absent"); }
fs::path mode_record_path(const fs::path& slot) { return beside(slot, ".mode"); }
fs::path attributes_record_path(const fs::path& slot) { return beside(slot, ".attrs"); }
fs::path from_record_path(const fs::path& slot) { return beside(slot, ".path"); }
// in_place_record_for builds names with this and in_place_records finds them by it.
// recover_cli_config_files spells the record suffixes out once more in its sweep, so a change here
// has to be made there too.
constexpr std::string_view kInPlaceRecordSuffix = ".writing";

// The check for existence comes first so that file_step is asked only when there is something to
// remove. ENOENT from unlink counts as success: the file went away in between, which is the state
// wanted.
std::expected<void, std::error_code> remove_if_present(const fs::path& path) {
  if (!path_exists(path)) return {};
  if (const std::error_code refused = file_step(path)) return std::unexpected(refused);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code());
  return {};
}

}  // namespace

// Gives an object such as {"owner":1000,"group":1000,"extended":[["user.note","aGk="]]}. Values
// are base64 ("hi" becomes "aGk=") because an attribute may hold bytes that are not valid text.
// The mode is left out: it has a record of its own, and the reader takes it as a parameter.
std::string slot_attributes_record(const FileAttributes& attributes) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.plain_key("owner");
  out.number_unsigned(attributes.owner);
  out.plain_key("group");
  out.number_unsigned(attributes.group);
  out.plain_key("extended");
  out.begin_array();
  for (const auto& [name, value] : attributes.extended) {
    out.begin_array();
    out.string(name);
    out.string(base::base64_encode(value));
    out.end_array();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

namespace {

// What a record's reader says of bytes Quick Connect did not write.
CoreError not_a_slot_record() {
  return CoreError::validation("it is not a record Quick Connect wrote");
}

}  // namespace

// Accepts the record whole or not at all, so a restore never works with half of a file's
// attributes. `mode` comes from the separate mode record and is passed through unchecked.
Result<FileAttributes> read_slot_attributes_record(std::string_view text, std::uint32_t mode) {
  const auto not_ours = std::unexpected(not_a_slot_record());
  auto value = base::json::parse(text);
  if (!value || !value->is_object()) return not_ours;
  const auto owner = value->find("owner");
  const auto group = value->find("group");
  const auto extended = value->find("extended");
  // A negative number is an integer too and passes this test. So an owner of -1 reaches the range
  // check below and is reported with its value, instead of as a foreign record.
  if (owner == value->end() || !owner->is_number_integer() || group == value->end() ||
      !group->is_number_integer() || extended == value->end() || !extended->is_array())
    return not_ours;
  FileAttributes attributes;
  attributes.mode = mode;
  // Runs the same range check for both ids: each tuple holds the name for the message, the value
  // read and the field to fill. The cast to 32 bits comes after the check.
  for (const auto& [name, id, into] : {std::tuple{"owner", &*owner, &attributes.owner},
                                       std::tuple{"group", &*group, &attributes.group}}) {
    if (!id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxRecordedId)
      return std::unexpected(CoreError::validation("the " + std::string(name) + " " + id->dump() +
                                                   " is out of range (0 to " +
                                                   std::to_string(kMaxRecordedId) + ")"));
    *into = static_cast<std::uint32_t>(id->get<std::uint64_t>());
  }
  // Each attribute is exactly a name and a base64 text. One malformed pair rejects the record,
  // including the pairs already taken.
  for (const Json& pair : *extended) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return not_ours;
    auto bytes = base::base64_decode_string(pair[1].get<std::string>());
    if (!bytes) return not_ours;
    attributes.extended.emplace_back(pair[0].get<std::string>(), std::move(*bytes));
  }
  return attributes;
}

// Reads octal digits with at most one newline after them: "0644\n" gives 0644, which is 420 in
// decimal.
Result<std::uint32_t> read_slot_mode_record(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(not_a_slot_record());
  std::uint64_t bits = 0;
  // Parsing stops at the first character that is not an octal digit, so the end has to be compared
  // with the end of the text: "0648" stops at the 8 and is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits, 8);
  // Tested first so that a well-formed number that is too large gets a message with its value.
  // "10000" is 4096, one more than 07777, and lands here, as does a number too long for 64 bits.
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && end == text.data() + text.size() && bits > 07777))
    return std::unexpected(
        CoreError::validation("the mode " + std::string(text) + " is out of range (0 to 7777)"));
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected(not_a_slot_record());
  return static_cast<std::uint32_t>(bits);
}

// At least four digits and a newline: 0600 becomes "0600\n" and 04755 becomes "4755\n". The buffer
// holds the largest 32-bit value, 11 octal digits, with newline and terminator.
std::string slot_mode_record(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o\n", static_cast<unsigned>(mode));
  return text;
}

// A file below the home folder is written relative to it, so /home/u/.codex/auth.json becomes
// "~/.codex/auth.json". Reading the record expands "~" with the home folder of that moment.
// write_slot compares this text to tell whether a slot belongs to the same file, so the same file
// must always give the same text.
std::string slot_path_record(const fs::path& file) {
  if (auto home = user_home_dir()) {
    const fs::path relative = file.lexically_normal().lexically_relative(home->lexically_normal());
    // A relative path that starts with ".." lies outside the home folder, and "." is the home
    // folder itself; both are recorded as absolute paths. The comparison is by path component, so
    // a name like "..notes" inside the home folder is not mistaken for a way out.
    if (!relative.empty() && *relative.begin() != ".." && relative != ".")
      return "~/" + relative.string() + "\n";
  }
  return file.lexically_normal().string() + "\n";
}

std::optional<fs::path> read_slot_path_record(std::string_view text) {
  // The newline is the sign that the record was written to its end; without it the path may be cut
  // short and is not used.
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  // The record is one line. A null character is refused because system calls would end the path
  // there.
  if (text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path file;
  if (text.starts_with("~/")) {
    auto home = user_home_dir();
    if (!home) return std::nullopt;
    file = *home / fs::path(std::string(text.substr(2)));
  } else {
    file = fs::path(std::string(text));
  }
  // A file by its plain path: no "." or ".." on the way, nor a folder for a
  // name.
  if (!file.is_absolute() || !file.has_filename()) return std::nullopt;
  for (const fs::path& part : file.relative_path())
    if (part == "." || part == "..") return std::nullopt;
  return file;
}

namespace {

// A slot's bytes (and recorded mode and attributes) when they are there
// (also beside a stray marker), else the marker's record of an absent file,
// else nothing known.
std::expected<BackupSlot, std::error_code> read_slot(const fs::path& slot) {
  // Fails only when the slot's bytes are there and cannot be read. Trouble with the records beside
  // them goes into `attributes_refusal` instead, and restore_cli_backup decides whether it
  // matters.
  BackupSlot read;
  if (path_exists(slot)) {
    auto bytes = base::read_file(slot);
    if (!bytes) return std::unexpected(bytes.error());
    read.kind = BackupSlot::Kind::Bytes;
    read.bytes = std::move(*bytes);
    // A record that is there but cannot be used keeps the slot from making
    // a file anew (its bytes still go back over a file that is there).
    const auto record_of = [&](const fs::path& record) -> std::optional<std::string> {
      auto text = base::read_file(record, kMaxRecordBytes);
      if (text) return std::move(*text);
      // A missing record is normal, as a slot may have been written without one. Other failures,
      // including one longer than the bound, are kept as a refusal.
      if (text.error() != std::errc::no_such_file_or_directory)
        read.attributes_refusal = record.string() + " cannot be read: " + os_text(text.error());
      return std::nullopt;
    };
    const auto refuse = [&](const fs::path& record, const std::string& why) {
      read.attributes_refusal = record.string() + " cannot be used: " + why;
    };
    if (auto record = record_of(mode_record_path(slot))) {
      auto bits = read_slot_mode_record(*record);
      if (bits) {
        read.mode = *bits;
      } else {
        refuse(mode_record_path(slot), bits.error().message());
      }
    }
    // Attributes are used only together with a mode, which is why the mode record is read first.
    // The record is opened in either case, so one that cannot be read leaves its refusal even
    // without a mode. A later refusal replaces an earlier one.
    if (auto record = record_of(attributes_record_path(slot)); record && read.mode) {
      auto attributes = read_slot_attributes_record(*record, *read.mode);
      if (attributes) {
        read.attributes = std::move(*attributes);
      } else {
        refuse(attributes_record_path(slot), attributes.error().message());
      }
    }
  } else if (path_exists(absent_marker_path(slot))) {
    read.kind = BackupSlot::Kind::Absent;
  }
  if (read.kind != BackupSlot::Kind::Unknown) {
    // The origin is optional for both kinds: a missing or malformed record leaves `from` empty,
    // and the slot stays usable.
    if (auto record = base::read_file(from_record_path(slot), kMaxRecordBytes))
      read.from = read_slot_path_record(*record);
  }
  // The marker holds one folder per line, those that were made for the file. An empty marker is
  // valid and means that none were.
  if (read.kind == BackupSlot::Kind::Absent) {
    if (auto marker = base::read_file(absent_marker_path(slot))) {
      std::string_view rest = *marker;
      while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        // Without a newline `feed` is npos and the rest of the text is taken as the last line.
        // "/home/u/.codex\n" gives one folder, after which nothing is left and the loop ends.
        // Lines that are not absolute paths are dropped.
        const fs::path folder(std::string(rest.substr(0, feed)));
        if (folder.is_absolute()) read.made_folders.push_back(folder);
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
      }
    }
  }
  return read;
}

// Writes a slot in the form `slot` has. The form that goes is removed
// first: an interruption leaves a slot that knows nothing rather than two
// that disagree.
std::expected<void, std::error_code> write_slot(const fs::path& path, const BackupSlot& slot) {
  const fs::path marker = absent_marker_path(path);
  const fs::path mode = mode_record_path(path);
  const fs::path attributes = attributes_record_path(path);
  const fs::path from = from_record_path(path);
  // Takes the bytes and the marker away before the records. Once those two are gone read_slot
  // finds nothing known, whatever records a stop leaves behind.
  const auto forget = [&]() -> std::expected<void, std::error_code> {
    for (const fs::path& form : {path, marker, mode, attributes, from})
      if (auto removed = remove_if_present(form); !removed) return removed;
    return {};
  };
  if (slot.kind == BackupSlot::Kind::Unknown) return forget();
  // A slot of another file knows nothing of this one until it is written
  // whole.
  const std::string record = slot.from ? slot_path_record(*slot.from) : std::string();
  auto recorded = base::read_file(from, kMaxRecordBytes);
  // When the stored origin can be read it must equal the new one; when it cannot, the slot counts
  // as another file's as soon as there is an origin to record. In that case all forms are removed
  // and the new origin goes in before the bytes, so old bytes never stand under a new origin. For
  // the same file the slot is simply overwritten.
  if (recorded ? *recorded != record : !record.empty()) {
    if (auto forgotten = forget(); !forgotten) return forgotten;
    if (!record.empty())
      if (auto written = write_private(from, record); !written) return written;
  }
  switch (slot.kind) {
    case BackupSlot::Kind::Unknown:
      return {};
    case BackupSlot::Kind::Absent: {
      // The bytes have to go before the marker is written: read_slot prefers bytes to a marker, so
      // bytes left here would be restored as the file's contents.
      for (const fs::path& form : {path, mode, attributes})
        if (auto removed = remove_if_present(form); !removed) return removed;
      std::string folders;
      for (const fs::path& folder : slot.made_folders) folders += folder.string() + "\n";
      return write_private(marker, folders);
    }
    case BackupSlot::Kind::Bytes:
      break;
  }
  if (auto removed = remove_if_present(marker); !removed) return removed;
  if (auto written = write_private(path, slot.bytes); !written) return written;
  // The records follow the bytes. A mode left from an earlier backup is removed when this slot has
  // none, or it would be read as belonging to the new bytes.
  if (slot.mode) {
    if (auto written = write_private(mode, slot_mode_record(*slot.mode)); !written) return written;
  } else if (auto removed = remove_if_present(mode); !removed) {
    return removed;
  }
  // Attributes without a mode are not written, because read_slot would pass them over. The size
  // test uses the reader's own bound, so a record that could not be read back is an error now and
  // not at the restore.
  if (slot.attributes && slot.mode) {
    const std::string record = slot_attributes_record(*slot.attributes);
    if (record.size() > kMaxRecordBytes)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return write_private(attributes, record);
  }
  return remove_if_present(attributes);
}

// The slot's file as it was: its bytes, or none.
FileBytes slot_bytes(const BackupSlot& slot) {
  // An unknown slot gives none as well, which looks the same as an absent file. A caller must rule
  // out Unknown first, as restore_cli_backup does, or it would treat missing knowledge as a wish
  // to have no file.
  if (slot.kind == BackupSlot::Kind::Bytes) return slot.bytes;
  return std::nullopt;
}

}  // namespace

// Compares the last two components: /home/u/.config/opencode/opencode.json is like
// /data/opencode/opencode.json, but .claude/settings.json is not like User/settings.json. That
// recognises a tool's file after its parent folder moved.
bool names_a_file_like(const fs::path& from, const fs::path& path) {
  return from.filename() == path.filename() &&
         from.parent_path().filename() == path.parent_path().filename();
}

// Links are followed in the folder but not in the file itself: two differently named links to one
// file count as different places.
bool same_place(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  return a.filename() == b.filename() &&
         followed_folder(a.parent_path()) == followed_folder(b.parent_path());
}

// An empty value and one that is not valid UTF-8 count as unset, so callers get text they can put
// into messages. The value is copied because the environment owns the original.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (!base::unicode::validate_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The match is exact, letter case included: "codex" is found, "Codex" is not.
Result<CliTool> parse_cli_tool(std::string_view id) {
  for (const CliTool tool : kCliTools)
    if (info_of(tool).id == id) return tool;
  return std::unexpected(CoreError::not_found("Unknown CLI tool: " + std::string(id)));
}

std::string_view cli_tool_id(CliTool tool) { return info_of(tool).id; }
std::string_view cli_tool_display_name(CliTool tool) { return info_of(tool).name; }

// HOME is preferred to USERPROFILE. Whether the folder exists is not checked.
Result<fs::path> user_home_dir() {
  if (auto home = environment_value("HOME")) return fs::path(*home);
  if (auto profile = environment_value("USERPROFILE")) return fs::path(*profile);
  return std::unexpected(CoreError::not_found("Could not determine home directory"));
}

// The order is part of the contract: the connection readers and notes use fixed positions, such as
// auth.json at 0 and config.toml at 1 for Codex. The paths are given whether or not the files
// exist.
Result<std::vector<fs::path>> cli_tool_config_paths(CliTool tool) {
  const fs::path home = TRY(user_home_dir());
  switch (tool) {
    case CliTool::ClaudeCode:
      return std::vector<fs::path>{home / ".claude" / "settings.json",
                                   home / ".claude" / "config.json"};
    case CliTool::Codex:
      return std::vector<fs::path>{home / ".codex" / "auth.json", home / ".codex" / "config.toml"};
    case CliTool::Gemini:
      return std::vector<fs::path>{home / ".gemini" / ".env", home / ".gemini" / "settings.json"};
    case CliTool::OpenCode: {
      // OpenCode merges both files, opencode.jsonc over opencode.json; the
      // one a connect writes comes first: opencode.jsonc when it exists.
      // Its folder sits in the XDG configuration folder, as Cursor's does.
      const fs::path folder = xdg_config_home(home) / "opencode";
      // Looks at the link itself and not at what it leads to, so an opencode.jsonc that is a link
      // to nothing still comes first. The order depends on the disk at the time of the call, so a
      // caller that works by index should keep one list and not ask twice.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(folder / "opencode.jsonc", ec)))
        return std::vector<fs::path>{folder / "opencode.jsonc", folder / "opencode.json"};
      return std::vector<fs::path>{folder / "opencode.json", folder / "opencode.jsonc"};
    }
    case CliTool::Cursor:
      // Cursor's user folder on Linux sits in the XDG configuration folder.
      return std::vector<fs::path>{xdg_config_home(home) / "Cursor/User/settings.json"};
  }
  return std::vector<fs::path>{};
}

Result<fs::path> cli_config_backup_dir() {
  const fs::path home = TRY(user_home_dir());
  return home / ".tarsk" / "backups";
}

// Gives a path like ~/.tarsk/backups/codex/auth.json. `file_name` should be a bare name as
// cli_config_file_name returns it; nothing is created here.
Result<fs::path> cli_backup_file_path(CliTool tool, std::string_view file_name) {
  const fs::path folder = TRY(cli_config_backup_dir());
  return folder / std::string(cli_tool_id(tool)) / std::string(file_name);
}

// Slots are written and looked up under this name, so both sides agree even when the fallback
// "config" is used for a name that is empty or not valid UTF-8.
std::string cli_config_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !base::unicode::validate_utf8(name)) return "config";
  return name;
}

// Records what the caller has already read instead of reading the file again, so the slot matches
// the contents the caller is about to replace. Empty `bytes` mean that there was no file, and
// `made_folders` matters only in that case.
Result<void> backup_cli_config_file(const fs::path& config, CliTool tool, const FileBytes& bytes,
                                    const std::optional<FileAttributes>& attributes,
                                    const std::vector<fs::path>& made_folders) {
  const fs::path slot = TRY(cli_backup_file_path(tool, cli_config_file_name(config)));
  if (auto made = create_private_dirs(slot.parent_path()); !made)
    return std::unexpected(
        CoreError::gateway("Failed to create backup dir: " + os_text(made.error())));
  auto failed = [&](const std::error_code& error) {
    return std::unexpected(
        CoreError::gateway("Failed to backup " + config.string() + ": " + os_text(error)));
  };
  BackupSlot record;
  record.from = config;
  if (!bytes) {
    struct stat info {};
    // ENOENT and ENOTDIR confirm that nothing is there. Another failure, such as a folder that may
    // not be searched, proves no absence and stops the backup, because an absent slot is restored
    // as no file.
    if (::stat(config.c_str(), &info) != 0 && errno != ENOENT && errno != ENOTDIR)
      return failed(errno_code());
    record.kind = BackupSlot::Kind::Absent;
    record.made_folders = made_folders;
  } else {
    record.kind = BackupSlot::Kind::Bytes;
    record.bytes = *bytes;
    if (attributes) {
      record.mode = attributes->mode;
      record.attributes = attributes;
    } else if (struct stat info{}; ::stat(config.c_str(), &info) == 0) {
      // Without attributes from the caller the bits are taken from the file as it is now. The mask
      // keeps the permission, set-id and sticky bits and drops the file type.
      record.mode = info.st_mode & 07777;
    }
  }
  if (auto written = write_slot(slot, record); !written) return failed(written.error());
  return {};
}

// A tool without a slot for that name gives a slot of kind Unknown, not an error.
Result<BackupSlot> read_cli_backup_slot(CliTool tool, std::string_view file_name) {
  const fs::path slot = TRY(cli_backup_file_path(tool, file_name));
  auto read = read_slot(slot);
  if (!read)
    return std::unexpected(CoreError::gateway("Failed to read backup: " + os_text(read.error())));
  return std::move(*read);
}

// Takes a slot read earlier and makes the store hold it again, as far as that works: failures are
// not reported. An unknown slot needs no folder, because writing it means removing the slot's
// files.
void put_back_cli_backup_slot(CliTool tool, std::string_view file_name, const BackupSlot& slot) {
  auto path = cli_backup_file_path(tool, file_name);
  if (!path) return;
  if (slot.kind != BackupSlot::Kind::Unknown && !create_private_dirs(path->parent_path())) return;
  (void)write_slot(*path, slot);
}

namespace {

// The records of writes in place in a tool's slot folder, which a stop
// left for the next command to undo.
std::vector<fs::path> in_place_records(const fs::path& slots) {
  // Gives an empty list when the folder is missing, and the records found so far when listing
  // breaks off.
  std::vector<fs::path> records;
  std::error_code ec;
  fs::directory_iterator it(slots, ec);
  if (ec) return records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The name must be longer than the suffix, so a file called just ".writing" is not taken for a
    // record.
    if (name.size() > kInPlaceRecordSuffix.size() && name.ends_with(kInPlaceRecordSuffix))
      records.push_back(it->path());
  }
  // A folder is listed in no fixed order; sorting makes recovery work through the records in the
  // same order each time.
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace

// Removes the tool's whole slot folder, after which its files can no longer be restored. It
// belongs at the end of a connection, when the files have been dealt with.
void end_cli_backup_slots(CliTool tool) {
  auto folder = cli_config_backup_dir();
  if (!folder) return;
  const fs::path slots = *folder / std::string(cli_tool_id(tool));
  // A write in place that could not be undone keeps its record, and the
  // connection its slots.
  if (!in_place_records(slots).empty()) return;
  if (path_exists(slots)) {
    if (file_step(slots)) return;
    std::error_code ec;
    fs::remove_all(slots, ec);
  }
  drop_empty_cli_backup_folder(tool);
}

// The tool's own folder only: the backups folder above it is also where
// local backups go by default, and a backup run may have just made it.
void drop_empty_cli_backup_folder(CliTool tool) {
  auto folder = cli_config_backup_dir();
  if (!folder) return;
  const fs::path empty = *folder / std::string(cli_tool_id(tool));
  if (!path_exists(empty)) return;
  std::error_code ec;
  // A failed check counts as not empty and leaves the folder alone. rmdir takes only an empty
  // folder, so a file that appears after this check is not lost.
  if (!fs::is_directory(empty, ec) || !fs::is_empty(empty, ec) || ec) return;
  if (file_step(empty)) return;
  ::rmdir(empty.c_str());
}

namespace {

// The files a tool's slots were taken from, in the order of its paths (none
// where a slot names none, or none of the tool's kind).
std::vector<fs::path> slot_sources(CliTool tool, const std::vector<fs::path>& paths) {
  std::vector<fs::path> sources;
  for (const fs::path& path : paths) {
    auto slot = read_cli_backup_slot(tool, cli_config_file_name(path));
    // The origin is believed only if it looks like the tool's file, so a record that names
    // something unrelated is left out. An empty path is added in its place, which keeps the list
    // in step with `paths`.
    const bool named = slot && slot->from && names_a_file_like(*slot->from, path);
    sources.push_back(named ? *slot->from : fs::path());
  }
  return sources;
}

}  // namespace

// Names the record that a write in place to `config` leaves while it runs, for example
// ~/.tarsk/backups/codex/config.toml.writing. The path has to be spelled as cli_tool_config_paths
// or the slot gives it. For a file that belongs to no tool the result is an empty path, so such a
// write has no record.
fs::path in_place_record_for(const fs::path& config) {
  for (const CliTool tool : kCliTools) {
    auto paths = cli_tool_config_paths(tool);
    if (!paths) continue;
    // The tool's file, or one its slot was taken from (in the folder an
    // earlier start's XDG_CONFIG_HOME named).
    bool ours = std::find(paths->begin(), paths->end(), config) != paths->end();
    for (const fs::path& source : slot_sources(tool, *paths))
      ours = ours || (!source.empty() && source == config);
    if (!ours) continue;
    auto record = cli_backup_file_path(
        tool, cli_config_file_name(config) + std::string(kInPlaceRecordSuffix));
    if (record) return *record;
  }
  return {};
}

// Meant to run before other work on the tool's files. It first undoes the writes whose records are
// still there, then sweeps the temporary files those or other writes may have left, and drops the
// slot folder if that leaves it empty.
CliConfigRecovery recover_cli_config_files(CliTool tool) {
  CliConfigRecovery done;
  auto backups = cli_config_backup_dir();
  if (!backups) return done;
  const fs::path slots = *backups / std::string(cli_tool_id(tool));
  // One record that fails does not hold up the others: it is listed in `kept` with its reason. The
  // count covers only files that were really put back.
  for (const fs::path& record : in_place_records(slots)) {
    auto undone = base::undo_interrupted_write_in_place(record, file_steps());
    if (!undone) {
      done.kept.push_back(record.string() + ": " + os_text(undone.error()));
    } else if (*undone == base::InPlaceUndo::put_back) {
      ++done.undone;
    }
  }
  // Every file Quick Connect could have written for the tool: its files
  // wherever their links lead (OpenCode's and Cursor's also in ~/.config
  // when the XDG folder moves them, and wherever a slot was taken from),
  // and the slots.
  std::vector<fs::path> written;
  if (auto paths = cli_tool_config_paths(tool)) {
    written = *paths;
    for (const fs::path& source : slot_sources(tool, *paths))
      if (!source.empty()) written.push_back(source);
  }
  if (tool == CliTool::OpenCode || tool == CliTool::Cursor) {
    if (auto home = user_home_dir()) {
      const fs::path config = *home / ".config";
      if (tool == CliTool::OpenCode) {
        written.push_back(config / "opencode/opencode.json");
        written.push_back(config / "opencode/opencode.jsonc");
      } else {
        written.push_back(config / "Cursor/User/settings.json");
      }
    }
  }
  std::vector<fs::path> swept;
  for (const fs::path& path : written) {
    const std::string name = cli_config_file_name(path);
    // These are the slot, its side records and the record of a write in place, each of which may
    // have temporaries of its own. The suffixes must match the ones the path functions above use.
    for (const char* suffix : {"", ".mode", ".attrs", ".absent", ".path", ".writing"})
      swept.push_back(slots / (name + suffix));
    // A write through a link lands at the link's target, so leftovers are looked for there. When
    // the target cannot be found the path itself is used.
    auto target = base::link_target(path);
    swept.push_back(target ? *target : path);
  }
  // Several sources can name the same file, for instance ~/.config when no XDG folder is set.
  // `unique` drops only neighbours, hence the sort before it.
  std::sort(swept.begin(), swept.end());
  swept.erase(std::unique(swept.begin(), swept.end()), swept.end());
  for (const fs::path& path : swept)
    done.temporaries += base::remove_stale_temporaries(path, file_steps());
  drop_empty_cli_backup_folder(tool);
  return done;
}

// False means that the slot knows nothing and the file was left alone; true means that the file is
// now as the slot says, which can also mean that it is gone.
Result<bool> restore_cli_backup(const BackupSlot& slot, const fs::path& config) {
  auto failed = [](const std::string& error) {
    return std::unexpected(CoreError::gateway("Failed to restore backup: " + error));
  };
  if (slot.kind == BackupSlot::Kind::Unknown) return false;
  // The current contents become the expected ones, so a program that writes the file between here
  // and the change is noticed instead of overwritten.
  const CliConfigSnapshot now = TRY(snapshot_cli_config({config}));
  FileChange change{.path = config,
                    .expected = now.files[0],
                    .bytes = slot_bytes(slot),
                    .attributes_for_new = slot.attributes ? &*slot.attributes : nullptr,
                    .new_mode = slot.mode.value_or(kPrivateFileMode),
                    .in_place_record = in_place_record_for(config)};
  // Applies when the file has to be made anew. Records that cannot be used then stop the restore,
  // as the file would get the wrong owner or mode. Over a file that is still there the same slot
  // is put back.
  if (change.bytes && !change.expected) {
    if (slot.attributes_refusal) return failed(*slot.attributes_refusal);
    // The configuration's folder is not made.
    struct stat info {};
    auto target = base::link_target(config);
    if (!target) return failed(os_text(target.error()));
    if (::stat(target->parent_path().c_str(), &info) != 0) return failed(os_text(errno_code()));
  }
  auto applied = apply_file_change(change);
  if (!applied) return failed(applied.error().message());
  // A false result is no failure of the write: the file did not stay as expected, and the caller
  // is asked to try again.
  if (!*applied) return std::unexpected(kept_changing(config));
  return true;
}

// Goes the same way as a restore, with the current contents as the expected ones, so a change by
// another program in between gives an error. For a tool's own file a record for writing in place
// is named as well.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                               std::uint32_t new_mode) {
  const CliConfigSnapshot now = TRY(snapshot_cli_config({path}));
  auto applied = apply_file_change({.path = path,
                                    .expected = now.files[0],
                                    .bytes = std::string(bytes),
                                    .attributes_for_new = nullptr,
                                    .new_mode = new_mode,
                                    .in_place_record = in_place_record_for(path)});
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return std::unexpected(kept_changing(path));
  return {};
}

// Text that is not valid UTF-8 is an error and is not repaired. The message holds the reason
// alone, and callers add which file it was.
Result<std::string> read_text_file(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(CoreError::io(os_text(bytes.error())));
  if (!base::unicode::validate_utf8(*bytes))
    return std::unexpected(CoreError::io(std::string(kNotUtf8Text)));
  return std::move(*bytes);
}

namespace {

// Shared by the strict and the tolerant reader, which differ only in `parse`. Both stages name the
// file, and their different openings tell a reading failure from a parsing failure.
Result<Json> read_json_with(
    const fs::path& path,
    const std::function<base::json::ReadResult<Json>(std::string_view)>& parse) {
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(
        CoreError::gateway("Failed to read " + path.string() + ": " + text.error().message()));
  auto value = parse(*text);
  if (!value) {
    return std::unexpected(CoreError::gateway("Failed to parse JSON in " + path.string() + ": " +
                                              value.error().message));
  }
  return std::move(*value);
}

}  // namespace

Result<Json> read_json_file(const fs::path& path) {
  return read_json_with(
      path, [](std::string_view text) { return parse_jsonc(text, JsonDialect::Strict); });
}

// Which departures from strict JSON are accepted depends on the tool, so a file is judged by the
// rules of the program that reads it.
Result<Json> read_jsonc_file(const fs::path& path, CliTool tool) {
  return read_json_with(path, [dialect = json_dialect_of(tool)](std::string_view text) {
    return parse_jsonc(text, dialect);
  });
}

// Removes the first member with this key and moves the last one into the gap: removing "b" from a,
// b, c, d leaves a, d, c. A value that is not an object, or one without the key, is left
// unchanged. A repeated key further on stays.
void remove_member_moving_last(Json& object, std::string_view key) {
  auto* members = object.get_ptr<Json::object_t*>();
  if (members == nullptr) return;
  // The members as a plain vector: the strict reader keeps repeated keys,
  // and the map's own insert would fold them.
  using Members = std::vector<std::pair<const std::string, Json>>;
  Members& list = *members;
  std::size_t hole = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].first == key) {
      hole = i;
      break;
    }
  }
  if (hole == list.size()) return;
  // The last member leaves no gap, so nothing has to move.
  if (hole + 1 == list.size()) {
    list.pop_back();
    return;
  }
  // The keys are const inside the pairs, so a member cannot be assigned over another; the list is
  // built anew and swapped in. The loop stops before the last index because that member goes to
  // the hole: with four members and the hole at 1, indexes 0, 1 and 2 take a, d and c.
  Members rebuilt;
  rebuilt.reserve(list.size() - 1);
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    rebuilt.push_back(i == hole ? std::move(list.back()) : std::move(list[i]));
  list.swap(rebuilt);
}

// Gives the version text the tool prints, or none when the program cannot be run, ends with a
// status other than 0 or prints nothing but white space. Cursor is not started: finding an
// executable file is enough, and the answer is then the word "installed".
std::optional<std::string> detect_cli_tool_installed(CliTool tool,
                                                     std::chrono::milliseconds time_limit) {
  const ToolInfo& info = info_of(tool);
  if (info.program.empty()) {
    if (base::process::find_program("cursor", base::process::ProgramSearch::ExecutableFiles))
      return std::string("installed");
    return std::nullopt;
  }
  // The deadline is a point on the steady clock fixed before the start, so starting and waiting
  // share one limit and a change of the system time does not move it.
  base::process::ChildRun run{
      .argv = {std::string(info.program), "--version"},
      .cwd = {},
      .env = {},
      .deadline = std::chrono::steady_clock::now() + time_limit,
      .max_stdout_bytes = kMaxVersionOutputBytes,
      .max_stderr_bytes = 0,
  };
  auto output = base::process::run_child_to_end(run, {});
  if (!output || output->status != 0) return std::nullopt;
  // Bytes that are not valid text are replaced instead of refused, so an odd character in the
  // banner does not make the tool look missing.
  const std::string text = base::unicode::to_utf8_lossy(output->stdout_bytes);
  const std::string_view trimmed = base::unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One file is enough. Without a home folder the answer is false, not an error.
bool cli_config_file_exists(CliTool tool) {
  auto paths = cli_tool_config_paths(tool);
  if (!paths) return false;
  for (const auto& path : *paths)
    if (path_exists(path)) return true;
  return false;
}

// Fills `files` and `attributes` with exactly one entry per path, empty ones included, because the
// later steps use one index for all three lists. One path that fails makes the whole snapshot
// fail, so no change starts from partial knowledge.
Result<CliConfigSnapshot> snapshot_cli_config(const std::vector<fs::path>& paths) {
  CliConfigSnapshot snapshot{.paths = paths, .files = {}, .attributes = {}};
  for (const auto& path : paths) {
    TRY(refuse_irregular(path));
    auto attributes = read_file_attributes(path);
    if (!attributes) {
      return std::unexpected(CoreError::gateway("Failed to backup " + path.string() + ": " +
                                                attributes.error().message()));
    }
    // Added before the check for existence, so an absent file takes up its place in this list too.
    snapshot.attributes.push_back(std::move(*attributes));
    if (!path_exists(path)) {
      snapshot.files.emplace_back();
      continue;
    }
    auto bytes = base::read_file(path);
    if (!bytes) {
      return std::unexpected(
          CoreError::gateway("Failed to backup " + path.string() + ": " + os_text(bytes.error())));
    }
    snapshot.files.emplace_back(std::move(*bytes));
  }
  return snapshot;
}

// `written` holds what is believed to be on disk for each path and must be as long as
// `before.paths`. Entries equal to the snapshot were never changed and are skipped. The result
// names the files that could not be put back; an empty list means that all is undone.
std::vector<std::string> rollback_cli_config(const CliConfigSnapshot& before,
                                             const std::vector<FileBytes>& written) {
  std::vector<std::string> not_undone;
  for (std::size_t i = 0; i < before.paths.size(); ++i) {
    if (written[i] == before.files[i]) continue;
    const auto& attributes = before.attributes[i];
    bool made = false;
    // Expects what Quick Connect wrote. If the file went from A to B and still holds B, A comes
    // back; if the tool has since written C, the call gives false, which counts as settled here,
    // and C stays.
    auto undone = apply_file_change({.path = before.paths[i],
                                     .expected = written[i],
                                     .bytes = before.files[i],
                                     .attributes_for_new = attributes ? &*attributes : nullptr,
                                     .new_mode = kPrivateFileMode,
                                     .in_place_record = in_place_record_for(before.paths[i])},
                                    nullptr, &made);
    // Put back, even if its flush is in doubt; or written by the tool since.
    if (undone || made) continue;
    not_undone.push_back(before.paths[i].string() + " still holds what Quick Connect wrote (" +
                         undone.error().message() + ")");
  }
  return not_undone;
}

// With nothing left over the text reads "{what} (rolled back){rest}"; otherwise the reasons follow
// at the end, separated by semicolons, so the user learns which files still hold the new contents.
CoreError failed_operation(std::string_view what, std::string_view rest,
                           const std::vector<std::string>& not_undone) {
  if (not_undone.empty())
    return CoreError::gateway(std::string(what) + " (rolled back)" + std::string(rest));
  std::string text = std::string(what) + std::string(rest) + "; not rolled back: ";
  for (std::size_t i = 0; i < not_undone.size(); ++i) text += (i > 0 ? "; " : "") + not_undone[i];
  return CoreError::gateway(text);
}

// Looks through all files that are going to change before one of them is written, so a set with
// one unwritable file can be refused without a rollback. The second argument says that the file
// would have to be made.
Result<void> refuse_unwritable_changes(const CliConfigSnapshot& before,
                                       const std::vector<FileBytes>& after) {
  for (std::size_t i = 0; i < before.paths.size(); ++i)
    if (after[i] != before.files[i])
      TRY(refuse_unwritable(before.paths[i], !before.files[i].has_value()));
  return {};
}

// Ends in one of three ways: neither `error` nor `changed` set when all is written, `error` for a
// failed write, or `changed` with the path of a file that no longer holds what the snapshot saw.
// `after` needs an entry for each path, and so does `slots_for_new` unless it is null.
AppliedChanges apply_cli_config_files(const CliConfigSnapshot& before,
                                      const std::vector<FileBytes>& after,
                                      const std::vector<BackupSlot>* slots_for_new, bool undo) {
  AppliedChanges applied;
  // Follows the state on disk file by file. It starts as the snapshot, so a rollback touches only
  // the entries replaced below.
  std::vector<FileBytes> written = before.files;
  // The files go back first and the folders after them, since a folder made for a new file is
  // empty only once that file is gone. Without `undo` the counts and folders are kept, and the
  // caller decides what to do with what has been written.
  const auto stop = [&] {
    if (!undo) return;
    applied.not_undone = rollback_cli_config(before, written);
    remove_empty_folders(applied.made_folders);
    applied.made_folders.clear();
    applied.made = 0;
  };
  for (std::size_t i = 0; i < before.paths.size(); ++i) {
    // Unchanged files are neither written nor counted, so `made` can be smaller than the number of
    // paths.
    if (after[i] == before.files[i]) continue;
    bool made = false;
    auto changed = apply_file_change(
        {.path = before.paths[i],
         .expected = before.files[i],
         .bytes = after[i],
         .attributes_for_new = slots_for_new != nullptr && (*slots_for_new)[i].attributes
                                   ? &*(*slots_for_new)[i].attributes
                                   : nullptr,
         .new_mode = slots_for_new != nullptr ? (*slots_for_new)[i].mode.value_or(kPrivateFileMode)
                                              : kPrivateFileMode,
         .in_place_record = in_place_record_for(before.paths[i])},
        &applied.made_folders, &made);
    if (!changed) {
      // A file in place counts as written, only its flush is in doubt: the
      // undo puts it back too.
      if (made) {
        written[i] = after[i];
        ++applied.made;
      }
      stop();
      applied.error = changed.error();
      return applied;
    }
    if (!*changed) {
      stop();
      applied.changed = before.paths[i];
      return applied;
    }
    written[i] = after[i];
    ++applied.made;
  }
  return applied;
}

// Undoes the folders a connect made on the way to a file that did not exist before. It applies to
// an absent slot alone and answers true when there is nothing to do.
bool remove_folders_made_for(const BackupSlot& slot, const fs::path& config) {
  if (slot.kind != BackupSlot::Kind::Absent || slot.made_folders.empty()) return true;
  // Only folders that still lie on the way to the file can be the ones
  // made for it.
  auto target = base::link_target(config);
  // Without a target there is no way to tell which folders lead to the file, so none are touched.
  if (!target) return true;
  const fs::path folder = target->parent_path();
  std::vector<fs::path> made;
  for (const fs::path& recorded : slot.made_folders) {
    // Compares by path component: a recorded folder counts when it runs out first, as
    // /home/u/.codex does against itself or against a folder below it. /home/u/.co does not match,
    // because ".co" and ".codex" are different components. A link that now leads elsewhere matches
    // none of the old folders.
    const auto mismatch =
        std::mismatch(recorded.begin(), recorded.end(), folder.begin(), folder.end());
    if (mismatch.first == recorded.end()) made.push_back(recorded);
  }
  return remove_empty_folders(made);
}

CoreError kept_changing(const fs::path& path) {
  return CoreError::gateway(path.string() +
                            " kept changing while Quick Connect wrote it: try again once the "
                            "program that writes it is done");
}

}  // namespace tarsk::core::cli_config
