/*
 * Defines the two marketplace sources, reads entries from JSON and writes them out in the two
 * forms a search and an install need. Reading is driven by constant tables that tie each JSON key
 * to a struct member and a reader function; the index table reuses the entry reader for its list.
 * Listings and role inputs are both built from the same entry, and source_ref links them: it is
 * stored with the role and compared when the installed mark is written.
 */
#include "core/role_marketplace/marketplace_entry.hpp"

#include <cmath>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::member;
using E = RoleMarketplaceEntry;

// The array order is the order in which the sources are listed, and the same array decides which
// ids are known. The views refer to constants, so copies of a source stay valid.
constexpr RoleMarketplaceSource kMarketplaceSources[] = {
    {kVelmoraSource, "Velmora", true},
    {kQandorSource, "Qandor 中文", false},
};

// Lets null stand for absent questions; any other value must satisfy the question reader.
json::ReadResult<std::optional<std::vector<RoleOpeningQuestion>>> read_entry_questions(
    const json::Json& value) {
  return json::read_or_null(value, read_opening_questions);
}

// The flag true marks a required key. A key without it leaves the member at its initial value when
// missing, which is how marketplace_source stays velmora. That member uses the plain string
// reader, so null is refused there although the optional members accept it.
constexpr auto kEntryTable = json::record_table<E>(
    "RoleMarketplaceEntry",
    {
        member<&E::id, json::read_string>({"id", true}),
        member<&E::name, json::read_string>({"name", true}),
        member<&E::description, json::read_optional_string>({"description"}),
        member<&E::system_prompt, json::read_optional_string>({"systemPrompt"}),
        member<&E::opening_message, json::read_optional_string>({"openingMessage"}),
        member<&E::opening_questions, read_entry_questions>({"openingQuestions"}),
        member<&E::tags, json::read_optional_string_list>({"tags"}),
        member<&E::avatar, json::read_optional_string>({"avatar"}),
        member<&E::avatar_type, json::read_optional_string>({"avatarType"}),
        member<&E::avatar_value, json::read_optional_string>({"avatarValue"}),
        member<&E::temperature, json::read_optional_f64>({"temperature"}),
        member<&E::top_p, json::read_optional_f64>({"topP"}),
        member<&E::source_kind, json::read_string>({"sourceKind", true}),
        member<&E::source_ref, json::read_string>({"sourceRef", true}),
        member<&E::marketplace_source, json::read_string>({"marketplaceSource"}),
    },
    /*positional=*/false);

struct MarketplaceIndex {
  std::vector<RoleMarketplaceEntry> roles;
};

// One refused entry fails the whole list, so an index is never read in part.
json::ReadResult<std::vector<RoleMarketplaceEntry>> read_index_entries(const json::Json& value) {
  return json::read_list(value, read_role_marketplace_entry);
}

constexpr auto kIndexTable = json::record_table<MarketplaceIndex>(
    "RoleMarketplaceIndex", {member<&MarketplaceIndex::roles, read_index_entries>({"roles", true})},
    /*positional=*/false);

void write_listing_text(const std::optional<std::string>& text, json::JsonTextWriter& out) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_listing_sampling(const std::optional<double>& value, json::JsonTextWriter& out) {
  if (!value) {
    out.null();
    return;
  }
  // Finiteness is tested after narrowing because a finite double can be too large for a float:
  // 1e300 has no finite 32-bit value and is written as null, as JSON has no infinity.
  const float narrowed = narrow_sampling_value(*value);
  if (std::isfinite(narrowed)) {
    // Simply widening the float nearest 0.7 gives 0.699999988..., yet the listing has to show 0.7,
    // hence the conversion before writing.
    out.number_float(json::f32_as_double(narrowed));
  } else {
    out.null();
  }
}

}  // namespace

std::vector<RoleMarketplaceSource> role_marketplace_sources() {
  return {std::begin(kMarketplaceSources), std::end(kMarketplaceSources)};
}

std::string role_marketplace_sources_json_text() {
  json::JsonTextWriter out;
  out.begin_array();
  for (const auto& source : role_marketplace_sources()) {
    out.begin_object();
    out.key("id");
    out.string(source.id);
    out.key("name");
    out.string(source.name);
    out.key("default");
    out.boolean(source.is_default);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

// Compares without trimming or case folding, so " velmora" and "Velmora" are both unknown here.
bool is_role_marketplace_source(std::string_view id) {
  for (const auto& source : kMarketplaceSources)
    if (source.id == id) return true;
  return false;
}

json::ReadResult<RoleMarketplaceEntry> read_role_marketplace_entry(const json::Json& value) {
  return kEntryTable.read(value);
}

json::ReadResult<std::vector<RoleMarketplaceEntry>> read_role_marketplace_index(
    const json::Json& value) {
  auto index = kIndexTable.read(value);
  if (!index) return std::unexpected(std::move(index).error());
  // Moves the list out of the local record, which saves copying every entry.
  return std::move(index->roles);
}

std::string role_marketplace_listings_json_text(
    const std::vector<RoleMarketplaceEntry>& entries,
    const std::unordered_set<std::string>& installed_refs) {
  json::JsonTextWriter out;
  out.begin_array();
  for (const auto& entry : entries) {
    out.begin_object();
    out.key("id");
    out.string(entry.id);
    out.key("name");
    out.string(entry.name);
    out.key("description");
    write_listing_text(entry.description, out);
    out.key("tags");
    out.begin_array();
    // The array is opened and closed outside this test, so absent tags and an empty list both give
    // [].
    if (entry.tags)
      for (const auto& tag : *entry.tags) out.string(tag);
    out.end_array();
    out.key("avatar");
    write_listing_text(entry.avatar, out);
    out.key("avatar_type");
    write_listing_text(entry.avatar_type, out);
    out.key("avatar_value");
    write_listing_text(entry.avatar_value, out);
    out.key("temperature");
    write_listing_sampling(entry.temperature, out);
    out.key("top_p");
    write_listing_sampling(entry.top_p, out);
    out.key("source_kind");
    out.string(entry.source_kind);
    out.key("source_ref");
    out.string(entry.source_ref);
    out.key("marketplace_source");
    out.string(entry.marketplace_source);
    out.key("installed");
    out.boolean(installed_refs.contains(entry.source_ref));
    out.end_object();
  }
  out.end_array();
  return out.take();
}

CreateRoleInput marketplace_role_input(const RoleMarketplaceEntry& entry) {
  CreateRoleInput input;
  input.name = entry.name;
  input.description = entry.description;
  // An absent prompt becomes an empty string, after which the two cases can no longer be told
  // apart.
  input.system_prompt = entry.system_prompt.value_or("");
  input.opening_message = entry.opening_message;
  if (entry.opening_questions) input.opening_questions = *entry.opening_questions;
  if (entry.tags) input.tags = *entry.tags;
  input.avatar = entry.avatar;
  input.avatar_type = entry.avatar_type;
  input.avatar_value = entry.avatar_value;
  // Handed over without the narrowing used for the listing.
  input.temperature = entry.temperature;
  input.top_p = entry.top_p;
  input.source_kind = entry.source_kind;
  // Must stay unchanged, since this is the value the listing looks up among the installed
  // references.
  input.source_ref = entry.source_ref;
  return input;
}

}  // namespace tarsk::core
