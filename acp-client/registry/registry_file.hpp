#pragma once

// The catalogue of external coding agents: one JSON document listing each
// agent with its id, its descriptive texts and the ways to launch it. The same
// records are the downloaded document, the cache file `registry.cache.json`
// and the snapshot the interface receives.
//
// Reading (`parse_registry_snapshot`):
//   1. strict: the whole text as one RegistryFile. Every record an object;
//      required keys present with their types; optional texts and records may
//      be null; `args` and `env` may be absent but not null; `source` one of
//      the three names; a key the records name may appear once per object (a
//      platform key of `binary` or a variable of `env` given twice keeps the
//      later value); unknown keys skipped; texts kept as written (an empty
//      `id` too).
//   2. when the strict reading refuses the text, the lenient one: the top
//      level must be an object with `version` (a string) and `agents` (an
//      array), each once; every other top-level key is skipped (`fetchedAt`
//      is lost). Each element of `agents` is judged by itself, a repeated key
//      counting with its last value: one that is not an object, or whose `id`
//      is not a non-empty string, is dropped; a `name` that is not a string
//      becomes the id; other texts of the wrong kind are absent; a
//      `distribution` that is not an object (null included) is a distribution
//      with no method; `npx`/`uvx` need an object with a string `package`;
//      `binary` keeps the platform entries that are objects with a string
//      `cmd` (and is absent when none is left); `args` keeps its string
//      elements and `env` its string values, wrong kinds as empty.
//      Only the lenient reading's error is returned; it names the problem and
//      its line and column ("missing field `agents` at line 4, column 1").
//   3. agents keep document order; nothing is merged or removed.
//   4. every `quarantineReason` is replaced by `official_quarantine_reason`
//      of the id.
//   5. `source` is set to the argument.
// Nothing is logged, and no count of dropped elements is kept.
//
// Writing (`registry_file_json`): `version`, `agents`, `source`, `fetchedAt`;
// every agent with its ten keys, absent values as null; `distribution` null or
// `npx`, `uvx`, `binary`, each null or its record; `args` always an array and
// `env` always an object; `binary` and `env` keys in byte order. The cache file
// is this JSON indented by two spaces (base::json::pretty).
//
// Seams: the registry commands (loading the cache or the built-in copy, the
// refresh that writes the cache) read through `parse_registry_snapshot` and
// write through `registry_file_json`; the launch planner (launch_plan.hpp)
// reads the distributions; `agent_is_usable` is the one test of whether a
// configured agent may be listed as enabled, prepared, prompted or bound.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/runtime/configured_agent.hpp"
#include "base/json/error.hpp"

namespace tarsk::acp {

// One npm package run by npx, or one Python package run by uvx.
struct PackageDist {
  // With its exact version as the document writes it ("name@1.2.3" for npx,
  // "name==1.2.3" for uvx).
  std::string package;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const PackageDist&) const = default;
};
using NpxDist = PackageDist;
using UvxDist = PackageDist;

// One platform entry of a binary distribution.
struct BinaryDist {
  std::optional<std::string> archive;
  // A bare program name or a path inside the unpacked archive.
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> sha256;

  bool operator==(const BinaryDist&) const = default;
};

struct RegistryDistribution {
  std::optional<NpxDist> npx;
  std::optional<UvxDist> uvx;
  // Platform key ("linux-x86_64", "windows-x86_64", …) to its entry.
  std::optional<std::map<std::string, BinaryDist>> binary;

  bool operator==(const RegistryDistribution&) const = default;
};

struct RegistryAgent {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> repository;
  std::optional<std::string> website;
  std::optional<std::string> icon;
  std::optional<std::string> license;
  std::optional<RegistryDistribution> distribution;
  // After reading: the official reason for the id, whatever the text held.
  std::optional<std::string> quarantine_reason;

  bool operator==(const RegistryAgent&) const = default;
};

enum class RegistrySource { Builtin, Cache, Live };

// "builtin", "cache", "live".
std::string_view registry_source_name(RegistrySource source);

struct RegistryFile {
  std::string version;
  std::vector<RegistryAgent> agents;
  std::optional<RegistrySource> source;
  // RFC 3339 text, kept as written.
  std::optional<std::string> fetched_at;

  bool operator==(const RegistryFile&) const = default;
};

// Reads a document into a snapshot whose `source` is `source` (see above).
std::expected<RegistryFile, std::string> parse_registry_snapshot(std::string_view text,
                                                                 RegistrySource source);

// The snapshot's JSON form (compact through base::json::compact, the cache
// file through base::json::pretty with two spaces).
nlohmann::ordered_json registry_file_json(const RegistryFile& file);

// An object of strings (an `env`); a name given twice keeps the later value.
base::json::ReadResult<std::map<std::string, std::string>> read_string_map(
    const nlohmann::ordered_json& value);

// The fixed quarantine list, compared exactly and case-sensitively; none for
// every other id. Documents can neither add to it nor remove from it.
std::optional<std::string> official_quarantine_reason(std::string_view agent_id);

// The reason when the agent is a quarantined registry agent: its `source` is
// exactly "registry" and its id is on the list. Custom agents never are.
std::optional<std::string> quarantined_registry_reason(const ConfiguredAgent& agent);

// Enabled, and not a quarantined registry agent.
bool agent_is_usable(const ConfiguredAgent& agent);

// The agent configuration folder: the user profile folder (or "." when it is
// unknown) joined with ".tarsk" and "acp". Creates nothing.
std::filesystem::path agent_config_dir();
// agent_config_dir() / "registry.cache.json". Creates nothing.
std::filesystem::path registry_cache_path();

}  // namespace tarsk::acp
