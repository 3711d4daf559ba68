// The readers of the role marketplace's downloaded files: the CSV reader and
// the velmora file, the qandor-zh JSON file, an index of entries, and the
// body decoder with its byte-order marks.
//
// Whatever the input:
//   - a CSV table that reads has records as long as its header, and written
//     back with every field quoted it reads as the same table;
//   - a source file gives entries or an error with its source's prefix; read
//     an entry at a time, it fails on the CSV reader's error, and on the
//     JSON text's syntax error, as a whole reading would;
//     every entry has a non-blank trimmed name and prompt, an id and a
//     reference made of the source and the name's slug (qandor's reference
//     holds the name itself), the description of its prompt and the tags its
//     source gives;
//   - a slug is never empty: ASCII letters, digits and single inner hyphens,
//     or the percent-encoded name;
//   - the filter keeps at most 50 entries of the chosen source, in order;
//   - the listings of any entries are a JSON array of 13-key objects;
//   - a decoded body is well-formed UTF-8.

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/http/charset.hpp"
#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/role_marketplace/builtin_index.hpp"
#include "core/role_marketplace/csv_records.hpp"
#include "core/role_marketplace/marketplace_fields.hpp"
#include "core/role_marketplace/marketplace_loaders.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::role_marketplace_target {
namespace {

using namespace tarsk;
using core::RoleMarketplaceEntry;

std::string quoted_csv(const core::CsvTable& table) {
  std::string out;
  const auto write_record = [&](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      for (const char c : fields[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  };
  if (!table.header.empty()) write_record(table.header);
  for (const auto& record : table.records) write_record(record);
  return out;
}

void check_csv(std::string_view text) {
  auto table = core::read_csv_table(text);
  if (!table) {
    FUZZ_CHECK(!table.error().message().empty());
    return;
  }
  for (const auto& record : table->records) FUZZ_CHECK(record.size() == table->header.size());
  if (table->header.empty()) {
    FUZZ_CHECK(table->records.empty());
    return;
  }
  auto again = core::read_csv_table(quoted_csv(*table));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->header == table->header);
  FUZZ_CHECK(again->records == table->records);
}

bool is_slug_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

void check_slug(std::string_view act) {
  const std::string slug = core::marketplace_slug(act);
  if (base::unicode::trim_white_space(act).empty()) return;
  FUZZ_CHECK(!slug.empty());
  bool plain = true;
  for (const char c : slug) plain = plain && is_slug_character(c);
  if (plain && slug.find_first_not_of('-') != std::string::npos) {
    FUZZ_CHECK(slug.front() != '-' && slug.back() != '-');
    FUZZ_CHECK(slug.find("--") == std::string::npos);
    return;
  }
  // The percent-encoded form: unreserved characters and %XX only.
  const auto upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < slug.size(); ++i) {
    const char c = slug[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < slug.size() && upper_hex(slug[i + 1]) && upper_hex(slug[i + 2]));
      i += 2;
      continue;
    }
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
               c == '~');
  }
}

void check_entries(const core::MarketplaceLoad& loaded, std::string_view source,
                   std::string_view prefix, std::string_view query) {
  if (!loaded) {
    FUZZ_CHECK(loaded.error().starts_with(prefix));
    return;
  }
  for (const auto& entry : *loaded) {
    FUZZ_CHECK(!entry.name.empty() && base::unicode::trim_white_space(entry.name) == entry.name);
    FUZZ_CHECK(entry.system_prompt && !entry.system_prompt->empty());
    FUZZ_CHECK(base::unicode::trim_white_space(*entry.system_prompt) == *entry.system_prompt);
    const std::string slug = core::marketplace_slug(entry.name);
    FUZZ_CHECK(entry.id == std::string(source) + "-" + slug);
    FUZZ_CHECK(entry.source_ref ==
               std::string(source) + "://" + (source == core::kVelmoraSource ? slug : entry.name));
    FUZZ_CHECK(entry.description == core::marketplace_description(*entry.system_prompt));
    FUZZ_CHECK(entry.source_kind == source && entry.marketplace_source == source);
    FUZZ_CHECK(entry.tags && entry.tags->size() <= 2);
  }
  const auto kept = core::filter_marketplace_entries(*loaded, source, query);
  FUZZ_CHECK(kept.size() <= core::kMarketplaceSearchLimit && kept.size() <= loaded->size());
  // Kept in source order: each kept entry is found after the previous one.
  std::size_t at = 0;
  for (const auto& entry : kept) {
    while (at < loaded->size() && !((*loaded)[at] == entry)) ++at;
    FUZZ_CHECK(at < loaded->size());
    ++at;
  }

  auto listings = base::json::parse(core::role_marketplace_listings_json_text(kept, {}));
  FUZZ_CHECK(listings.has_value() && listings->is_array() && listings->size() == kept.size());
  for (const auto& listing : *listings) FUZZ_CHECK(listing.size() == 13);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(role_marketplace)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string_view first_line = text.substr(0, text.find('\n'));

  check_csv(text);
  const auto velmora = core::parse_velmora_csv(text);
  const auto qandor = core::parse_qandor_roles(text);
  check_entries(velmora, core::kVelmoraSource, "Failed to parse Velmora CSV: ", first_line);
  check_entries(qandor, core::kQandorSource, "Failed to parse Qandor roles: ", first_line);
  // Read an entry at a time, a file fails on what a whole reading fails on
  // first: the CSV reader's error, the JSON text's syntax.
  if (auto table = core::read_csv_table(text); !table) {
    FUZZ_CHECK(!velmora &&
               velmora.error() == "Failed to parse Velmora CSV: " + table.error().message());
  }
  if (auto whole = base::json::parse(text); !whole) {
    FUZZ_CHECK(!qandor &&
               qandor.error() == "Failed to parse Qandor roles: " + whole.error().message);
  } else if (!whole->is_array()) {
    FUZZ_CHECK(!qandor);
  }

  for (const std::string_view source : {core::kVelmoraSource, core::kQandorSource}) {
    const auto indexed = core::load_marketplace_index_text(text, source, first_line);
    FUZZ_CHECK(indexed.size() <= core::kMarketplaceSearchLimit);
    for (const auto& entry : indexed) FUZZ_CHECK(entry.marketplace_source == source);
  }

  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    check_slug(text.substr(start, end - start));
    start = end + 1;
  }

  FUZZ_CHECK(
      base::unicode::validate_utf8(base::http::decode_body_text_with_bom(text, std::nullopt)));
  FUZZ_CHECK(base::unicode::validate_utf8(
      base::http::decode_body_text_with_bom(text, "text/csv; charset=GB18030")));
  return 0;
}

}  // namespace tarsk::fuzz::role_marketplace_target
