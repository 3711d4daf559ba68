/*
 * Converts the agents TOML between text and an in-memory `AcpAgentsFile`. Reading goes from a
 * UTF-8 check to toml++, then to validation, then to normalising each entry; the normalised result
 * goes back to the caller with a flag and is not written to disk here. Writing validates again,
 * renders the text by hand and hands it to an atomic replace. Failures travel up as finished
 * message strings in `std::expected`, and the toml++ parse exception is turned into one where it
 * arises. The lock and the generation counter at the end are handed out by reference, and no
 * function here takes or changes them.
 */
#include "acp-client/config/agents_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include "acp-client/registry/program_lookup.hpp"
#include "base/atomic_file.hpp"
#include "base/toml_text.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

// Matched exactly and with case, so `Prompt` is refused. Keep the array size equal to the number
// of values: a larger size would leave an empty entry at the end, and an empty setting would then
// pass validation.
constexpr std::array<std::string_view, 5> kPermissionDefaults = {
    "prompt", "default", "accept_edits", "auto_approve", "full_access"};
constexpr std::array<std::string_view, 3> kRegistryRefreshValues = {"on_start", "manual", "never"};
constexpr std::uint32_t kAgentsFileMode = 0600;
constexpr mode_t kAgentsDirMode = 0700;

// ---------------------------------------------------------------- reading

std::string at_position(const toml::source_region& where) {
  return fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
}

std::string_view toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

// The position is that of the value, not of the key: `enabled = "yes"` is reported at column 11,
// where the quote stands.
std::string wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for key `{}`{}", toml_type_name(node), expected,
                     key, at_position(node.source()));
}

using ReadStep = std::expected<void, std::string>;

ReadStep read_text_value(const toml::node& node, std::string_view key, std::string& out) {
  const auto* value = node.as_string();
  if (!value) return std::unexpected(wrong_type(node, key, "a string"));
  // Assigned only after the type check, so a failed read leaves the default in `out`.
  out = value->get();
  return {};
}

ReadStep read_bool_value(const toml::node& node, std::string_view key, bool& out) {
  const auto* value = node.as_boolean();
  if (!value) return std::unexpected(wrong_type(node, key, "a boolean"));
  out = value->get();
  return {};
}

// An integer within [low, high].
ReadStep read_integer_value(const toml::node& node, std::string_view key, std::int64_t low,
                            std::int64_t high, std::string_view expected, std::int64_t& out) {
  const auto* value = node.as_integer();
  // No conversion is tried: `sort = 1.5` is a wrong type, not a rounded integer.
  if (!value) return std::unexpected(wrong_type(node, key, expected));
  const std::int64_t number = value->get();
  // The check is made on the 64-bit number, before callers narrow it with a cast. Without it
  // 4294967296 would become 0 in a 32-bit field, which means no limit for
  // `maxConcurrentProcesses`.
  if (number < low || number > high) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} for key `{}`{}",
                                       number, expected, key, at_position(node.source())));
  }
  out = number;
  return {};
}

ReadStep read_string_list_value(const toml::node& node, std::string_view key,
                                std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (!array) return std::unexpected(wrong_type(node, key, "an array of strings"));
  // The array replaces what `out` held; it does not add to it.
  out.clear();
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    // The message names the key of the whole array but gives the position of the offending
    // element.
    if (!text) return std::unexpected(wrong_type(element, key, "a string"));
    out.push_back(text->get());
  }
  return {};
}

ReadStep read_env_value(const toml::node& node, std::map<std::string, std::string>& out) {
  const auto* table = node.as_table();
  if (!table) return std::unexpected(wrong_type(node, "env", "a table of strings"));
  out.clear();
  // Here the keys are variable names, so a wrong value is reported under its own name instead of
  // `env`. An unquoted dotted key such as `a.b = "1"` arrives as a table under `a` and is refused
  // as not being a string.
  for (const auto& [name, value] : *table) {
    const auto* text = value.as_string();
    if (!text) return std::unexpected(wrong_type(value, name.str(), "a string"));
    out[std::string(name.str())] = text->get();
  }
  return {};
}

// Fills `general` in place, so a key that the table leaves out keeps the value the caller passed
// in.
ReadStep read_general(const toml::node& node, AcpGeneralConfig& general) {
  const auto* table = node.as_table();
  if (!table) return std::unexpected(wrong_type(node, "general", "a table"));
  // toml++ keeps a table's keys sorted, so with several bad values the first one in key order is
  // reported, not the first in the file.
  for (const auto& [name, value] : *table) {
    const std::string_view key = name.str();
    std::int64_t number = 0;
    if (key == "idleTimeoutSecs") {
      // TOML integers are read as signed 64-bit numbers, so the upper bound is the largest of
      // those although the field is unsigned. In effect this refuses negative values, and the cast
      // below cannot change the number.
      auto read = read_integer_value(value, key, 0, std::numeric_limits<std::int64_t>::max(), "u64",
                                     number);
      if (!read) return read;
      general.idle_timeout_secs = static_cast<std::uint64_t>(number);
    } else if (key == "maxConcurrentProcesses") {
      auto read = read_integer_value(value, key, 0, std::numeric_limits<std::uint32_t>::max(),
                                     "u32", number);
      if (!read) return read;
      general.max_concurrent_processes = static_cast<std::uint32_t>(number);
    } else if (key == "permissionDefault") {
      if (auto read = read_text_value(value, key, general.permission_default); !read) return read;
    } else if (key == "registryRefresh") {
      if (auto read = read_text_value(value, key, general.registry_refresh); !read) return read;
    }
  }
  return {};
}

// Builds one entry from its table, starting from the defaults. The first key that fails ends the
// read, so a partly filled entry is not returned.
std::expected<ConfiguredAgent, std::string> read_agent(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) return std::unexpected(wrong_type(node, "agents", "a table"));
  ConfiguredAgent agent = default_configured_agent();
  // These record that a key is present, not that it has content: `id = ""` passes here and is
  // refused later by `validate_configured_agent`, with another message.
  bool has_id = false;
  bool has_name = false;
  bool has_command = false;
  for (const auto& [name, value] : *table) {
    const std::string_view key = name.str();
    // A default-constructed `ReadStep` is a success, which is how an unknown key passes the check
    // at the end of the loop.
    ReadStep read;
    if (key == "id") {
      read = read_text_value(value, key, agent.id);
      has_id = true;
    } else if (key == "name") {
      read = read_text_value(value, key, agent.name);
      has_name = true;
    } else if (key == "enabled") {
      read = read_bool_value(value, key, agent.enabled);
    } else if (key == "source") {
      read = read_text_value(value, key, agent.source);
    } else if (key == "command") {
      read = read_text_value(value, key, agent.command);
      has_command = true;
    } else if (key == "args") {
      read = read_string_list_value(value, key, agent.args);
    } else if (key == "env") {
      read = read_env_value(value, agent.env);
    } else if (key == "icon") {
      std::string icon;
      read = read_text_value(value, key, icon);
      // Runs even when the read failed, as does the cast for `sort` below; the check after the
      // chain then returns the error and drops the entry.
      agent.icon = std::move(icon);
    } else if (key == "sort") {
      std::int64_t number = 0;
      read = read_integer_value(value, key, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), "i32", number);
      agent.sort = static_cast<std::int32_t>(number);
    }
    if (!read) return std::unexpected(std::move(read).error());
  }
  // Checked in the order id, name, command, so an entry without any of them is reported for `id`.
  // The position is that of the entry's table, since a missing key has none.
  for (const auto& [present, key] :
       {std::pair{has_id, "id"}, std::pair{has_name, "name"}, std::pair{has_command, "command"}}) {
    if (!present) {
      return std::unexpected(
          fmt::format("missing field `{}`{}", key, at_position(table->source())));
    }
  }
  return agent;
}

std::expected<AcpAgentsFile, std::string> read_document(std::string_view text) {
  toml::table root;
  try {
    // `toml::parse` reports bad syntax and repeated keys by throwing. The catch keeps that
    // exception from leaving the parser, whose callers expect an error string.
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("{}{}", error.description(), at_position(error.source())));
  }
  AcpAgentsFile file;
  if (const auto* general = root.get("general")) {
    if (auto read = read_general(*general, file.general); !read) {
      return std::unexpected(std::move(read).error());
    }
  }
  if (const auto* agents = root.get("agents")) {
    const auto* array = agents->as_array();
    // A single `[agents]` table is refused here, while `agents = []` is an empty array and gives
    // no entries. An array element that is not a table is refused by `read_agent`.
    if (!array) return std::unexpected(wrong_type(*agents, "agents", "an array of tables"));
    for (const auto& element : *array) {
      auto agent = read_agent(element);
      if (!agent) return std::unexpected(std::move(agent).error());
      file.agents.push_back(std::move(*agent));
    }
  }
  return file;
}

// The last path component without its last extension, as text with invalid
// sequences replaced.
std::string command_stem(std::string_view command) {
  const std::string stem = std::filesystem::path(std::string(command)).stem().string();
  std::string out;
  for (std::size_t pos = 0; pos < stem.size();) {
    const base::unicode::Decoded decoded = base::unicode::decode_utf8(stem, pos);
    base::unicode::append_utf8(
        out, decoded.valid() ? decoded.code_point : base::unicode::kReplacementCharacter);
    pos += decoded.length;
  }
  return out;
}

// Matches on id, program name and exact arguments, whatever the entry's source.
// `/opt/x/Grok-cli.exe` has the stem `Grok-cli`, in lower case `grok-cli`, and matches by its
// prefix. The result is true when the variable was there and has been taken out, so a second pass
// over the same entry reports no change.
bool normalize_installed_grok(ConfiguredAgent& agent) {
  if (agent.id != kGrokRegistryId) return false;
  const std::string stem = std::filesystem::path(agent.command).stem().string();
  if (!base::unicode::validate_utf8(stem)) return false;
  const std::string lower = base::unicode::ascii_lowercase(stem);
  if (lower != kGrokProgram && !lower.starts_with("grok-")) return false;
  if (agent.args != grok_acp_args()) return false;
  return take_grok_managed_by_npm(agent.env).has_value();
}

// Works on any registry entry, whatever its id; the package name decides in
// `resolve_installed_grok_launch`. The entry stays untouched unless every check passes.
bool normalize_npx_grok(ConfiguredAgent& agent) {
  if (agent.source != "registry") return false;
  if (base::unicode::ascii_lowercase(command_stem(agent.command)) != "npx" || agent.args.empty()) {
    return false;
  }
  std::size_t package = 0;
  while (package < agent.args.size() && !split_package_version(agent.args[package])) ++package;
  if (package == agent.args.size()) return false;
  for (std::size_t i = 0; i < package; ++i) {
    const std::string& option = agent.args[i];
    // Another option could change what npx does in a way the direct launch would not reproduce, so
    // such an entry is left as it is.
    if (option != "--yes" && option != "-y" && !option.starts_with("--registry=")) return false;
  }
  auto launch = resolve_installed_grok_launch(agent.args[package], agent.env);
  if (!launch) return false;
  if (agent.command == launch->command && agent.args == launch->args && agent.env == launch->env) {
    return false;
  }
  // Arguments after the package are not carried over; the launch brings its own list. The entry
  // keeps its id, name and `source`, so it still counts as a registry agent.
  agent.command = std::move(launch->command);
  agent.args = std::move(launch->args);
  agent.env = std::move(launch->env);
  return true;
}

bool normalize_agent(ConfiguredAgent& agent, std::vector<std::string>& disabled) {
  bool changed = false;
  // An entry that is already disabled is skipped, so `disabled` names just the entries switched
  // off by this pass.
  if (agent.enabled && quarantined_registry_reason(agent)) {
    agent.enabled = false;
    disabled.push_back(agent.id);
    changed = true;
  }
  // The call stands on the left of `||` so that it runs even when `changed` is already true. With
  // the operands swapped, short-circuiting would skip the normalisation of an entry that was just
  // disabled.
  changed = normalize_installed_grok(agent) || changed;
  changed = normalize_npx_grok(agent) || changed;
  return changed;
}

// ---------------------------------------------------------------- writing

void append_string_array(std::string& out, const std::vector<std::string>& values) {
  if (values.size() < 2) {
    out += '[';
    if (!values.empty()) base::append_toml_basic_string(out, values.front());
    out += "]\n";
    return;
  }
  out += "[\n";
  for (const auto& value : values) {
    out += "    ";
    base::append_toml_basic_string(out, value);
    out += ",\n";
  }
  out += "]\n";
}

std::string io_error_text(const std::filesystem::path& path, std::string_view action,
                          const std::error_code& error) {
  return fmt::format("failed to {} {}: {}", action, path.string(), error.message());
}

}  // namespace

// `read_agent` starts from this entry, so a change here changes the meaning of stored files that
// leave these keys out. The writer spells both keys out, so files it has written do not depend on
// it.
ConfiguredAgent default_configured_agent() {
  ConfiguredAgent agent;
  agent.enabled = false;
  agent.source = "registry";
  return agent;
}

std::filesystem::path agents_toml_path() { return agent_config_dir() / "agents.toml"; }

std::expected<ParsedAgentsFile, std::string> parse_agents_text(std::string_view text) {
  // Checked before toml++ sees the text, so bad bytes give this message, which carries no
  // position.
  if (auto utf8 = base::unicode::validate_utf8(text); !utf8) {
    return std::unexpected(
        fmt::format("stream did not contain valid UTF-8: {}", utf8.error().message()));
  }
  auto file = read_document(text);
  if (!file) return std::unexpected(std::move(file).error());
  // One invalid entry refuses the whole text, and it does so before any entry is rewritten.
  if (auto valid = validate_agents_file(*file); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  ParsedAgentsFile parsed{std::move(*file), false, {}};
  for (auto& agent : parsed.file.agents) {
    // As in `normalize_agent`, the call comes first so that every entry is normalised even after
    // an earlier one has changed.
    parsed.changed = normalize_agent(agent, parsed.disabled_by_quarantine) || parsed.changed;
  }
  return parsed;
}

std::expected<ParsedAgentsFile, std::string> parse_agents_file(const std::filesystem::path& path) {
  std::error_code error;
  // The overload with an error code does not throw. Failures other than a missing file are not
  // reported here but fall through to the open below, which gives the reason.
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return ParsedAgentsFile{AcpAgentsFile{}, true, {}};
  }
  // On POSIX systems a directory can often be opened for reading and fails only when read, so it
  // is refused here with a clear reason.
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(
        io_error_text(path, "read", std::make_error_code(std::errc::is_a_directory)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, because later library calls may overwrite `errno`.
    const int code = errno;
    // The file may vanish between the status check and the open; that counts as missing, too.
    if (code == ENOENT) return ParsedAgentsFile{AcpAgentsFile{}, true, {}};
    return std::unexpected(
        io_error_text(path, "read", std::error_code(code, std::generic_category())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not `text`: inserting an empty buffer sets the fail bit on `text`, and
  // an empty file is valid input.
  if (in.bad()) {
    return std::unexpected(io_error_text(path, "read", std::make_error_code(std::errc::io_error)));
  }
  return parse_agents_text(text.str());
}

// The entries are the normalised ones, so they can differ from what is on disk, and this result
// does not show that they do.
std::expected<AcpAgentsFile, std::string> read_agents_file() {
  auto parsed = parse_agents_file(agents_toml_path());
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(parsed->file);
}

std::expected<void, std::string> validate_configured_agent(const ConfiguredAgent& agent) {
  // Trims Unicode white space, not just ASCII, so a name made of U+3000 alone counts as blank.
  const auto blank = [](std::string_view text) {
    return base::unicode::trim_white_space(text).empty();
  };
  const auto has_nul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  // The id comes first because the later messages quote it.
  if (blank(agent.id)) return std::unexpected(std::string("ACP agent id must not be empty"));
  if (blank(agent.name)) {
    return std::unexpected(fmt::format("ACP agent `{}` name must not be empty", agent.id));
  }
  if (blank(agent.command)) {
    return std::unexpected(fmt::format("ACP agent `{}` command must not be empty", agent.id));
  }
  // Arguments reach a new process as C strings, which end at the first NUL, so the program would
  // see a shortened value. The message says `command` for arguments as well.
  if (has_nul(agent.command) || std::any_of(agent.args.begin(), agent.args.end(), has_nul)) {
    return std::unexpected(fmt::format("ACP agent `{}` command contains a NUL byte", agent.id));
  }
  for (const auto& [name, value] : agent.env) {
    // An environment entry is passed as `NAME=value`. A name `A=B` with the value `1` would become
    // `A=B=1` and be read as `A` with the value `B=1`. An empty value is allowed.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(
          fmt::format("ACP agent `{}` has an invalid environment entry", agent.id));
    }
  }
  return {};
}

std::expected<void, std::string> validate_agents_file(const AcpAgentsFile& file) {
  const auto& general = file.general;
  if (std::find(kPermissionDefaults.begin(), kPermissionDefaults.end(),
                general.permission_default) == kPermissionDefaults.end()) {
    return std::unexpected(
        fmt::format("invalid ACP permission_default `{}`", general.permission_default));
  }
  if (std::find(kRegistryRefreshValues.begin(), kRegistryRefreshValues.end(),
                general.registry_refresh) == kRegistryRefreshValues.end()) {
    return std::unexpected(
        fmt::format("invalid ACP registry_refresh `{}`", general.registry_refresh));
  }
  for (std::size_t i = 0; i < file.agents.size(); ++i) {
    const ConfiguredAgent& agent = file.agents[i];
    if (auto valid = validate_configured_agent(agent); !valid) return valid;
    // Compares with the entries before this one, so each pair is looked at once. The comparison is
    // exact: `a` and `A` are two agents.
    for (std::size_t j = 0; j < i; ++j) {
      if (file.agents[j].id == agent.id) {
        return std::unexpected(fmt::format("duplicate ACP agent id `{}`", agent.id));
      }
    }
  }
  return {};
}

std::expected<std::string, std::string> agents_file_toml(const AcpAgentsFile& file) {
  const auto& general = file.general;
  // The field is unsigned 64-bit, but the reader takes no integer above 9223372036854775807, so a
  // larger value would give a file that cannot be read back.
  if (general.idle_timeout_secs >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format(
        "out-of-range value for field `idleTimeoutSecs`: {} does not fit a TOML integer",
        general.idle_timeout_secs));
  }
  std::string out;
  // This must stand before the `[general]` header; after it, the key would belong to the `general`
  // table.
  if (file.agents.empty()) out += "agents = []\n\n";
  out += "[general]\n";
  out += fmt::format("idleTimeoutSecs = {}\n", general.idle_timeout_secs);
  out += fmt::format("maxConcurrentProcesses = {}\n", general.max_concurrent_processes);
  out += "permissionDefault = ";
  base::append_toml_basic_string(out, general.permission_default);
  out += "\nregistryRefresh = ";
  base::append_toml_basic_string(out, general.registry_refresh);
  out += '\n';
  for (const auto& agent : file.agents) {
    // The leading line break makes the blank line before the header, as the text so far ends with
    // a line break.
    out += "\n[[agents]]\nid = ";
    base::append_toml_basic_string(out, agent.id);
    out += "\nname = ";
    base::append_toml_basic_string(out, agent.name);
    out += fmt::format("\nenabled = {}\nsource = ", agent.enabled ? "true" : "false");
    base::append_toml_basic_string(out, agent.source);
    out += "\ncommand = ";
    base::append_toml_basic_string(out, agent.command);
    out += "\nargs = ";
    append_string_array(out, agent.args);
    // TOML has no null, so an absent icon is shown by leaving the key out, and the reader then
    // leaves the optional empty.
    if (agent.icon) {
      out += "icon = ";
      base::append_toml_basic_string(out, *agent.icon);
      out += '\n';
    }
    // `[agents.env]` belongs to the latest `[[agents]]` element, and keys after it go into `env`.
    // The entry's own keys must therefore all be written before this header.
    out += fmt::format("sort = {}\n\n[agents.env]\n", agent.sort);
    for (const auto& [name, value] : agent.env) {
      // Names go through the key writer so that one such as `dotted.name` stays a single key
      // instead of opening a nested table.
      base::append_toml_key(out, name);
      out += " = ";
      base::append_toml_basic_string(out, value);
      out += '\n';
    }
  }
  return out;
}

std::expected<void, std::string> serialize_agents_file(const std::filesystem::path& path,
                                                       const AcpAgentsFile& file) {
  // Validation and rendering both finish in memory before the disk is touched, so a refused value
  // cannot damage the stored file.
  if (auto valid = validate_agents_file(file); !valid) return valid;
  auto text = agents_file_toml(file);
  if (!text) return std::unexpected(std::move(text).error());
  if (auto written = base::write_file_atomically(path, *text, kAgentsFileMode); !written) {
    return std::unexpected(io_error_text(path, "write", written.error()));
  }
  return {};
}

std::expected<void, std::string> create_agent_config_dir() {
  const std::filesystem::path dir = agent_config_dir();
  std::vector<std::filesystem::path> missing;
  // Walks up from the folder to the first one that exists. With only the home folder present it
  // collects `.tarsk/acp`, then `.tarsk`, and the loop below goes through them backwards so that
  // each parent exists before its child.
  for (std::filesystem::path at = dir; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    std::error_code error;
    if (std::filesystem::exists(at, error)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // `EEXIST` is accepted because another process may have made the folder in the meantime. Each
    // folder made here gets this mode, less the umask; folders that already exist keep theirs.
    if (::mkdir(it->c_str(), kAgentsDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(
          io_error_text(*it, "create", std::error_code(errno, std::generic_category())));
    }
  }
  std::error_code error;
  // Catches a plain file standing at the path, which `mkdir` also reports as `EEXIST`. That case
  // sets no error code, so one is supplied.
  if (!std::filesystem::is_directory(dir, error)) {
    return std::unexpected(io_error_text(
        dir, "create", error ? error : std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

std::expected<void, std::string> write_agents_file(const AcpAgentsFile& file) {
  // The folder is made before the content is validated, so a refused file can still leave a new,
  // empty folder behind.
  if (auto dir = create_agent_config_dir(); !dir) return dir;
  return serialize_agents_file(agents_toml_path(), file);
}

void merge_agent_env(std::map<std::string, std::string>& env, std::string_view upper,
                     std::string_view lower, const std::string& value) {
  env[std::string(upper)] = value;
  env[std::string(lower)] = value;
}

std::optional<RegistryLaunchCommand> resolve_installed_grok_launch(
    std::string_view package, const std::map<std::string, std::string>& env) {
  const auto split = split_package_version(package);
  // The version in the package argument is not compared with that of the installed program.
  if (!split || split->first != kGrokNpmPackage) return std::nullopt;
  auto program = find_program_on_path(kGrokProgram);
  if (!program) return std::nullopt;
  RegistryLaunchCommand launch{std::move(*program), grok_acp_args(), "binary", env};
  // Works on the launch's own copy, so the caller's `env` keeps the variable. It may be absent, so
  // the result is not looked at.
  take_grok_managed_by_npm(launch.env);
  return launch;
}

// The pointer refers to an element of `agents` and is valid until that vector is changed or
// destroyed. It is null when no id matches.
const RegistryAgent* find_registry_agent(const std::vector<RegistryAgent>& agents,
                                         std::string_view id) {
  for (const auto& agent : agents) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

std::vector<ConfiguredAgent> enabled_agent_specs(const std::vector<ConfiguredAgent>& agents) {
  std::vector<ConfiguredAgent> out;
  for (const auto& agent : agents) {
    if (agent_is_usable(agent)) out.push_back(agent);
  }
  // A stable sort keeps agents with the same `sort` value in list order, which a plain sort does
  // not promise.
  std::stable_sort(out.begin(), out.end(), [](const ConfiguredAgent& a, const ConfiguredAgent& b) {
    return a.sort < b.sort;
  });
  return out;
}

nlohmann::ordered_json agents_file_json(const AcpAgentsFile& file) {
  using Json = nlohmann::ordered_json;
  Json out = Json::object();
  Json& general = out["general"] = Json::object();
  general["idleTimeoutSecs"] = file.general.idle_timeout_secs;
  general["maxConcurrentProcesses"] = file.general.max_concurrent_processes;
  general["permissionDefault"] = file.general.permission_default;
  general["registryRefresh"] = file.general.registry_refresh;
  // `ordered_json` keeps object members in a vector, so adding this key can move the earlier ones.
  // The reference `general` must not be used from here on.
  Json& agents = out["agents"] = Json::array();
  for (const auto& agent : file.agents) agents.push_back(configured_agent_json(agent));
  return out;
}

// The mutex is created at the first call, which C++ makes thread-safe, and is shared by the whole
// process. It does not keep other processes from the file.
std::mutex& agents_file_lock() {
  static std::mutex lock;
  return lock;
}

// Starts at 0 in each process; the value is not stored in the file.
std::atomic<std::uint64_t>& agent_config_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

}  // namespace tarsk::acp
