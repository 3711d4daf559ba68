/*
 * Turns a restore manifest into JSON text and reads such text back. Reading takes two routes: a
 * quick pass over a simdjson tree, which gives either a whole manifest or nothing, and a strict
 * pass, which alone produces errors. A text the quick pass declines is parsed again from the
 * start, so a partly filled manifest never leaves it. The key tables of both routes and the index
 * tests in their callbacks share one numbering and have to change together.
 */
#include "core/pending_restore/restore_manifest.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/parse.hpp"
#include "base/json/quick.hpp"
#include "base/json/read.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core::pending_restore {
namespace {

using base::json::Json;
using base::json::ReadResult;

// The position in this table is the `field` number that `read_payload_file` tests: 0 path, 1
// sha256, 2 size. The flag marks a required member.
constexpr std::array<base::json::Field, 3> kPayloadFileFields = {{
    {"path", true},
    {"sha256", true},
    {"size", true},
}};

// Only `documents_root_override` may be left out; the manifest then keeps its empty optional, the
// same value the writer shows as null.
constexpr std::array<base::json::Field, 5> kManifestFields = {{
    {"version", true},
    {"restore_id", true},
    {"documents_root", true},
    {"documents_root_override", false},
    {"files", true},
}};

ReadResult<PayloadFile> read_payload_file(const Json& value) {
  PayloadFile file;
  const base::json::RecordShape shape{.name = "PayloadFile", .fields = kPayloadFileFields};
  auto read = base::json::read_record(
      value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        if (field == 0) return base::json::assign(file.path, member, base::json::read_string);
        if (field == 1) return base::json::assign(file.sha256, member, base::json::read_string);
        return base::json::assign(file.size, member, base::json::read_u64);
      });
  if (!read) return std::unexpected(std::move(read).error());
  return file;
}

namespace quick = base::json::quick;
namespace dom = quick::dom;

// Same names in the same order as the strict tables, since `key` below indexes `have`, `seen` and
// the switch. A key added to one route only would make the two read the same text differently.
constexpr std::array<std::string_view, 3> kQuickFileKeys = {"path", "sha256", "size"};
constexpr std::array<std::string_view, 5> kQuickManifestKeys = {
    "version", "restore_id", "documents_root", "documents_root_override", "files"};

// The manifest as the strict reader reads it, read quickly (a manifest
// lists every file of the payload: thousands, before the first answer);
// none whenever the strict reader has to decide, which then reads it: its
// array forms, text that could hold a "-0", a required member missing,
// anything it may read otherwise or refuse.
std::optional<PendingRestoreManifest> read_manifest_quickly(std::string_view text) {
  // The first byte itself has to be the brace: leading white space, a byte order mark or an array
  // form all go to the strict reader.
  if (text.empty() || text.front() != '{' || quick::may_hold_negative_zero(text))
    return std::nullopt;
  // The elements point into this parser's storage, so it has to outlive the reading below. The
  // manifest holds its own strings and can be returned after the parser is gone.
  dom::parser parser;
  dom::element root;
  // Allocating before the parse sets the nesting limit; a text nested deeper fails here and is
  // left to the strict reader, as malformed text is.
  if (parser.allocate(text.size(), quick::kMaxQuickDepth) != simdjson::SUCCESS ||
      parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  PendingRestoreManifest manifest;
  std::array<bool, 5> seen{};
  const auto read_file = [](dom::element value, PayloadFile& file) {
    std::array<bool, 3> have{};
    const bool read = quick::read_record(
        value, kQuickFileKeys, quick::kNoArrayForm, [&](std::size_t key, dom::element member) {
          have[key] = true;
          if (key == 0) return quick::string(member, file.path);
          if (key == 1) return quick::string(member, file.sha256);
          return quick::unsigned_integer(member, UINT64_MAX, {}, file.size);
        });
    // Presence is tested apart from the read: {"path": "a", "sha256": "x"} leaves have[2] false,
    // so the entry fails, and with it the whole quick read.
    return read && have[0] && have[1] && have[2];
  };
  const bool read = quick::read_record(
      root, kQuickManifestKeys, quick::kNoArrayForm, [&](std::size_t key, dom::element member) {
        seen[key] = true;
        switch (key) {
          case 0: {
            std::uint64_t version = 0;
            // The bound makes the cast below lossless: 4294967295 passes, while 4294967296 ends
            // the quick read instead of wrapping to 0.
            if (!quick::unsigned_integer(member, UINT32_MAX, {}, version)) return false;
            manifest.version = static_cast<std::uint32_t>(version);
            return true;
          }
          case 1:
            return quick::string(member, manifest.restore_id);
          case 2:
            return quick::string(member, manifest.documents_root);
          case 3:
            return quick::optional_string(member, manifest.documents_root_override);
          default:
            return quick::read_array(member, manifest.files, read_file);
        }
      });
  // seen[3] is left out because the override is optional.
  if (!read || !seen[0] || !seen[1] || !seen[2] || !seen[4]) return std::nullopt;
  return manifest;
}

}  // namespace

std::string pending_restore_manifest_json(const PendingRestoreManifest& manifest) {
  auto out = base::json::JsonTextWriter::indented(2);
  out.begin_object();
  out.key("version");
  out.number_unsigned(manifest.version);
  out.key("restore_id");
  out.string(manifest.restore_id);
  out.key("documents_root");
  out.string(manifest.documents_root);
  out.key("documents_root_override");
  if (manifest.documents_root_override)
    out.string(*manifest.documents_root_override);
  else
    out.null();
  out.key("files");
  out.begin_array();
  // Entries keep the vector's order; nothing here sorts them, so the caller has to supply them
  // sorted by path.
  for (const auto& file : manifest.files) {
    out.begin_object();
    out.key("path");
    out.string(file.path);
    out.key("sha256");
    out.string(file.sha256);
    out.key("size");
    out.number_unsigned(file.size);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

Result<PendingRestoreManifest> parse_pending_restore_manifest(std::string_view text) {
  if (auto quickly = read_manifest_quickly(text)) return std::move(*quickly);
  return parse_pending_restore_manifest_strictly(text);
}

Result<PendingRestoreManifest> parse_pending_restore_manifest_strictly(std::string_view text) {
  // Syntax errors and shape errors both pass through here, so they share one prefix.
  const auto invalid = [](const std::string& reason) {
    return CoreError::validation("Pending restore manifest is invalid: " + reason);
  };
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(invalid(value.error().message));
  PendingRestoreManifest manifest;
  const base::json::RecordShape shape{.name = "PendingRestoreManifest", .fields = kManifestFields};
  auto read = base::json::read_record(
      *value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        switch (field) {
          case 0:
            return base::json::assign(manifest.version, member, base::json::read_u32);
          case 1:
            return base::json::assign(manifest.restore_id, member, base::json::read_string);
          case 2:
            return base::json::assign(manifest.documents_root, member, base::json::read_string);
          case 3:
            return base::json::assign(manifest.documents_root_override, member,
                                      base::json::read_optional_string);
          default: {
            // The list is built apart and moved in only when every entry was read; one bad entry
            // fails the whole manifest.
            auto files = base::json::read_list(member, read_payload_file);
            if (!files) return std::unexpected(std::move(files).error());
            manifest.files = std::move(*files);
            return {};
          }
        }
      });
  if (!read) return std::unexpected(invalid(read.error().message));
  return manifest;
}

}  // namespace tarsk::core::pending_restore
