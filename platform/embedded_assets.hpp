#pragma once

// The interface's files as the program carries them: Brotli-compressed,
// identical contents stored once, looked up by exact path key and
// decompressed per request; with the script hashes the content security
// policy lists. The program's table is made at build time from the
// interface's build output (`embedded_asset_table()`, see asset_pack.hpp).
//
// A table is cheap to copy: copies share their data.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::platform {

struct PackedAssets;

// Compressed bytes and their decompressed size.
struct AssetContent {
  std::string_view compressed;
  std::size_t size = 0;
};

// A path key ("/index.html") and the index of its content.
struct AssetRecord {
  std::string_view path;
  std::size_t content = 0;
};

// An HTML page's own inline-script hashes.
struct PageHashRecord {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable();  // empty

  // Over static data; `records` in ascending byte order of path.
  static EmbeddedAssetTable over(std::span<const AssetRecord> records,
                                 std::span<const AssetContent> contents,
                                 std::span<const std::string_view> global_script_hashes,
                                 std::span<const PageHashRecord> pages);
  // Owning what was packed.
  static EmbeddedAssetTable from_packed(PackedAssets packed);

  std::size_t size() const;
  bool contains(std::string_view key) const;
  // The decompressed bytes of the file, or nothing (also when its bytes do
  // not decompress to the recorded size).
  std::optional<std::string> get(std::string_view key) const;
  // The path keys in table order.
  std::vector<std::string_view> paths() const;
  // Whether two keys name the same stored content.
  bool same_content(std::string_view a, std::string_view b) const;
  std::size_t stored_bytes() const;  // compressed, shared content once

  std::span<const std::string_view> global_script_hashes() const;
  // The page's own hashes; empty for a path without any.
  std::span<const std::string_view> page_hashes(std::string_view html_path) const;

  struct Data;

 private:
  explicit EmbeddedAssetTable(std::shared_ptr<const Data> data);
  const AssetRecord* find(std::string_view key) const;
  std::shared_ptr<const Data> data_;
};

// The table built into the program (made at build time).
EmbeddedAssetTable embedded_asset_table();

// A page's nonce placeholders: replaced by a new nonce on every answer.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CSP_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CSP_STYLE_NONCE__";

// The policy for one HTML answer: `policy` with the nonces (when given)
// added to script-src and style-src, and the page's hashes and the global
// script hashes added to script-src (each value once).
std::string page_security_policy(std::string_view policy, const EmbeddedAssetTable& table,
                                 std::string_view page, std::string_view script_nonce,
                                 std::string_view style_nonce);

// The Content-Type answered for a path, from its extension.
std::string_view asset_content_type(std::string_view path);

}  // namespace tarsk::platform
