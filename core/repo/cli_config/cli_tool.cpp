#include "core/repo/cli_config/cli_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/process/child_process.hpp"
#include "base/process/child_run.hpp"
#include "base/read_file.hpp"
#include "base/unicode.hpp"
#include "core/repo/cli_config/jsonc.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// More than any version banner; a longer answer counts as no answer.
constexpr std::size_t kMaxVersionOutputBytes = 1 << 20;

struct ToolInfo {
  std::string_view id;
  std::string_view name;
  std::string_view program;  // empty: found by a file check
};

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

std::error_code errno_code() { return {errno, std::system_category()}; }

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (!base::unicode::validate_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Creates the missing folders of `folder` with 0700 (the backup store).
std::expected<void, std::error_code> create_private_dirs(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_dirs(folder.parent_path()); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
    return std::unexpected(errno_code());
  if (!fs::is_directory(folder, ec))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

// Writes `bytes` over the file a link at `path` leads to (or `path`), through
// a temporary file of a unique name beside it; a replaced file keeps its
// permission bits, a new one gets `new_mode`.
std::expected<void, base::AtomicWriteError> write_through(const fs::path& path,
                                                          std::string_view bytes,
                                                          std::uint32_t new_mode) {
  auto target = base::link_target(path);
  if (!target)
    return std::unexpected(base::AtomicWriteError{base::AtomicWriteStep::create, target.error()});
  return base::write_file_atomically_steps(
      *target,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()),
      base::permission_bits_or(*target, new_mode));
}

// Writes one of our own files (a slot) in the private store.
std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view bytes) {
  auto written = write_through(path, bytes, kPrivateFileMode);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The marker beside a slot that records a file as absent, and the record
// of a file's permission bits.
fs::path absent_marker_path(const fs::path& slot) {
  fs::path marker = slot;
  marker += ".absent";
  return marker;
}
fs::path mode_record_path(const fs::path& slot) {
  fs::path record = slot;
  record += ".mode";
  return record;
}

std::expected<void, std::error_code> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code());
  return {};
}

// Removes the file a link at `path` leads to (or `path`): the link stays.
std::expected<void, std::error_code> remove_target_if_present(const fs::path& path) {
  auto target = base::link_target(path);
  if (!target) return std::unexpected(target.error());
  return remove_if_present(*target);
}

// A slot's bytes (and recorded mode) when they are there (also beside a
// stray marker), else the marker's record of an absent file, else nothing
// known.
std::expected<BackupSlot, std::error_code> read_slot(const fs::path& slot) {
  BackupSlot read;
  if (path_exists(slot)) {
    auto bytes = base::read_file(slot);
    if (!bytes) return std::unexpected(bytes.error());
    read.kind = BackupSlot::Kind::Bytes;
    read.bytes = std::move(*bytes);
    if (auto record = base::read_file(mode_record_path(slot))) {
      char* end = nullptr;
      const unsigned long bits = std::strtoul(record->c_str(), &end, 8);
      if (end != record->c_str() && bits <= 07777) read.mode = static_cast<std::uint32_t>(bits);
    }
  } else if (path_exists(absent_marker_path(slot))) {
    read.kind = BackupSlot::Kind::Absent;
  }
  return read;
}

std::string octal_text(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o\n", static_cast<unsigned>(mode));
  return text;
}

// Writes a slot in the form `slot` has. The form that goes is removed
// first: an interruption leaves a slot that knows nothing rather than two
// that disagree.
std::expected<void, std::error_code> write_slot(const fs::path& path, const BackupSlot& slot) {
  const fs::path marker = absent_marker_path(path);
  const fs::path record = mode_record_path(path);
  switch (slot.kind) {
    case BackupSlot::Kind::Unknown:
      for (const fs::path& form : {path, marker, record})
        if (auto removed = remove_if_present(form); !removed) return removed;
      return {};
    case BackupSlot::Kind::Absent:
      for (const fs::path& form : {path, record})
        if (auto removed = remove_if_present(form); !removed) return removed;
      return write_private(marker, std::string_view());
    case BackupSlot::Kind::Bytes:
      break;
  }
  if (auto removed = remove_if_present(marker); !removed) return removed;
  if (auto written = write_private(path, slot.bytes); !written) return written;
  if (slot.mode) return write_private(record, octal_text(*slot.mode));
  return remove_if_present(record);
}

}  // namespace

Result<CliTool> parse_cli_tool(std::string_view id) {
  for (const CliTool tool : kCliTools)
    if (info_of(tool).id == id) return tool;
  return std::unexpected(CoreError::not_found("Unknown CLI tool: " + std::string(id)));
}

std::string_view cli_tool_id(CliTool tool) { return info_of(tool).id; }
std::string_view cli_tool_display_name(CliTool tool) { return info_of(tool).name; }

Result<fs::path> user_home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  if (auto profile = env_text("USERPROFILE")) return fs::path(*profile);
  return std::unexpected(CoreError::not_found("Could not determine home directory"));
}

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
      // OpenCode reads opencode.jsonc over opencode.json, and writes its own
      // changes there when it exists.
      const fs::path folder = home / ".config" / "opencode";
      std::error_code ec;
      if (fs::exists(fs::symlink_status(folder / "opencode.jsonc", ec)))
        return std::vector<fs::path>{folder / "opencode.jsonc"};
      return std::vector<fs::path>{folder / "opencode.json"};
    }
    case CliTool::Cursor: {
      // Cursor's user folder on Linux sits in the XDG configuration folder.
      fs::path config = home / ".config";
      if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') config = *xdg;
      return std::vector<fs::path>{config / "Cursor/User/settings.json"};
    }
  }
  return std::vector<fs::path>{};
}

Result<fs::path> cli_config_backup_dir() {
  const fs::path home = TRY(user_home_dir());
  return home / ".tarsk" / "backups";
}

Result<fs::path> cli_backup_file_path(CliTool tool, std::string_view file_name) {
  const fs::path folder = TRY(cli_config_backup_dir());
  return folder / std::string(cli_tool_id(tool)) / std::string(file_name);
}

std::string cli_config_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !base::unicode::validate_utf8(name)) return "config";
  return name;
}

Result<void> backup_cli_config_file(const fs::path& config, CliTool tool, const FileBytes& bytes) {
  const fs::path slot = TRY(cli_backup_file_path(tool, cli_config_file_name(config)));
  if (auto made = create_private_dirs(slot.parent_path()); !made)
    return std::unexpected(
        CoreError::gateway("Failed to create backup dir: " + os_text(made.error())));
  auto failed = [&](const std::error_code& error) {
    return std::unexpected(
        CoreError::gateway("Failed to backup " + config.string() + ": " + os_text(error)));
  };
  BackupSlot record;
  if (!bytes) {
    struct stat info {};
    if (::stat(config.c_str(), &info) != 0 && errno != ENOENT && errno != ENOTDIR)
      return failed(errno_code());
    record.kind = BackupSlot::Kind::Absent;
  } else {
    record.kind = BackupSlot::Kind::Bytes;
    record.bytes = *bytes;
    struct stat info {};
    if (::stat(config.c_str(), &info) == 0) record.mode = info.st_mode & 07777;
  }
  if (auto written = write_slot(slot, record); !written) return failed(written.error());
  return {};
}

Result<BackupSlot> read_cli_backup_slot(CliTool tool, std::string_view file_name) {
  const fs::path slot = TRY(cli_backup_file_path(tool, file_name));
  auto read = read_slot(slot);
  if (!read)
    return std::unexpected(CoreError::gateway("Failed to read backup: " + os_text(read.error())));
  return std::move(*read);
}

void put_back_cli_backup_slot(CliTool tool, std::string_view file_name, const BackupSlot& slot) {
  auto path = cli_backup_file_path(tool, file_name);
  if (!path) return;
  if (slot.kind != BackupSlot::Kind::Unknown && !create_private_dirs(path->parent_path())) return;
  (void)write_slot(*path, slot);
}

void end_cli_backup_slots(CliTool tool) {
  auto folder = cli_config_backup_dir();
  if (!folder) return;
  std::error_code ec;
  fs::remove_all(*folder / std::string(cli_tool_id(tool)), ec);
}

Result<bool> restore_cli_backup(const BackupSlot& slot, const fs::path& config) {
  auto failed = [](const std::error_code& error) {
    return std::unexpected(CoreError::gateway("Failed to restore backup: " + os_text(error)));
  };
  switch (slot.kind) {
    case BackupSlot::Kind::Unknown:
      return false;
    case BackupSlot::Kind::Absent:
      if (auto removed = remove_target_if_present(config); !removed) return failed(removed.error());
      return true;
    case BackupSlot::Kind::Bytes:
      break;
  }
  auto written = write_through(config, slot.bytes, slot.mode.value_or(kPrivateFileMode));
  if (!written) return failed(written.error().error);
  return true;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                               std::uint32_t new_mode) {
  auto target = base::link_target(path);
  if (!target)
    return std::unexpected(
        CoreError::gateway("Failed to write temp file: " + os_text(target.error())));
  if (target->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(CoreError::gateway("Failed to create dir: " + os_text(ec)));
  }
  auto written = write_through(*target, bytes, new_mode);
  if (written) return {};
  const std::string cause = os_text(written.error().error);
  if (written.error().step == base::AtomicWriteStep::replace)
    return std::unexpected(CoreError::gateway("Failed to rename temp file: " + cause));
  return std::unexpected(CoreError::gateway("Failed to write temp file: " + cause));
}

Result<void> refuse_read_only(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  // A rename would replace the file whatever its bits say; its user's
  // choice is kept instead.
  const bool no_write_bits = (info.st_mode & 0222) == 0;
  const bool denied = ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS);
  if (!no_write_bits && !denied) return {};
  return std::unexpected(CoreError::gateway(
      path.string() + " is read-only: make it writable for Quick Connect to change it"));
}

Result<std::string> read_text_file(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(CoreError::io(os_text(bytes.error())));
  if (!base::unicode::validate_utf8(*bytes))
    return std::unexpected(CoreError::io(std::string(kNotUtf8Text)));
  return std::move(*bytes);
}

namespace {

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
  return read_json_with(path, [](std::string_view text) { return base::json::parse(text); });
}

Result<Json> read_jsonc_file(const fs::path& path, CliTool tool) {
  return read_json_with(path, [dialect = json_dialect_of(tool)](std::string_view text) {
    return parse_jsonc(text, dialect);
  });
}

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
  if (hole + 1 == list.size()) {
    list.pop_back();
    return;
  }
  Members rebuilt;
  rebuilt.reserve(list.size() - 1);
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    rebuilt.push_back(i == hole ? std::move(list.back()) : std::move(list[i]));
  list.swap(rebuilt);
}

std::optional<std::string> detect_cli_tool_installed(CliTool tool,
                                                     std::chrono::milliseconds time_limit) {
  const ToolInfo& info = info_of(tool);
  if (info.program.empty()) {
    if (base::process::find_program("cursor", base::process::ProgramSearch::ExecutableFiles))
      return std::string("installed");
    return std::nullopt;
  }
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
  const std::string text = base::unicode::to_utf8_lossy(output->stdout_bytes);
  const std::string_view trimmed = base::unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool cli_config_file_exists(CliTool tool) {
  auto paths = cli_tool_config_paths(tool);
  if (!paths) return false;
  for (const auto& path : *paths)
    if (path_exists(path)) return true;
  return false;
}

Result<CliConfigSnapshot> snapshot_cli_config(const std::vector<fs::path>& paths) {
  CliConfigSnapshot snapshot{.paths = paths, .files = {}, .modes = {}};
  for (const auto& path : paths) {
    snapshot.modes.push_back(base::permission_bits_or(path, kPrivateFileMode));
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

void rollback_cli_config(const CliConfigSnapshot& snapshot) {
  for (std::size_t i = 0; i < snapshot.paths.size(); ++i) {
    const fs::path& path = snapshot.paths[i];
    if (const FileBytes& bytes = snapshot.files[i]) {
      (void)write_through(path, *bytes, snapshot.modes[i]);
    } else if (path_exists(path)) {
      (void)remove_target_if_present(path);
    }
  }
}

Result<void> refuse_read_only_changes(const std::vector<fs::path>& paths,
                                      const std::vector<FileBytes>& before,
                                      const std::vector<FileBytes>& after) {
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (after[i] != before[i]) TRY(refuse_read_only(paths[i]));
  return {};
}

Result<void> apply_cli_config_files(const std::vector<fs::path>& paths,
                                    const std::vector<FileBytes>& before,
                                    const std::vector<FileBytes>& after) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (after[i] == before[i]) continue;
    if (after[i]) {
      TRY(write_file_atomic(paths[i], *after[i]));
    } else if (auto removed = remove_target_if_present(paths[i]); !removed) {
      return std::unexpected(CoreError::gateway(
          "Failed to remove " + cli_config_file_name(paths[i]) + ": " + os_text(removed.error())));
    }
  }
  return {};
}

}  // namespace tarsk::core::cli_config
