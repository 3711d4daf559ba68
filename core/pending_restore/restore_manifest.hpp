#pragma once

// `manifest.json` of a staged restore, written by staging and read by the
// start-up apply: what the payload holds, with sizes and digests, and the
// documents root decided for the restored data.
//
// Written two-space indented, keys in this order, no final newline:
//   version (1), restore_id, documents_root, documents_root_override (the
//   same text or null), files ([{path, sha256, size}] sorted by path).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core::pending_restore {

struct PayloadFile {
  std::string path;  // relative to payload, '/'-separated
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const PayloadFile&) const = default;
};

struct PendingRestoreManifest {
  std::uint32_t version = 1;
  std::string restore_id;
  std::string documents_root;
  std::optional<std::string> documents_root_override;
  std::vector<PayloadFile> files;
  bool operator==(const PendingRestoreManifest&) const = default;
};

std::string pending_restore_manifest_json(const PendingRestoreManifest& manifest);

// The strict reader: nothing but white space after the value, a repeated
// key refused, unknown keys ignored, the array form accepted. Validation
// "Pending restore manifest is invalid: {the JSON reader's text}". The
// common shape is read quickly (base/json/quick.hpp), the rest by
// `parse_pending_restore_manifest_strictly`, which decides: both read any
// text the same.
Result<PendingRestoreManifest> parse_pending_restore_manifest(std::string_view text);
Result<PendingRestoreManifest> parse_pending_restore_manifest_strictly(std::string_view text);

}  // namespace tarsk::core::pending_restore
