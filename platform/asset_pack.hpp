#pragma once

// Packs the interface's build output into the form the program carries:
// every file Brotli-compressed, identical contents stored once, and the
// "'sha256-…'" source hashes that the content security policy lists (one
// per script file, and each HTML page's inline scripts). The build runs it
// through `tarsk_asset_pack` to write the table's source; tests pack small
// folders in place.
//
// This file is compiled into the build tool as well, so it uses the
// standard library, Brotli's encoder and OpenSSL only.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsk::platform {

struct PackedFile {
  std::string path;     // "/assets/index-abc.js"
  std::size_t content;  // index into `contents`
};

struct PackedContent {
  std::string compressed;
  std::size_t size = 0;  // decompressed
};

struct PackedAssets {
  std::vector<PackedFile> files;  // ascending byte order of path
  std::vector<PackedContent> contents;
  // One per script file, in file order; equal contents give equal values.
  std::vector<std::string> global_script_hashes;
  // HTML path -> the hashes of that page's inline scripts, in page order.
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// "'sha256-" + standard base64 of the SHA-256 of `content` + "'".
std::string script_hash(std::string_view content);

// The bodies of the page's inline scripts (script elements without a `src`
// attribute), in page order.
std::vector<std::string> inline_scripts(std::string_view html);

// Whether the path names a script file (".js", ".mjs", ".cjs").
bool is_script_path(std::string_view path);

// `files`: absolute "/"-separated path keys and their bytes.
PackedAssets pack_assets(std::vector<std::pair<std::string, std::string>> files, int quality = 11);

// Every regular file below `folder`, keyed by its path relative to it with
// a leading "/". Errors: the folder cannot be read, a file cannot be read.
std::expected<PackedAssets, std::string> pack_asset_folder(const std::filesystem::path& folder,
                                                           int quality = 11);

// Writes the C++ source of the table: the definition of
// `embedded_asset_table()` (platform/embedded_assets.hpp).
void write_asset_source(const PackedAssets& packed, std::ostream& out);

}  // namespace tarsk::platform
