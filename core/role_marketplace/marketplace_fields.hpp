#pragma once

// The rules that give a marketplace entry its fields, and the filter a
// search runs over a source's entries. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/role_marketplace/marketplace_entry.hpp"

namespace tarsk::core {

// At most this many entries come out of the filter.
inline constexpr std::size_t kMarketplaceSearchLimit = 50;

// The slug of an act: the act trimmed of Unicode white space and lower-cased
// (full Unicode case mapping); its ASCII letters and digits kept, each run
// of other characters (every non-ASCII one included) after the first kept
// one becoming a single "-", no "-" at either end. When nothing is kept, the
// trimmed act in its own case, percent-encoded byte by byte (ASCII letters,
// digits and "-._~" stay, other bytes become %XX in upper-case hex).
//   "Node.js Expert" -> "node-js-expert"   "!!!" -> "%21%21%21"
// Empty only for a blank act.
std::string marketplace_slug(std::string_view act);

// The prompt trimmed; none when nothing is left. Longer than 120 characters
// (Unicode scalar values): its first 120 followed by "...".
std::optional<std::string> marketplace_description(std::string_view prompt);

// The entries listed under one source that match a query, in order, at most
// kMarketplaceSearchLimit of them:
//   - the source id trimmed, blank meaning velmora; an id that is not
//     exactly one of role_marketplace_sources() gives nothing;
//   - entries whose marketplace_source equals that id;
//   - unless the query (trimmed and lower-cased like a slug's act) is empty,
//     entries whose lower-cased name, description or one of whose tags holds
//     it. No other field is searched.
std::vector<RoleMarketplaceEntry> filter_marketplace_entries(
    std::vector<RoleMarketplaceEntry> entries, std::string_view source_id, std::string_view query);

// The same filter over entries offered one at a time, so that a search of a
// large file keeps only what it answers.
class MarketplaceFilter {
 public:
  MarketplaceFilter(std::string_view source_id, std::string_view query);
  // Keeps the entry when the filter does and fewer than the limit are kept.
  void offer(RoleMarketplaceEntry&& entry);
  std::vector<RoleMarketplaceEntry> take() { return std::move(kept_); }

 private:
  std::string source_;  // empty when the source is not listed: nothing is kept
  std::string query_;
  std::vector<RoleMarketplaceEntry> kept_;
};

}  // namespace tarsk::core
