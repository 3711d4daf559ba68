#pragma once

// The two marketplace sources' files: their download and their conversion
// into entries. Nothing is cached: every load downloads its whole file
// again.
//
//   velmora    a CSV file with the columns act, prompt, for_devs, type
//   qandor-zh  a JSON array of {"act", "prompt"} objects or [act, prompt]
//
// Every failure is a text, which the marketplace commands take as the signal
// to use the built-in sample index instead.
//
// A file is read one entry at a time (`read_*`, handing each entry over as
// it is made): a search keeps only what it answers and an install only the
// entry it wants, never the whole list nor, for the JSON file, its parsed
// tree. A file refused at its end has handed entries over before: the taker
// drops them.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/role_marketplace/marketplace_entry.hpp"

namespace tarsk::core {

using MarketplaceLoad = std::expected<std::vector<RoleMarketplaceEntry>, std::string>;
using MarketplaceRead = std::expected<void, std::string>;
// Takes the entries of a file one at a time, in file order.
using MarketplaceEntrySink = std::function<void(RoleMarketplaceEntry&&)>;

// The addresses of the two files: TARSK_ROLE_MARKETPLACE_VELMORA_URL and
// TARSK_ROLE_MARKETPLACE_QANDOR_URL when set and not empty, else the public
// files on the code host's raw-file host (main branch).
std::string velmora_marketplace_url();
std::string qandor_marketplace_url();

// Limits of one download: the whole exchange, and the body.
inline constexpr std::chrono::seconds kMarketplaceFetchTimeLimit{30};
inline constexpr std::size_t kMarketplaceMaxBodyBytes = std::size_t{32} << 20;

// One GET of `url` with the header "User-Agent: Tarsk" and nothing else of
// ours, through the system proxy (the environment's variables; the app's
// proxy setting does not apply), redirects followed (up to 10), and the
// limits above. Then:
//   not sent, or no answer (time-out included): "Fetch failed: {client's text}"
//   a status outside 200-299: "Fetch returned status {code} {reason}"
//     ("<unknown status code>" for a code without a phrase); the body is
//     not read
//   the body cannot be read (time-out and the size limit included): the
//     client's text alone
// The body is decoded by decode_body_text_with_bom (base/http/charset.hpp).
std::expected<std::string, std::string> fetch_marketplace_text(std::string_view url);

// The velmora file's entries. The CSV is read with read_csv_table
// (csv_records.hpp); the columns act, prompt, for_devs and type are found by
// exact header name, others ignored. A missing act or prompt column (once a
// data record exists), a repeated act, prompt, for_devs or type column, or
// any reader error refuses the whole file with "Failed to parse Velmora
// CSV: {why}". Each record with a non-blank act and prompt (both trimmed)
// becomes an entry:
//   id "velmora-{slug}", name the act, description and systemPrompt from
//   the prompt, avatar and avatarValue 💬, avatarType "emoji", sourceKind
//   and marketplaceSource velmora, sourceRef "velmora://{slug}";
//   tags: `type` trimmed and lower-cased when not blank, then "developer"
//   when `for_devs`, untrimmed, is "true" in any ASCII case.
// Equal slugs are kept as they are (repeated ids). A reader error anywhere
// in the file is answered before a column error.
MarketplaceLoad parse_velmora_csv(std::string_view text);
MarketplaceRead read_velmora_csv(std::string_view text, const MarketplaceEntrySink& entry);

// The qandor-zh file's entries: one JSON array (white space around it,
// nothing after), each element an object with string members act and
// prompt (others ignored, a repeat refused) or an array of exactly two
// strings. Any error refuses the file with "Failed to parse Qandor roles:
// {reader's message}" (the element record is named RoleJsonEntry). Elements
// with a non-blank act and prompt become entries like velmora's, with id
// "qandor-zh-{slug}", sourceRef "qandor-zh://{act}" (the act itself), avatar
// 🧠, tags ["中文"], source qandor-zh. A syntax error anywhere in the file
// is answered before an element's error.
MarketplaceLoad parse_qandor_roles(std::string_view text);
MarketplaceRead read_qandor_roles(std::string_view text, const MarketplaceEntrySink& entry);

// Download and parse; a download error is passed on unchanged.
MarketplaceLoad load_velmora_roles();
MarketplaceLoad load_qandor_roles();

// The loader of a source key compared exactly (velmora, qandor-zh); none
// for any other key, which has no loader.
std::optional<MarketplaceLoad> load_marketplace_source(std::string_view source_key);
// The same, handing the entries over one at a time.
std::optional<MarketplaceRead> read_marketplace_source(std::string_view source_key,
                                                       const MarketplaceEntrySink& entry);

// Replaces the whole-exchange time limit of every download (none: the
// default) while a test runs.
void set_marketplace_fetch_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace tarsk::core
