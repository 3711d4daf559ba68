/*
 * Looks up and decompresses embedded files through a Data block that copies of a table share and
 * that stays unchanged once built. The block holds views, either into data the caller keeps alive
 * or into a PackedAssets it owns. Content lookups by key go through find(), a binary search, so
 * the records must be sorted by path. The policy builder splits a policy into directives and
 * merges in nonces and the table's hashes, while the content type comes from the path text alone.
 */
#include "platform/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <set>

#include "platform/asset_pack.hpp"

namespace tarsk::platform {

// The string views point at bytes stored elsewhere, so copying a record never copies file data. An
// AssetRecord's content is an index into contents, which is how several paths share one entry.
struct EmbeddedAssetTable::Data {
  std::vector<AssetRecord> records;
  std::vector<AssetContent> contents;
  std::vector<std::string_view> global_hashes;
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> pages;
  // What the views point into when the table owns its bytes.
  std::shared_ptr<const PackedAssets> owner;
};

// Even an empty table gets a Data, so the methods can use data_ without a null check.
EmbeddedAssetTable::EmbeddedAssetTable() : data_(std::make_shared<const Data>()) {}

EmbeddedAssetTable::EmbeddedAssetTable(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

EmbeddedAssetTable EmbeddedAssetTable::over(std::span<const AssetRecord> records,
                                            std::span<const AssetContent> contents,
                                            std::span<const std::string_view> global_script_hashes,
                                            std::span<const PageHashRecord> pages) {
  auto data = std::make_shared<Data>();
  // The arrays are copied but the characters behind their views are not: those must outlive the
  // table and its copies.
  data->records.assign(records.begin(), records.end());
  data->contents.assign(contents.begin(), contents.end());
  data->global_hashes.assign(global_script_hashes.begin(), global_script_hashes.end());
  for (const auto& page : pages)
    data->pages.emplace_back(page.path,
                             std::vector<std::string_view>(page.hashes.begin(), page.hashes.end()));
  return EmbeddedAssetTable(std::move(data));
}

EmbeddedAssetTable EmbeddedAssetTable::from_packed(PackedAssets packed) {
  // The packed assets move to their final heap place before any view is taken, since a view taken
  // earlier could point into the moved-from object.
  auto owner = std::make_shared<const PackedAssets>(std::move(packed));
  auto data = std::make_shared<Data>();
  for (const auto& content : owner->contents)
    data->contents.push_back({content.compressed, content.size});
  // Nothing is sorted here: the files must already be in ascending path order for find() to work.
  // Contents keep their order too, so the files' indexes stay valid.
  for (const auto& file : owner->files) data->records.push_back({file.path, file.content});
  for (const auto& hash : owner->global_script_hashes) data->global_hashes.push_back(hash);
  for (const auto& [path, hashes] : owner->page_hashes)
    data->pages.emplace_back(path, std::vector<std::string_view>(hashes.begin(), hashes.end()));
  // This moves only the pointer; the PackedAssets stays at its address and the views remain valid.
  data->owner = std::move(owner);
  return EmbeddedAssetTable(std::move(data));
}

std::size_t EmbeddedAssetTable::size() const { return data_->records.size(); }

const AssetRecord* EmbeddedAssetTable::find(std::string_view key) const {
  const auto& records = data_->records;
  auto found =
      std::lower_bound(records.begin(), records.end(), key,
                       [](const AssetRecord& r, std::string_view k) { return r.path < k; });
  // The search yields the first path not below the key, which for a missing key is its neighbour.
  // With "/a.js" and "/c.js" stored, "/b.js" lands on "/c.js" and the comparison turns that into
  // null.
  if (found == records.end() || found->path != key) return nullptr;
  return &*found;
}

bool EmbeddedAssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const AssetRecord* record = find(key);
  // The factories take content indexes as given, so the range is checked here.
  if (!record || record->content >= data_->contents.size()) return std::nullopt;
  const AssetContent& content = data_->contents[record->content];
  std::string out(content.size, '\0');
  std::size_t size = out.size();
  // An empty output buffer still needs a valid pointer.
  std::uint8_t empty = 0;
  auto* target = out.empty() ? &empty : reinterpret_cast<std::uint8_t*>(out.data());
  // `size` carries the buffer's capacity in and the decoded length out. A stream longer than
  // recorded fails for lack of room; a shorter one decodes, and the second test rejects it, as
  // when 10 bytes are recorded and 8 come out.
  if (BrotliDecoderDecompress(content.compressed.size(),
                              reinterpret_cast<const std::uint8_t*>(content.compressed.data()),
                              &size, target) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != content.size) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> EmbeddedAssetTable::paths() const {
  std::vector<std::string_view> out;
  out.reserve(data_->records.size());
  for (const auto& record : data_->records) out.push_back(record.path);
  return out;
}

bool EmbeddedAssetTable::same_content(std::string_view a, std::string_view b) const {
  const AssetRecord* first = find(a);
  const AssetRecord* second = find(b);
  // Compares indexes, not bytes. A missing key gives false, even when both keys are the same.
  return first && second && first->content == second->content;
}

std::size_t EmbeddedAssetTable::stored_bytes() const {
  std::size_t total = 0;
  for (const auto& content : data_->contents) total += content.compressed.size();
  return total;
}

std::span<const std::string_view> EmbeddedAssetTable::global_script_hashes() const {
  // The span points into the shared Data and is valid only while some table still holds it.
  return data_->global_hashes;
}

std::span<const std::string_view> EmbeddedAssetTable::page_hashes(
    std::string_view html_path) const {
  // A linear scan, so pages need no order; for a repeated path the first entry wins.
  for (const auto& [path, hashes] : data_->pages) {
    if (path == html_path) return hashes;
  }
  return {};
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Adds the values not yet in the directive.
void extend(std::string& directive, const std::vector<std::string>& values) {
  std::set<std::string_view> present;
  std::string_view rest = directive;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    present.insert(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  // `present` holds views into `directive`, and appending could reallocate that string under them.
  // New values are therefore collected first and appended after the last lookup. The insert also
  // drops repeats within `values` itself.
  std::vector<std::string> fresh;
  for (const auto& value : values) {
    if (present.insert(value).second) fresh.push_back(value);
  }
  for (const auto& value : fresh) directive += " " + value;
}

}  // namespace

std::string page_security_policy(std::string_view policy, const EmbeddedAssetTable& table,
                                 std::string_view page, std::string_view script_nonce,
                                 std::string_view style_nonce) {
  std::vector<std::string> script_values;
  if (!script_nonce.empty()) script_values.push_back("'nonce-" + std::string(script_nonce) + "'");
  // The order here is the order in the finished directive: nonce, the page's hashes, then the
  // global ones.
  for (auto hash : table.page_hashes(page)) script_values.emplace_back(hash);
  for (auto hash : table.global_script_hashes()) script_values.emplace_back(hash);
  std::vector<std::string> style_values;
  if (!style_nonce.empty()) style_values.push_back("'nonce-" + std::string(style_nonce) + "'");

  std::vector<std::string> directives;
  bool saw_script = false;
  bool saw_style = false;
  std::string_view rest = policy;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view part = trim(rest.substr(0, semicolon));
    // Empty parts, as from a trailing or doubled semicolon, are dropped.
    if (!part.empty()) {
      std::string directive(part);
      const std::string_view name = part.substr(0, part.find(' '));
      if (name == "script-src") {
        saw_script = true;
        extend(directive, script_values);
      } else if (name == "style-src") {
        saw_style = true;
        extend(directive, style_values);
      }
      directives.push_back(std::move(directive));
    }
    // The check comes after the part is handled, so a last directive without a semicolon still
    // counts.
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  // A missing directive is added only when there is something to list, because a script-src
  // without sources would block every script.
  if (!saw_script && !script_values.empty()) {
    std::string directive = "script-src";
    extend(directive, script_values);
    directives.push_back(std::move(directive));
  }
  if (!saw_style && !style_values.empty()) {
    std::string directive = "style-src";
    extend(directive, style_values);
    directives.push_back(std::move(directive));
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".cjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot counts only after the last slash: in "/v1.2/readme" the dot is at 3 and the slash at 5,
  // so the path has no extension and gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    // Lowers ASCII letters only, so ".PNG" matches ".png"; the entries in kTypes must be lower
    // case.
    for (auto& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [ext, type] : kTypes) {
      if (extension == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tarsk::platform
