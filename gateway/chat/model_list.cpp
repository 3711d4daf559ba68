/*
 * Builds the list in two passes over one read of the stored providers: the first counts how many
 * providers offer each name, the second lets that count decide between a bare entry and a pinned
 * one. The second pass needs the finished counts, because the first provider of a shared name must
 * already be pinned. The entries are then sorted and written out as JSON. Nothing is kept between
 * calls.
 */
#include "gateway/chat/model_list.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "gateway/chat/chat_completions.hpp"
#include "gateway/chat/upstream_selection.hpp"

namespace tarsk::gateway {
namespace {

struct ModelEntry {
  std::string id;
  std::int64_t created = 0;
  std::string owned_by;
};

// A model's names: its id, then its aliases in stored order.
template <typename Visit>
void for_each_name(const core::Model& model, Visit&& visit) {
  visit(model.model_id);
  for (const auto& alias : model.aliases) visit(alias);
}

}  // namespace

GatewayResponse handle_list_models(const GatewayState& state) {
  auto providers = core::list_stored_provider_configs(state.db);
  if (!providers) {
    return GatewayResponse::json(500, stream_error_payload(providers.error().display()));
  }
  // A failed settings read does not fail the list: routing then counts as off and the bare shared
  // entries are left out.
  auto settings = core::load_settings_for_gateway(state.db);
  const bool routing = settings && settings->gateway_auto_model_routing;
  const ProviderSlugMap slugs = build_provider_slug_map(*providers);

  std::map<std::string, int> provider_count;
  for (const auto& provider : *providers) {
    if (!provider.enabled) continue;
    // A set, so that a name occurring twice within one provider (the id of one model, an alias of
    // another) raises the count by one only and does not look shared.
    std::set<std::string> names;
    for (const auto& model : provider.models) {
      if (model.enabled) for_each_name(model, [&](const std::string& name) { names.insert(name); });
    }
    for (const auto& name : names) ++provider_count[name];
  }

  std::vector<ModelEntry> entries;
  std::set<std::string> routed;
  for (const auto& provider : *providers) {
    if (!provider.enabled) continue;
    auto slug_entry = slugs.find(provider.id);
    const std::string& slug = slug_entry != slugs.end() ? slug_entry->second : provider.name;
    for (const auto& model : provider.models) {
      if (!model.enabled) continue;
      for_each_name(model, [&](const std::string& name) {
        if (provider_count[name] < 2) {
          entries.push_back({name, provider.created_at, provider.name});
          return;
        }
        // `insert` reports true only the first time a name is seen, so the bare entry appears once
        // and takes `created` from the first provider in stored order that offers the name.
        if (routing && routed.insert(name).second) {
          entries.push_back({name, provider.created_at, "tarsk"});
        }
        // A slug holds only ASCII letters, digits and dashes, so the first "/" ends it even when
        // the name itself contains one.
        entries.push_back({slug + "/" + name, provider.created_at, provider.name});
      });
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ModelEntry& a, const ModelEntry& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.owned_by < b.owned_by;
  });

  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("object");
  out.string("list");
  out.key("data");
  out.begin_array();
  for (const auto& entry : entries) {
    out.begin_object();
    out.key("id");
    out.string(entry.id);
    out.key("object");
    out.string("model");
    out.key("created");
    out.number_integer(entry.created);
    out.key("owned_by");
    out.string(entry.owned_by);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return GatewayResponse::json(200, out.take());
}

}  // namespace tarsk::gateway
