/*
 * Turns act and prompt text into slugs and descriptions, and narrows entries to one source and one
 * query. The filter normalises source and query once, when built, then tests each offered entry
 * against them and moves the accepted ones into its own list. The batch function is a loop over
 * that same filter, so a search gives the same answer whether entries come as a list or one by
 * one.
 */
#include "core/role_marketplace/marketplace_fields.hpp"

#include "base/aws/sigv4.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

namespace unicode = base::unicode;

constexpr std::size_t kDescriptionCharacters = 120;

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The query must come in already lower-cased: only the text is folded here.
bool lower_contains(std::string_view text, std::string_view lowered_query) {
  return unicode::unicode_lower(text).find(lowered_query) != std::string::npos;
}

bool entry_matches(const RoleMarketplaceEntry& entry, std::string_view lowered_query) {
  if (lowered_query.empty()) return true;
  if (lower_contains(entry.name, lowered_query)) return true;
  if (entry.description && lower_contains(*entry.description, lowered_query)) return true;
  if (entry.tags)
    for (const auto& tag : *entry.tags)
      if (lower_contains(tag, lowered_query)) return true;
  return false;
}

}  // namespace

std::string marketplace_slug(std::string_view act) {
  const std::string_view trimmed = unicode::trim_white_space(act);
  const std::string lowered = unicode::unicode_lower(trimmed);
  std::string slug;
  bool pending_separator = false;
  // Bytes of multi-byte characters are never ASCII, so a byte walk sees each
  // non-ASCII character as separators, like a character walk would.
  for (const char c : lowered) {
    if (is_ascii_alphanumeric(c)) {
      // A separator is written only once another kept character follows. "--Hello__World--" gives
      // "hello", then "-" just before "w", and the trailing run adds nothing.
      if (pending_separator && !slug.empty()) slug.push_back('-');
      pending_separator = false;
      slug.push_back(c);
    } else {
      pending_separator = true;
    }
  }
  if (!slug.empty()) return slug;
  return base::aws::uri_encode(trimmed);
}

std::optional<std::string> marketplace_description(std::string_view prompt) {
  const std::string_view trimmed = unicode::trim_white_space(prompt);
  if (trimmed.empty()) return std::nullopt;
  if (unicode::count_code_points(trimmed) <= kDescriptionCharacters) return std::string(trimmed);
  // The dots come on top of the limit: a prompt of 121 characters comes out 123 long.
  return std::string(unicode::first_code_points(trimmed, kDescriptionCharacters)) + "...";
}

MarketplaceFilter::MarketplaceFilter(std::string_view source_id, std::string_view query)
    : query_(unicode::unicode_lower(unicode::trim_white_space(query))) {
  std::string_view source = unicode::trim_white_space(source_id);
  if (source.empty()) source = kVelmoraSource;
  if (is_role_marketplace_source(source)) source_ = std::string(source);
}

void MarketplaceFilter::offer(RoleMarketplaceEntry&& entry) {
  // An entry refused here or on the next line has not been moved from, so the caller still holds
  // it whole.
  if (source_.empty() || kept_.size() == kMarketplaceSearchLimit) return;
  if (entry.marketplace_source != source_ || !entry_matches(entry, query_)) return;
  kept_.push_back(std::move(entry));
}

std::vector<RoleMarketplaceEntry> filter_marketplace_entries(
    std::vector<RoleMarketplaceEntry> entries, std::string_view source_id, std::string_view query) {
  MarketplaceFilter filter(source_id, query);
  for (auto& entry : entries) filter.offer(std::move(entry));
  return filter.take();
}

}  // namespace tarsk::core
