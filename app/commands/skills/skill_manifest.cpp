/*
 * Turns the install record of a skill folder into JSON text and back. Writing goes from the struct
 * to indented text to an atomic file replacement. Reading has two paths over the same byte reader:
 * a strict one that yields the typed record or none, and a loose one that yields whatever JSON
 * value the file holds, from which single strings are then picked. Failures while reading give
 * none without a reason, while a failed write carries the system's text.
 */
#include "app/commands/skills/skill_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/skills/loader.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;

// The flag `true` marks a key as required; the others may be missing or null. With positional
// reading off, an array holding the six values in table order is refused.
constexpr auto kStoredManifestTable = json::record_table<StoredSkillManifest>(
    "SkillManifest",
    {
        json::member<&StoredSkillManifest::source_kind, json::read_string>({"source_kind", true}),
        json::member<&StoredSkillManifest::source_ref, json::read_optional_string>({"source_ref"}),
        json::member<&StoredSkillManifest::branch, json::read_optional_string>({"branch"}),
        json::member<&StoredSkillManifest::commit, json::read_optional_string>({"commit"}),
        json::member<&StoredSkillManifest::installed_at, json::read_string>({"installed_at", true}),
        json::member<&StoredSkillManifest::installed_via, json::read_optional_string>(
            {"installed_via"}),
    },
    /*positional=*/false);

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_manifest_bytes(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec while
  // the file is open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and gives the text so far, which may be empty; a negative count
    // gives none. Both leave here, so the descriptor is closed once. A directory of this name can
    // be opened but not read, and so ends as none.
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string skill_manifest_time(std::int64_t unix_nanos) {
  return base::time::format_rfc3339_utc(unix_nanos);
}

std::string skill_manifest_text(const SkillManifest& manifest) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of keys in
  // the file.
  json::Json value = json::Json::object();
  value["source_kind"] = manifest.source_kind;
  value["source_ref"] = manifest.source_ref;
  value["branch"] = manifest.branch;
  value["commit"] = manifest.commit;
  value["installed_at"] = manifest.installed_at;
  value["installed_via"] = manifest.installed_via;
  return json::pretty(value, 2);
}

std::expected<void, std::string> write_skill_manifest(const std::filesystem::path& skill_dir,
                                                      const SkillManifest& manifest) {
  // The folder must exist already: it is not created here, and a missing one comes back as the
  // error text.
  auto written = base::write_file_atomically(skill_dir / kSkillManifestFile,
                                             skill_manifest_text(manifest), 0644);
  if (!written) return std::unexpected(cadrel::os_error_text(written.error().value()));
  return {};
}

std::optional<StoredSkillManifest> parse_skill_manifest(std::string_view text) {
  // A byte-order mark is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Checked ahead of parsing, so a stray byte such as 0xFF inside a string refuses the whole text.
  if (!base::unicode::validate_utf8(text)) return std::nullopt;
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto manifest = kStoredManifestTable.read(*value);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::optional<StoredSkillManifest> read_skill_manifest(const std::filesystem::path& skill_dir) {
  const auto text = read_manifest_bytes(skill_dir / kSkillManifestFile);
  if (!text) return std::nullopt;
  return parse_skill_manifest(*text);
}

std::optional<json::Json> read_skill_manifest_value(const std::filesystem::path& skill_dir) {
  const auto text = read_manifest_bytes(skill_dir / kSkillManifestFile);
  // Unlike the strict reader, this accepts any JSON shape, so callers must check for an object
  // themselves or go through skill_manifest_string.
  if (!text || !base::unicode::validate_utf8(*text)) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string skill_manifest_string(const json::Json& manifest, std::string_view key) {
  if (!manifest.is_object()) return {};
  const auto found = manifest.find(key);
  if (found == manifest.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

nlohmann::ordered_json stored_skill_manifest_json(const StoredSkillManifest& manifest) {
  json::Json value = json::Json::object();
  value["sourceKind"] = manifest.source_kind;
  value["sourceRef"] = json::optional_json(manifest.source_ref);
  value["branch"] = json::optional_json(manifest.branch);
  value["commit"] = json::optional_json(manifest.commit);
  value["installedAt"] = manifest.installed_at;
  value["installedVia"] = json::optional_json(manifest.installed_via);
  return value;
}

}  // namespace tarsk::app
