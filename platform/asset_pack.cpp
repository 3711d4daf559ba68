/*
 * Packs a set of files into Brotli-compressed, deduplicated contents with the script hashes their
 * pages need, and writes the result out as C++ source. pack_asset_folder reads the files and hands
 * them to pack_assets, which fills a PackedAssets; write_asset_source then turns that into
 * constant arrays and a function that returns a table over them. Files refer to contents by index,
 * so the order of the contents list must not change between the two stages. All hashes are taken
 * from the uncompressed bytes.
 */
#include "platform/asset_pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tarsk::platform {
namespace {

// Returns the 32 raw digest bytes, not hex text; they serve as a map key and as input to the
// Base64 step.
std::string sha256(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string brotli(std::string_view bytes, int quality) {
  // BrotliEncoderMaxCompressedSize returns 0 when the bound would overflow, hence the fallback
  // size.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written, which
  // the resize below relies on.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    // This leaves as an exception even through pack_asset_folder, whose error value covers only
    // reading.
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  // Only the text is lower-cased, so the needle must already be in lower case.
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(text[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// Whether the opening tag's attributes (the text between "<script" and
// ">") name a `src`.
bool has_src_attribute(std::string_view attributes) {
  // Each round reads one attribute name and skips its value. For async src="/a.js" the first round
  // reads async and the second finds src. Whole names are compared, so data-src does not count,
  // nor does the word src inside a quoted value.
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() &&
           (attributes[i] == ' ' || attributes[i] == '\t' || attributes[i] == '\n' ||
            attributes[i] == '\r' || attributes[i] == '/'))
      ++i;
    const std::size_t name_start = i;
    while (i < attributes.size() && attributes[i] != '=' && attributes[i] != ' ' &&
           attributes[i] != '\t' && attributes[i] != '\n' && attributes[i] != '\r')
      ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name.push_back(lower(attributes[k]));
    if (name == "src") return true;
    while (i < attributes.size() && (attributes[i] == ' ' || attributes[i] == '\t')) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && (attributes[i] == ' ' || attributes[i] == '\t')) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i];
        const std::size_t close = attributes.find(quote, i + 1);
        // A quote that is never closed takes up the rest of the text.
        i = close == std::string_view::npos ? attributes.size() : close + 1;
      } else {
        while (i < attributes.size() && attributes[i] != ' ' && attributes[i] != '\t') ++i;
      }
    }
    // Guarantees progress when neither a name nor a value was consumed, so the loop ends.
    if (i == name_start) ++i;
  }
  return false;
}

void write_text_literal(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    // The question mark is escaped so that two in a row cannot start a trigraph.
    if (c == '"' || c == '\\' || c == '?') {
      out << '\\' << c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      // Three octal digits end the escape whatever follows.
      static constexpr char kOct[] = "01234567";
      const auto u = static_cast<unsigned char>(c);
      // Byte 0xC3 is 195, giving the digits 3, 0 and 3, so it is written as \303.
      out << '\\' << kOct[u >> 6] << kOct[(u >> 3) & 7] << kOct[u & 7];
    } else {
      out << c;
    }
  }
  out << '"';
}

// The bytes as adjacent literal pieces, a few kilobytes each.
void write_literal(std::ostream& out, std::string_view bytes) {
  // The compiler joins adjacent literals, so splitting keeps each one short without changing the
  // data. A cut inside a UTF-8 sequence does no harm, as its bytes are escaped one by one.
  constexpr std::size_t kPiece = 4096;
  // Without this the array declaration would have no initializer.
  if (bytes.empty()) out << " \"\"";
  for (std::size_t start = 0; start < bytes.size(); start += kPiece) {
    out << "\n    ";
    write_text_literal(out, bytes.substr(start, kPiece));
  }
}

}  // namespace

// Builds the quoted source expression that a Content-Security-Policy header uses to allow a script
// by hash. The content must be the exact bytes the browser will hash, since one changed space
// gives another value.
std::string script_hash(std::string_view content) {
  const std::string digest = sha256(content);
  // 32 bytes become 44 Base64 characters plus a terminating zero, which fits in 64. The returned
  // length leaves out the zero.
  std::array<unsigned char, 64> encoded{};
  const int n =
      EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(digest.data()),
                      static_cast<int>(digest.size()));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)) +
         "'";
}

// Returns the unaltered text between the tags of each script element without a src, in page order.
// An empty inline script yields an empty string.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = find_ci(html, "<script", pos);
    if (open == std::string_view::npos) break;
    const std::size_t after_name = open + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < html.size() && html[after_name] != '>' && html[after_name] != ' ' &&
        html[after_name] != '\t' && html[after_name] != '\n' && html[after_name] != '\r' &&
        html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    // The end of the opening tag, past quoted attribute values.
    std::size_t i = after_name;
    // Holds the open quote character, or 0 outside quotes. In data-x="a>b" the first > is
    // therefore not taken as the end of the tag.
    char quote = 0;
    for (; i < html.size(); ++i) {
      if (quote) {
        if (html[i] == quote) quote = 0;
      } else if (html[i] == '"' || html[i] == '\'') {
        quote = html[i];
      } else if (html[i] == '>') {
        break;
      }
    }
    // An unfinished tag ends the scan; scripts found before it are still returned.
    if (i >= html.size()) break;
    const std::string_view attributes = html.substr(after_name, i - after_name);
    const std::size_t body = i + 1;
    const std::size_t close = find_ci(html, "</script", body);
    if (close == std::string_view::npos) break;
    // Browsers ignore the body of a script that has a src, so it needs no hash.
    if (!has_src_attribute(attributes)) out.emplace_back(html.substr(body, close - body));
    // Resuming after the closing tag's name means that "<script" inside a script's own text is not
    // taken for a new element.
    pos = close + 8;
  }
  return out;
}

bool is_script_path(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs");
}

PackedAssets pack_assets(std::vector<std::pair<std::string, std::string>> files, int quality) {
  // Sorting by path makes the output independent of the order in which the files were listed.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  PackedAssets packed;
  std::map<std::string, std::size_t> by_digest;
  for (auto& [path, bytes] : files) {
    const std::string digest = sha256(bytes);
    // emplace inserts only an unseen digest, and the size at that moment is the index the new
    // content is about to get. If /a.js and /b.js hold the same bytes, both point to content 0,
    // and the next different file gets 1.
    auto [slot, fresh] = by_digest.emplace(digest, packed.contents.size());
    // The uncompressed size is stored beside the compressed bytes.
    if (fresh) packed.contents.push_back({brotli(bytes, quality), bytes.size()});
    packed.files.push_back({path, slot->second});
    // Runs for each file, not each content, so two identical scripts add the same hash twice.
    if (is_script_path(path)) packed.global_script_hashes.push_back(script_hash(bytes));
    if (path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(bytes)) hashes.push_back(script_hash(script));
      // Pages without inline scripts get no entry.
      if (!hashes.empty()) packed.page_hashes.emplace(path, std::move(hashes));
    }
  }
  return packed;
}

std::expected<PackedAssets, std::string> pack_asset_folder(const std::filesystem::path& folder,
                                                           int quality) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected("cannot read " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + folder.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + it->path().string());
    // Keys start with a slash and use forward slashes on every platform: js/app.js inside the
    // folder becomes /js/app.js.
    std::string key = "/" + it->path().lexically_relative(folder).generic_string();
    files.emplace_back(std::move(key), std::move(bytes));
  }
  return pack_assets(std::move(files), quality);
}

// The generated arrays come in dependency order: contents before the records that view them, and
// each page's hashes before the page table.
void write_asset_source(const PackedAssets& packed, std::ostream& out) {
  out << "// Made at build time by tarsk_asset_pack from the interface's files.\n"
         "#include \"platform/embedded_assets.hpp\"\n\n"
         "namespace tarsk::platform {\nnamespace {\n\n";
  for (std::size_t i = 0; i < packed.contents.size(); ++i) {
    out << "constexpr char kContent" << i << "[] =";
    write_literal(out, packed.contents[i].compressed);
    out << ";\n";
  }
  out << "\nconstexpr AssetContent kContents[] = {\n";
  for (std::size_t i = 0; i < packed.contents.size(); ++i) {
    // The length is given explicitly because compressed data may contain zero bytes; subtracting 1
    // drops the terminator the literal adds.
    out << "    {std::string_view(kContent" << i << ", sizeof kContent" << i << " - 1), "
        << packed.contents[i].size << "u},\n";
  }
  // C++ has no zero-length arrays, so an empty list gets one placeholder element. The counts
  // passed to the spans at the end keep it out of the table.
  if (packed.contents.empty()) out << "    {},\n";
  out << "};\n\nconstexpr AssetRecord kRecords[] = {\n";
  for (const auto& file : packed.files) {
    out << "    {";
    write_text_literal(out, file.path);
    out << ", " << file.content << "u},\n";
  }
  if (packed.files.empty()) out << "    {},\n";
  out << "};\n\nconstexpr std::string_view kGlobalHashes[] = {\n";
  for (const auto& hash : packed.global_script_hashes) {
    out << "    ";
    write_text_literal(out, hash);
    out << ",\n";
  }
  if (packed.global_script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  std::size_t page = 0;
  for (const auto& [path, hashes] : packed.page_hashes) {
    out << "constexpr std::string_view kPage" << page++ << "[] = {\n";
    for (const auto& hash : hashes) {
      out << "    ";
      write_text_literal(out, hash);
      out << ",\n";
    }
    out << "};\n";
  }
  out << "\nconstexpr PageHashRecord kPages[] = {\n";
  // Restarts the numbering. Both loops walk the same unchanged map, so each path meets the kPage
  // array written for it.
  page = 0;
  for (const auto& [path, hashes] : packed.page_hashes) {
    out << "    {";
    write_text_literal(out, path);
    out << ", kPage" << page++ << "},\n";
  }
  if (packed.page_hashes.empty()) out << "    {},\n";
  out << "};\n\n}  // namespace\n\n"
         "EmbeddedAssetTable embedded_asset_table() {\n"
         "  return EmbeddedAssetTable::over(\n"
      << "      std::span(kRecords, " << packed.files.size() << "), std::span(kContents, "
      << packed.contents.size() << "),\n"
      << "      std::span(kGlobalHashes, " << packed.global_script_hashes.size()
      << "), std::span(kPages, " << packed.page_hashes.size() << "));\n"
      << "}\n\n}  // namespace tarsk::platform\n";
}

}  // namespace tarsk::platform
